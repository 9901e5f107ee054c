// The runner's --gdb as a developer uses it: tavrel-run --image --gdb 0 in
// the background, its port read from the line it prints, and gdb-multiarch
// in batch mode attached to it with the image's symbols; a plain protocol
// client for what batch gdb cannot do (the interrupt). Skipped, saying why,
// without gdb-multiarch or the ARM image.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gdb_server.h"
#include "tests/runner/runner_process.h"
#include "tests/traces/trace_test_util.h"

namespace {

using tracetest::CommandResult;

bool have_image() { return std::ifstream(TAVREL_ARM_IMAGE).good(); }
bool have_gdb() { return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0; }

#define REQUIRE_IMAGE()                                                                       \
  if (!have_image()) {                                                                        \
    GTEST_SKIP() << "no ARM image at " TAVREL_ARM_IMAGE ": build it with ./tavrel build-arm"; \
  }
#define REQUIRE_GDB()                                                                      \
  REQUIRE_IMAGE();                                                                         \
  if (!have_gdb()) {                                                                       \
    GTEST_SKIP() << "gdb-multiarch is not installed (Debian gdb-multiarch; ./tavrel test " \
                    "installs it)";                                                        \
  }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// tavrel-run --image IMAGE --gdb 0 ARGS in the background. Its port comes
// in its first line on standard output (on standard error with --raw). A
// test that stops early (a failed assertion) kills the runner at once, which
// may still be waiting for its debugger.
class DebuggedRun {
 public:
  explicit DebuggedRun(const std::string& args)
      : raw_(args.find("--raw") != std::string::npos),
        run_(runnertest::start_program(shell_quote(TAVREL_RUN_PATH),
                                       "--image " + shell_quote(TAVREL_ARM_IMAGE) + " --gdb 0 " +
                                           args)) {
    // The line comes once the image is loaded; followed until then, or until
    // the runner ends without it, within a bound generous for a loaded machine.
    const std::string& file = raw_ ? run_.err : run_.out;
    if (runnertest::wait_for_output(run_, file, "\n", std::chrono::minutes(2))) {
      const std::string text = runnertest::read_file(file);
      first_line_ = text.substr(0, text.find('\n') + 1);
      read_ = first_line_.size();
    }
    std::sscanf(first_line_.c_str(), "-- gdb server on localhost:%d, waiting for the debugger",
                &port_);
  }

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  // The next line on standard output after those read so far (empty when
  // the runner ends, or two minutes pass, without writing it).
  std::string next_line() {
    const std::string& file = raw_ ? run_.err : run_.out;
    const auto has_next = [&] {
      const std::string text = runnertest::read_file(file);
      return text.find('\n', read_) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!has_next() && runnertest::running(run_) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string text = runnertest::read_file(file);
    const std::size_t end = text.find('\n', read_);
    if (end == std::string::npos) return "";
    std::string line = text.substr(read_, end + 1 - read_);
    read_ = end + 1;
    return line;
  }

  // Waits for the runner to end (killed, and the test failed, after five
  // minutes): its status and the rest of its output.
  CommandResult finish() {
    const runnertest::Outcome o = runnertest::finish(run_, std::chrono::minutes(5));
    CommandResult r;
    r.status = o.status;
    r.out = raw_ || o.out.rfind(first_line_, 0) != 0 ? o.out : o.out.substr(first_line_.size());
    r.err = o.err;
    return r;
  }

 private:
  bool raw_;
  runnertest::Started run_;
  std::string first_line_;
  std::size_t read_ = 0;  // bytes of the port's stream taken as lines so far
  int port_ = 0;
};

// gdb-multiarch in batch mode on the image, attached to the run: what it
// printed on both streams.
std::string gdb_session(int port, const std::vector<std::string>& commands,
                        const std::string& target = "remote") {
  std::string command = "timeout 120 gdb-multiarch -batch -nx " + shell_quote(TAVREL_ARM_IMAGE) +
                        " -ex " + shell_quote("target " + target + " :" + std::to_string(port));
  for (const std::string& c : commands) command += " -ex " + shell_quote(c);
  const CommandResult r = tracetest::run_command(command);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out + r.err;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// gdb's value history: the lines "$N = ..." in order, the "$N = " cut off.
std::vector<std::string> printed_values(const std::string& output) {
  std::vector<std::string> values;
  const std::regex value(R"(^\$[0-9]+ = (.*)$)");
  for (const std::string& line : lines_of(output)) {
    std::smatch m;
    if (std::regex_match(line, m, value)) values.push_back(m[1]);
  }
  return values;
}

// The runner's output without what differs between two equal runs (the
// wall time and the speed-up of the summary) and without the port line.
std::string comparable(const std::string& out) {
  std::string kept;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("-- gdb server on", 0) == 0) continue;
    // The wall time varies; so does the count of instructions the emulator
    // executed, since each halt restarts the idle loops' detection before
    // whole iterations are skipped again (the cycles, hence every time
    // stamp, are the same).
    std::string text = std::regex_replace(line, std::regex("wall time [0-9.]+ s(, speed-up [0-9.]+x)?"),
                                          "wall time -");
    kept +=
        std::regex_replace(text, std::regex("[0-9.]+ M instructions"), "- M instructions") + "\n";
  }
  return kept;
}

// ---------------------------------------------------------------- gdb-multiarch

TEST(GdbSession, AnnouncesALocalPortAndWaitsAtReset) {
  REQUIRE_GDB();
  DebuggedRun run("--until 1");
  ASSERT_GT(run.port(), 0) << run.first_line();
  // gdb writes memory with binary 'X' packets: the bytes '$' '*' '}' '#'
  // travel escaped. 0x20008000 is RAM the image does not use.
  const std::string out =
      gdb_session(run.port(), {"print $pc", "print (*(unsigned *)0x08000004 & ~1) == (unsigned)$pc",
                               "print $sp == *(unsigned *)0x08000000", "print $xpsr",
                               "set var *(unsigned *)0x20008000 = 0x237d2a24",
                               "print/x *(unsigned *)0x20008000", "detach"});
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 5u) << out;
  // The reset vector's first instruction, with SP from vector 0 and thread mode.
  EXPECT_NE(values[0].find("<Reset_Handler()>"), std::string::npos) << out;
  EXPECT_EQ(values[1], "true");
  EXPECT_EQ(values[2], "true");
  EXPECT_EQ(values[3], "16777216");  // xPSR: the Thumb bit alone
  EXPECT_EQ(values[4], "0x237d2a24");
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("system start."), std::string::npos) << end.out;
}

// The first TxDone (the "hello" send at about 4.17 s): the SX1276 raises
// DIO0, EXTI line 0 interrupts, and the driver's DIO0 handler calls
// OnTxDone. The break point has two locations: the driver's OnTxDone
// (inlined in SX1276OnDio0Irq) and the application's, which it calls.
TEST(GdbSession, BreakpointAtOnTxDoneShowsTheDioInterruptPathAndTheRunFinishes) {
  REQUIRE_GDB();
  DebuggedRun run("--until 30");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out =
      gdb_session(run.port(), {"break OnTxDone", "continue", "bt", "print LoRa_TX_buffer[0]@5",
                               "print 'LoRa_Test_Handle(void*)::test_cnt'", "print $xpsr & 0x1ff",
                               "continue", "bt", "detach"});

  // The driver's OnTxDone first, in the EXTI interrupt over the main loop.
  const std::vector<std::string> lines = lines_of(out);
  std::vector<std::string> first_bt;
  for (const std::string& line : lines) {
    if (line.rfind("#", 0) == 0) first_bt.push_back(line);
    if (!first_bt.empty() && line.rfind("#", 0) != 0) break;
  }
  // Frames from the innermost out: each name must come in a later frame.
  // EXTI0_IRQHandler is no frame of its own: it branches to the HAL's
  // handler as a tail call (the "EXTI handler" of the stack is the HAL's).
  const std::vector<std::string> path = {
      "OnTxDone",       "SX1276OnDio0Irq", "HAL_GPIO_EXTI_IRQHandler", "<signal handler called>",
      "LoRa_Test_Main", "main ()"};
  std::size_t frame = 0;
  for (const std::string& name : path) {
    while (frame < first_bt.size() && first_bt[frame].find(name) == std::string::npos) ++frame;
    EXPECT_LT(frame, first_bt.size()) << name << " not in order in:\n" << out;
  }
  EXPECT_NE(out.find("Breakpoint 1.1, "), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1.2, OnTxDone () at"), std::string::npos) << out;

  // At the first TxDone the script has sent "hello" (SendWord copied it into
  // LoRa_TX_buffer) and counted that step: test_cnt went from 0 to 1. The
  // handler is EXTI0's, exception 16 + IRQ 6.
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 3u) << out;
  EXPECT_EQ(values[0], "\"hello\"");
  EXPECT_EQ(values[1], "1 '\\001'");
  EXPECT_EQ(values[2], "22");

  // Detached, the run goes on to its end, as it would have without gdb.
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  const CommandResult plain = tracetest::run_command(shell_quote(TAVREL_RUN_PATH) + " --image " +
                                                     shell_quote(TAVREL_ARM_IMAGE) + " --until 30");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("lora tx continuous wave"), std::string::npos) << plain.out;
  EXPECT_EQ(comparable(end.out), comparable(plain.out));
}

// A step runs one instruction; reads of peripheral registers have none of a
// read's side effects; while the core is halted virtual time stands still;
// kill ends the run there.
TEST(GdbSession, StepsReadsWithoutSideEffectsHoldsTimeAndKillEndsTheRun) {
  REQUIRE_GDB();
  DebuggedRun run("--until 30");
  ASSERT_GT(run.port(), 0) << run.first_line();
  // COUNTFLAG (bit 16 of the SysTick's CTRL) is set when the counter wraps
  // and cleared by a read of CTRL; the firmware never reads CTRL.
  const std::string countflag = "print/x *(unsigned *)0xE000E010 & 0x10000";
  const std::string out = gdb_session(
      run.port(), {"stepi", "print $pc", "x/wx 0x60000000", "break HAL_IncTick", "continue",
                   countflag, countflag, "print uwTick", "print/x *(unsigned *)0xE000E018",
                   "shell sleep 0.3", "print uwTick", "print/x *(unsigned *)0xE000E018", "kill"});
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 7u) << out;
  EXPECT_NE(values[0].find("<Reset_Handler()+"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot access memory at address 0x60000000"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, HAL_IncTick ()"), std::string::npos) << out;
  EXPECT_EQ(values[1], "0x10000");
  EXPECT_EQ(values[2], "0x10000");
  EXPECT_EQ(values[3], values[5]);  // the tick count
  EXPECT_EQ(values[4], values[6]);  // the SysTick's current value, counted from virtual time
  EXPECT_NE(out.find("[Inferior 1 (Remote target) killed]"), std::string::npos) << out;

  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(end.out, m, std::regex("-- virtual time ([0-9.]+) s"))) << end.out;
  EXPECT_LT(std::stod(m[1]), 0.1) << end.out;  // ended at the first tick, not at 30 s
}

TEST(GdbSession, FirmwareStopIsASignalAndContinuingEndsTheRunWithItsStatus) {
  REQUIRE_GDB();
  DebuggedRun run("--no-crystal --until 3");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out = gdb_session(run.port(), {"continue", "bt", "continue"});
  EXPECT_NE(out.find("Program received signal SIGABRT"), std::string::npos) << out;
  EXPECT_NE(out.find("#0  Error_Handler ()"), std::string::npos) << out;
  EXPECT_NE(out.find("SystemClock_Config ()"), std::string::npos) << out;
  EXPECT_NE(out.find("exited with code 03"), std::string::npos) << out;
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 3);
  EXPECT_NE(end.out.find("-- firmware stopped in Error_Handler at 0.200 s"), std::string::npos)
      << end.out;
}

// How often `text` holds `part`.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The peripheral view: one block's registers decoded field by field, read
// as gdb reads them (no side effects); its usage and the list of the
// peripherals without a name or with an unknown one; listed in the help.
TEST(GdbSession, MonitorPeripheralDecodesOneBlockFieldByField) {
  REQUIRE_GDB();
  DebuggedRun run("--no-air --until 10");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out = gdb_session(
      run.port(), {"monitor help", "monitor peripheral", "monitor peripheral UART9",
                   "monitor peripheral SPI1 CR1", "break LoRa_Test_Main", "continue",
                   "monitor peripheral SPI1", "monitor peripheral scb",
                   "print/x *(unsigned *)0x40013000", "print/x *(unsigned *)0xE000ED0C",
                   "monitor peripheral SPI1", "detach"});
  EXPECT_NE(out.find("\nperipheral NAME "), std::string::npos) << out;
  const std::string list =
      "usage: monitor peripheral NAME\nperipherals: AFIO EXTI GPIOA GPIOB GPIOC GPIOD GPIOE GPIOF "
      "GPIOG SPI1 USART1 RCC FLASH SysTick NVIC SCB\n";
  EXPECT_EQ(count_of(out, list), 3u) << out;  // no name, an unknown one, too many words
  EXPECT_NE(out.find("no peripheral 'UART9'; usage"), std::string::npos) << out;
  EXPECT_EQ(out.find("not supported"), std::string::npos) << out;

  // SPI1 as the firmware set it up: master, PCLK2 / 8, software NSS, enabled.
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 2u) << out;
  EXPECT_NE(out.find("SPI1 at 0x40013000\n  CR1       0x40013000 = 0x" +
                     std::string(8 - (values[0].size() - 2), '0') + values[0].substr(2)),
            std::string::npos)
      << values[0] << "\n" << out;
  for (const char* field : {"    MSTR               [2]     = 1\n",
                            "    BR                 [5:3]   = 0x2\n",
                            "    SPE                [6]     = 1\n",
                            "    SSM                [9]     = 1\n",
                            "    TXE                [1]     = 1\n",
                            "    CRCPOLY            [15:0]  = 0x7\n"}) {
    EXPECT_EQ(count_of(out, field), 2u) << field << out;  // both views of SPI1 alike
  }
  // The SCB, named in any case: the priority grouping HAL_Init chose.
  EXPECT_NE(out.find("SCB at 0xE000ED00\n"), std::string::npos) << out;
  EXPECT_EQ(values[1], "0xfa050300");
  EXPECT_NE(out.find("  AIRCR     0xE000ED0C = 0xFA050300\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    PRIGROUP           [10:8]  = 0x3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    PRI_15             [31:24] = 0xF0\n"), std::string::npos) << out;
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
}

// The monitor: its list, its answers to what it does not know or to bad
// arguments, and a power-on reset that brings the board back to the reset
// vector with RAM as at power-up while virtual time goes on.
TEST(GdbSession, MonitorCommandsListAnswerAndResetTheBoard) {
  REQUIRE_GDB();
  DebuggedRun run("--no-air --until 10");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out = gdb_session(
      run.port(),
      {"monitor help", "monitor frobnicate", "monitor reset sideways", "monitor halt now",
       "monitor halt", "break LoRa_Test_Main", "continue", "print uwTick > 0", "monitor reset halt",
       "maintenance flush register-cache", "print $pc == (*(unsigned *)0x08000004 & ~1)",
       "print/x uwTick", "continue", "print uwTick > 0", "detach"});
  for (const char* listed : {"help ", "reset [halt|init|run]", "halt "}) {
    EXPECT_NE(out.find(std::string("\n") + listed), std::string::npos) << listed << "\n" << out;
  }
  EXPECT_NE(out.find("unknown command 'frobnicate'; 'monitor help' lists the commands"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("usage: monitor reset [halt|init|run]"), std::string::npos) << out;
  EXPECT_NE(out.find("usage: monitor halt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("reset: the core is halted at the reset vector"), std::string::npos) << out;
  EXPECT_EQ(out.find("not supported"), std::string::npos) << out;
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 4u) << out;
  EXPECT_EQ(values[0], "true");
  EXPECT_EQ(values[1], "true");        // the reset vector again
  EXPECT_EQ(values[2], "0xa5a5a5a5");  // RAM as at power-up: start-up has not run yet
  EXPECT_EQ(values[3], "true");        // and the firmware starts again to its main loop

  // The console shows both starts; the second one later in virtual time.
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(count_of(end.out, "system start."), 2u) << end.out;
  EXPECT_EQ(count_of(end.out, "spi read/write test passed"), 2u) << end.out;
  std::vector<double> starts;
  for (const std::string& line : lines_of(end.out)) {
    if (line.find("system start.") != std::string::npos) starts.push_back(std::stod(line.substr(1)));
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GT(starts[1], starts[0] + 0.03) << end.out;  // the first start got past its SPI test
}

// `monitor reset run`: the board runs from reset while gdb sits at its
// prompt, until `monitor halt` (or gdb's next resume) stops it.
TEST(GdbSession, MonitorResetRunLetsTheBoardRunUntilHalt) {
  REQUIRE_GDB();
  DebuggedRun run("--no-air --until 2000");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out = gdb_session(
      run.port(), {"break LoRa_Test_Main", "continue", "delete", "print/x uwTick = 0x5a5a5a5a",
                   "monitor reset run", "shell sleep 0.5", "monitor halt",
                   "maintenance flush register-cache", "print uwTick > 0 && uwTick < 2000000",
                   "kill"});
  EXPECT_NE(out.find("reset: the board runs from reset"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhalted\n"), std::string::npos) << out;
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 2u) << out;
  EXPECT_EQ(values[1], "true");  // start-up ran again and counted ticks
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(count_of(end.out, "system start."), 2u) << end.out;
}

// Each kind of watchpoint stops with its own reason, on RAM and on a
// peripheral register; a watch changes nothing the firmware sees: with
// them removed the run goes on to the same console as without gdb.
TEST(GdbSession, WatchpointsStopWithTheirReasonAndChangeNothing) {
  REQUIRE_GDB();
  struct Case {
    const char* command;
    const char* stop;  // what gdb says at the hit
  };
  const Case cases[] = {
      // The script's step counter, written by LoRa_Test_Handle.
      {"watch 'LoRa_Test_Handle(void*)::test_cnt'", "Hardware watchpoint 2: 'LoRa_Test_Handle"},
      // The tick count, read by the timer service.
      {"rwatch uwTick", "Hardware read watchpoint 2: uwTick"},
      {"awatch uwTick", "Hardware access (read/write) watchpoint 2: uwTick"},
      // USART1's data register: every console character is written there.
      // An access watch: gdb's `watch` stops only where the value it reads
      // back changes, and DR reads the receiver, not what was sent.
      {"awatch *(volatile unsigned char *)0x40013804",
       "Hardware access (read/write) watchpoint 2: *(volatile"},
      // USART1's status register, polled for TXE before each character.
      {"rwatch *(volatile unsigned short *)0x40013800", "Hardware read watchpoint 2: *(volatile"},
  };
  const CommandResult plain = tracetest::run_command(shell_quote(TAVREL_RUN_PATH) + " --image " +
                                                     shell_quote(TAVREL_ARM_IMAGE) + " --until 10");
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    DebuggedRun run("--until 10");
    ASSERT_GT(run.port(), 0) << run.first_line();
    // Past start-up (whose zeroing of RAM is an access too) to the main loop.
    const std::string out = gdb_session(
        run.port(), {"break LoRa_Test_Main", "continue", "delete", c.command, "continue",
                     "print $pc != 0", "continue", "delete", "detach"});
    EXPECT_EQ(count_of(out, c.stop), 3u) << out;  // set, then two hits
    if (std::string(c.command).rfind("watch", 0) == 0) {
      EXPECT_NE(out.find("Old value = "), std::string::npos) << out;
      EXPECT_NE(out.find("New value = "), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("Value = "), std::string::npos) << out;
    }
    const CommandResult end = run.finish();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(comparable(end.out), comparable(plain.out));
  }
}

// Extended mode: kill leaves the server up, run reloads the image and
// starts the board again from reset; the runner ends at its own time.
TEST(GdbSession, ExtendedRemoteRunRestartsTheBoardAndKillKeepsTheServer) {
  REQUIRE_GDB();
  DebuggedRun run("--no-air --until 20");
  ASSERT_GT(run.port(), 0) << run.first_line();
  const std::string out = gdb_session(
      run.port(),
      {"break OnTxDone", "continue", "print uwTick", "kill", "run", "print uwTick", "kill", "run",
       "print uwTick", "delete", "detach"},
      "extended-remote");
  EXPECT_EQ(count_of(out, "[Inferior 1 (Remote target) killed]"), 2u) << out;
  EXPECT_EQ(count_of(out, "Breakpoint 1.1, "), 3u) << out;
  // The same tick at the first TxDone each time: the board restarted from reset.
  const std::vector<std::string> values = printed_values(out);
  ASSERT_EQ(values.size(), 3u) << out;
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[1], values[2]);
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(count_of(end.out, "system start."), 3u) << end.out;
  EXPECT_NE(end.out.find("-- virtual time 20.000000 s"), std::string::npos) << end.out;
}

// ---------------------------------------------------------------- the protocol by hand

class Client;
std::string read_u32(Client& gdb, std::uint32_t address);

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next input that is not an acknowledgement ("" after 20 s of silence).
  sim::gdb::Input next() {
    for (;;) {
      for (auto it = inputs_.begin(); it != inputs_.end(); ++it) {
        if (it->kind != sim::gdb::Input::Kind::Ack) {
          const sim::gdb::Input input = *it;
          inputs_.erase(inputs_.begin(), it + 1);
          return input;
        }
      }
      inputs_.clear();
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      const ssize_t n = poll(&p, 1, 20000) == 1 ? recv(fd_, buf, sizeof buf, 0) : 0;
      if (n <= 0) return {sim::gdb::Input::Kind::BadChecksum, "(no reply)"};
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), inputs_);
    }
  }
  std::string request(const std::string& payload) {
    send_raw(sim::gdb::frame(payload));
    return next().payload;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  sim::gdb::Decoder decoder_;
  std::vector<sim::gdb::Input> inputs_;
};

TEST(GdbProtocol, InterruptHaltsTheRunningCoreAndKillEndsTheRun) {
  REQUIRE_IMAGE();
  DebuggedRun run("--no-air --until 1000");
  ASSERT_GT(run.port(), 0) << run.first_line();
  {
    Client gdb(run.port());
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.request("?"), "S05");
    EXPECT_NE(gdb.request("qSupported:multiprocess+;swbreak+").find("PacketSize="),
              std::string::npos);
    EXPECT_EQ(gdb.request("qAttached"), "1");
    EXPECT_EQ(gdb.request("qfThreadInfo"), "");  // unknown: the empty reply
    // A packet that arrived damaged is refused ('-'); gdb then sends it again.
    gdb.send_raw("$g#00");
    EXPECT_EQ(gdb.next().kind, sim::gdb::Input::Kind::Nak);
    const std::string at_reset = gdb.request("g");
    EXPECT_EQ(at_reset.size(), 17u * 8u) << at_reset;
    gdb.send_raw(sim::gdb::frame("vCont;c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gdb.send_raw("\x03");
    const sim::gdb::Input stop = gdb.next();
    EXPECT_EQ(stop.kind, sim::gdb::Input::Kind::Packet);
    EXPECT_EQ(stop.payload, "S02");  // SIGINT
    EXPECT_NE(gdb.request("g"), at_reset);
    gdb.send_raw(sim::gdb::frame("k"));
  }
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(end.out, m, std::regex("-- virtual time ([0-9.]+) s"))) << end.out;
  EXPECT_GT(std::stod(m[1]), 0.0);
  EXPECT_LT(std::stod(m[1]), 1000.0);
}

TEST(GdbProtocol, ContinueToTheEndOfTheRunIsAnExitAndRegistersAreWritable) {
  REQUIRE_IMAGE();
  DebuggedRun run("--raw --no-air --until 0.1");
  ASSERT_GT(run.port(), 0) << run.first_line();
  {
    Client gdb(run.port());
    ASSERT_TRUE(gdb.connected());
    // r0 and the flags written and read back; the PC write is tested by
    // gdb's own step-over of breakpoints. IPSR stays the core's.
    EXPECT_EQ(gdb.request("P0=78563412"), "OK");
    EXPECT_EQ(gdb.request("p0"), "78563412");
    EXPECT_EQ(gdb.request("P10=050000f0"), "OK");
    EXPECT_EQ(gdb.request("p10"), "000000f1");  // N Z C V, Thumb; IPSR 0 kept
    EXPECT_EQ(gdb.request("P0=00000000"), "OK");
    EXPECT_EQ(gdb.request("P10=00000001"), "OK");
    // RAM written and read back; nothing outside flash and RAM is written.
    EXPECT_EQ(gdb.request("M20008000,4:deadbeef"), "OK");
    EXPECT_EQ(gdb.request("m20008000,4"), "deadbeef");
    EXPECT_EQ(gdb.request("M40013000,4:00000000"), "E01");
    EXPECT_EQ(gdb.request("m60000000,4"), "E01");
    // Watchpoints: four, on RAM and the peripherals only.
    EXPECT_EQ(gdb.request("Z2,08000000,4"), "E01");  // flash: nothing stores there
    EXPECT_EQ(gdb.request("Z2,60000000,4"), "E01");
    EXPECT_EQ(gdb.request("Z2,20000000,0"), "E01");
    for (const char* set : {"Z2,20000000,4", "Z3,20000004,4", "Z4,40013800,2", "Z2,e000e010,4"}) {
      EXPECT_EQ(gdb.request(set), "OK") << set;
    }
    EXPECT_EQ(gdb.request("Z2,20000010,4"), "E01");  // a fifth
    EXPECT_EQ(gdb.request("z4,40013800,2"), "OK");
    EXPECT_EQ(gdb.request("Z2,20000010,4"), "OK");  // its place freed
    for (const char* clear : {"z2,20000000,4", "z3,20000004,4", "z2,e000e010,4", "z2,20000010,4"}) {
      EXPECT_EQ(gdb.request(clear), "OK") << clear;
    }
    // A monitor command's output comes in 'O' packets, then OK; "halt" in hex.
    gdb.send_raw(sim::gdb::frame("qRcmd,68616c74"));
    const sim::gdb::Input said = gdb.next();
    EXPECT_EQ(said.payload.rfind("O", 0), 0u) << said.payload;
    EXPECT_EQ(gdb.next().payload, "OK");
    EXPECT_EQ(gdb.request("qRcmd,zz"), "E01");  // not hex
    EXPECT_EQ(gdb.request("c"), "W00");
  }
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  // --raw: the port line went to standard error, the console alone out.
  EXPECT_EQ(end.err.rfind("-- gdb server on localhost:", 0), 0u) << end.err;
  EXPECT_EQ(end.out.rfind("system start.\r\n", 0), 0u) << end.out;
}

std::string read_u32(Client& gdb, std::uint32_t address) {
  char request[32];
  std::snprintf(request, sizeof request, "m%08x,4", address);
  return gdb.request(request);
}

std::uint32_t le32(const std::string& hex) {
  std::uint32_t value = 0;
  for (int byte = 3; byte >= 0 && hex.size() == 8; --byte) {
    value = value << 8 | static_cast<std::uint32_t>(std::stoul(hex.substr(2 * byte, 2), nullptr, 16));
  }
  return value;
}

// --gdb with --boards: a port for each board; while gdb holds board A at a
// breakpoint, board B, told to run, stands still in virtual time too.
TEST(GdbSession, SeveralBoardsHaveAPortEachAndStandStillWhileOneIsHalted) {
  REQUIRE_GDB();
  DebuggedRun run("--boards 2 --no-air --until 60");
  int port_a = 0, port_b = 0;
  std::sscanf(run.first_line().c_str(), "-- gdb server of A on localhost:%d", &port_a);
  const std::string second = run.next_line();
  std::sscanf(second.c_str(), "-- gdb server of B on localhost:%d", &port_b);
  ASSERT_GT(port_a, 0) << run.first_line();
  ASSERT_GT(port_b, 0) << second;
  ASSERT_NE(port_a, port_b);
  const std::uint32_t uwtick = 0x20000428;  // HAL's tick count (checked against the symbol below)
  // The two debuggers take turns through marker files, not through wall
  // time, which a slow (sanitized, loaded) build stretches: A's session says
  // when A is halted at its breakpoint and stays halted until B has asked
  // for its interrupt, which B's server takes up once A goes on.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tavrel-gdb-boards-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string a_halted = (dir / "a-halted").string();
  const std::string b_done = (dir / "b-interrupted").string();
  const std::string wait_for_b = "shell for i in $(seq 1200); do [ -e " + shell_quote(b_done) +
                                 " ] && break; sleep 0.1; done";
  std::string out_a;
  std::thread gdb_a([&] {
    out_a = gdb_session(port_a, {"print/x &uwTick", "break OnTxDone", "continue", "print uwTick",
                                 "shell touch " + shell_quote(a_halted), wait_for_b,
                                 "print uwTick", "delete", "detach"});
  });
  std::string tick_b;
  {
    Client gdb(port_b);
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.request("?"), "S05");
    gdb.send_raw(sim::gdb::frame("vCont;c"));
    for (int i = 0; i < 1200 && !std::filesystem::exists(a_halted); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(std::filesystem::exists(a_halted)) << "A never reached its breakpoint";
    gdb.send_raw("\x03");
    std::ofstream(b_done).put('\n');
    const sim::gdb::Input stop = gdb.next();  // once A goes on
    EXPECT_EQ(stop.payload, "S02");
    tick_b = read_u32(gdb, uwtick);
    gdb.send_raw(sim::gdb::frame("D"));
  }
  std::ofstream(b_done).put('\n');  // also when B failed early: A is not left waiting
  gdb_a.join();
  std::filesystem::remove_all(dir);
  const std::vector<std::string> values = printed_values(out_a);
  ASSERT_EQ(values.size(), 3u) << out_a;
  ASSERT_NE(values[0].find("0x20000428"), std::string::npos) << out_a;
  EXPECT_EQ(values[1], values[2]);  // A halted: its time stood still
  // B ran to A's breakpoint and no further (its tick within a few ms of A's),
  // though two seconds of wall time would have taken it to the run's end.
  const long a = std::stol(values[1]);
  const long b = static_cast<long>(le32(tick_b));
  EXPECT_GE(b, a - 5) << tick_b;
  EXPECT_LE(b, a + 5) << tick_b;
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(count_of(end.out, "system start."), 2u) << end.out;
}

// A debugger that goes away in the middle of a packet leaves the run
// going, as after a detach.
TEST(GdbProtocol, AClientGoneMidPacketLeavesTheRunGoing) {
  REQUIRE_IMAGE();
  DebuggedRun run("--no-air --until 3");
  ASSERT_GT(run.port(), 0) << run.first_line();
  {
    Client gdb(run.port());
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.request("?"), "S05");
    gdb.send_raw("$m20000000,");
  }
  const CommandResult end = run.finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_NE(end.out.find("lora init finish."), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("-- virtual time 3.000000 s"), std::string::npos) << end.out;
}

}  // namespace
