// The runner program as a user runs it: its exit status, its error messages
// and its output.
#include <gtest/gtest.h>

#include <string>

#include "runner_process.h"

namespace {

using runnertest::Outcome;
using runnertest::read_file;
using runnertest::run;
using runnertest::temp_path;
using runnertest::write_file;

// The exact bytes the firmware prints in a run without a peer, carriage returns included.
// RawOutputOfARunWithoutPeerIsExactlyTheConsole compares the whole string, so a changed firmware
// message, or a different number of waiting lines, has to be changed here too.
std::string happy_console() {
  std::string s =
      "system start.\r\n"
      "chip version = 0x12\r\ntest_reg = 0x11\r\nspi read/write test passed\r\n"
      "lora init finish.\r\n"
      "lora send :hello\r\nTxDone\r\n"
      "lora send :world\r\nTxDone\r\n";
  for (int i = 0; i < 5; ++i) s += "lora waiting to receive\r\n";
  return s + "lora sleep\r\nlora wake up\r\nlora tx continuous wave\r\n";
}

// The name becomes part of the generated test name, so it must be unique in the list and made of
// letters, digits or underscores. The message is matched as a substring, which leaves the wording
// around it free.
struct BadArgs {
  const char* name;
  const char* args;
  const char* message_part;
};

class RunnerRejects : public ::testing::TestWithParam<BadArgs> {};

// A refused command line reports on standard error alone. The empty standard output shows that the
// firmware printed nothing before the refusal.
TEST_P(RunnerRejects, BadOptionWithAMessageAndStatus2) {
  const Outcome o = run(GetParam().args);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(GetParam().message_part), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

// Several cases sit right at a limit. Three boards from port 65534 would need 65534, 65535 and
// 65536, one past the top; a waveform window from 3 to 3 is empty because the end must be later
// than the start; and --seed -4 is refused for its sign although it is an integer.
INSTANTIATE_TEST_SUITE_P(
    Args, RunnerRejects,
    ::testing::Values(
        BadArgs{"UnknownOption", "--turbo", "unknown option '--turbo'"},
        BadArgs{"MissingValue", "--until", "--until needs"},
        BadArgs{"BadNumber", "--until never", "'never' is not a number of seconds"},
        BadArgs{"NegativeSeed", "--seed -4", "not a whole number"},
        BadArgs{"ZeroRealtime", "--realtime=0 --until 1", "not a speed-up factor"},
        BadArgs{"LinkWithoutPty", "--pty-link /tmp/tavrel-tty --until 1", "needs --pty"},
        BadArgs{"MissingScenario", "--air /nonexistent/peer.txt", "/nonexistent/peer.txt': no such"},
        BadArgs{"UnwritableTrace", "--vcd /nonexistent/dir/w.vcd --until 1", "cannot be written"},
        BadArgs{"GdbWithoutImage", "--gdb 3333", "--gdb needs --image"},
        BadArgs{"GdbBadPort", "--image --gdb 70000", "not a port"},
        BadArgs{"GdbPortsForBoards", "--boards 2 --gdb 4000,4001,4002", "--gdb: 3 ports for 2 boards"},
        BadArgs{"GdbPortsPastTheTop", "--boards 3 --gdb 65534", "--gdb: ports 65534 to 65536 for 3 boards pass 65535"},
        BadArgs{"GdbWithStagger", "--boards 2 --stagger 1 --gdb 0", "--gdb excludes --stagger"},
        BadArgs{"WindowWithoutVcd", "--vcd-from 2", "--vcd-from, --vcd-until and --vcd-signals need --vcd"},
        BadArgs{"WindowBadTime", "--vcd w.vcd --vcd-until soon", "--vcd-until: 'soon' is not a number of seconds"},
        BadArgs{"WindowEmpty", "--vcd w.vcd --vcd-from 3 --vcd-until 3", "--vcd-until: it must come after --vcd-from"},
        BadArgs{"UnknownSignals", "--vcd w.vcd --vcd-signals spi,i2c", "--vcd-signals: 'i2c' is not a group of signals (spi, uart, dio, pins, radio)"},
        BadArgs{"NoSignals", "--vcd w.vcd --vcd-signals ''", "--vcd-signals needs a list of signals"},
        BadArgs{"ControlWithUntil", "--control --until 3", "--control excludes"},
        BadArgs{"ControlWithPty", "--control --pty", "--control excludes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, MalformedScenarioLineIsReportedWithItsFileAndLine) {
  const std::string scenario = temp_path("peer.txt");
  write_file(scenario,
             "# a peer\n"
             "1.5 text=\"fine\"\n"
             "2.5 sf=13 text=\"bad\"\n");
  const Outcome o = run("--air " + scenario);
  EXPECT_EQ(o.status, 2);
  // The file name is part of the match, so the message must repeat the path as it was given.
  EXPECT_NE(o.err.find(scenario + ":3: bad sf '13'"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

// Help is a successful run, with its text on standard output rather than standard error. The last
// string in the list is a heading, not an option, and checks that the exit codes are documented as
// well.
TEST(Runner, HelpDescribesTheOptions) {
  const Outcome o = run("--help");
  EXPECT_EQ(o.status, 0);
  for (const char* option :
       {"--raw", "--until", "--air", "--no-air", "--no-chip", "--seed", "--vcd", "--spi-trace",
        "--bench", "--no-crystal", "--image", "--realtime[=F]", "--pty", "--pty-link", "--gdb",
        "--control", "--threads", "Exit status"}) {
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
  }
}

TEST(Runner, RawOutputOfARunWithoutPeerIsExactlyTheConsole) {
  // The peer is switched off because its packets would add RxDone or RxError lines to the console.
  const Outcome o = run("--raw --no-air --until 30");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, happy_console());
}

TEST(Runner, DefaultRunShowsTimedLinesTheDemoPeerAndASummary) {
  const Outcome o = run("");
  EXPECT_EQ(o.status, 0) << o.err;
  std::istringstream in(o.out);
  std::string line, last;
  int stamped = 0;
  while (std::getline(in, line)) {
    // Counts lines with a 12-character time stamp: the bracket opens at index 0 and the first
    // closing bracket followed by a space is at index 13. A line with any other stamp width is not
    // counted.
    if (line.rfind("[", 0) == 0 && line.find("] ") == 13) ++stamped;
    // getline yields no extra empty line after a final newline, so this ends up holding the
    // summary.
    last = line;
  }
  EXPECT_GE(stamped, 18) << o.out;
  EXPECT_NE(o.out.find("] lora init finish.\n"), std::string::npos);
  EXPECT_NE(o.out.find("] RxDone,size="), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("] RxError\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("] lora tx continuous wave\n"), std::string::npos);
  // Unlike --raw, the default output drops the carriage returns of the console.
  EXPECT_EQ(o.out.find('\r'), std::string::npos);
  // rfind with position 0 tests for a prefix. The decimals are left open because the run may end
  // slightly after 30 s.
  EXPECT_EQ(last.rfind("-- virtual time 30.", 0), 0u) << last;
}

TEST(Runner, ScenarioFilePacketIsHeardAtItsTime) {
  const std::string scenario = temp_path("peer.txt");
  // Two hex bytes separated by a space make a packet of size 2, and the comment after the values
  // must be ignored. Sent at 2.0 s, the packet leaves time to be reported before the run ends at 3
  // s.
  write_file(scenario, "2.0 hex=\"CA FE\" rssi=-80 snr=5   # one packet\n");
  const Outcome o = run("--raw --air " + scenario + " --until 3");
  EXPECT_EQ(o.status, 0) << o.err;
  // Matching across the line break also proves that the console printed nothing between the end of
  // initialisation and the packet.
  EXPECT_NE(o.out.find("lora init finish.\r\nRxDone,size=2,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("data=\r\n[CA] [FE] \r\n"), std::string::npos) << o.out;
}

// The example shipped with the runner: of its six packets the board hears
// the two clean ones and the corrupted one, and nothing sent on another
// spreading factor, on another channel or while it sleeps.
TEST(Runner, ExampleScenarioIsHeardAsItsCommentsSay) {
  const Outcome o =
      run("--raw --until 25 --air " TAVREL_SOURCE_DIR "/tools/runner/example-peer.txt");
  EXPECT_EQ(o.status, 0) << o.err;
  std::size_t reports = 0;
  // Resuming one character after the last match keeps the search from finding the same report
  // again.
  for (auto at = o.out.find("RxDone,"); at != std::string::npos;
       at = o.out.find("RxDone,", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << o.out;
  EXPECT_NE(o.out.find("RxDone,size=11,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("data=\r\n[00] [01] [02] [FE] [FF] \r\n"), std::string::npos) << o.out;
  // Equal first and last positions mean at most one RxError, and would also hold if there were
  // none. The next check requires one, so together they mean exactly one.
  EXPECT_EQ(o.out.find("RxError"), o.out.rfind("RxError"));
  EXPECT_NE(o.out.find("lora waiting to receive\r\nRxError\r\n"), std::string::npos) << o.out;
}

// The failed check belongs to the firmware, not to the runner, so the exit status stays 0 and the
// evidence is in the console text. The missing initialisation line shows that the firmware did not
// go on to set up the radio.
TEST(Runner, WithoutTheChipTheSpiTestFails) {
  const Outcome o = run("--raw --no-chip --until 3");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("spi read/write test failed\r\n"
                       "please check spi connect or your software.\r\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("lora init finish."), std::string::npos);
}

TEST(Runner, WithoutTheCrystalTheNativeCoreHaltsBeforeTheConsole) {
  const Outcome o = run("--no-crystal --until 1");
  // Status 3 separates stopped firmware from refused options, which give 2.
  EXPECT_EQ(o.status, 3) << o.err;  // the firmware stopped
  // No console line before the report of the stop.
  EXPECT_EQ(o.out.rfind("-- firmware stopped in Error_Handler at 0.200 s\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("(the core halted)"), std::string::npos) << o.out;
}

// Everything but the summary line, which carries the wall time.
std::string without_summary(const std::string& out) {
  // The last occurrence is used as the cut. If there is no summary, rfind returns npos and the
  // whole text is kept, so nothing is hidden from the comparison.
  return out.substr(0, out.rfind("-- virtual time"));
}

TEST(Runner, SameSeedSameRun) {
  const Outcome first = run("--seed 7 --until 12");
  const Outcome second = run("--seed 7 --until 12");
  // Guards against an empty success: without a received packet, two runs could match even if the
  // seed had no effect on the radio traffic.
  EXPECT_NE(first.out.find("RxDone"), std::string::npos);
  EXPECT_EQ(without_summary(first.out), without_summary(second.out));
}

TEST(Runner, TracesAreWritten) {
  const std::string vcd = temp_path("w.vcd"), spi = temp_path("spi.txt");
  // One second is enough because the firmware reads the chip version and sets the operating mode
  // during start-up.
  const Outcome o = run("--no-air --until 1 --vcd " + vcd + " --spi-trace " + spi);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string wave = read_file(vcd);
  EXPECT_NE(wave.find("$enddefinitions"), std::string::npos);
  EXPECT_NE(wave.find("#"), std::string::npos);
  // Frames decoded with register names and the values moved, in time order.
  const std::string frames = read_file(spi);
  // The version value is fixed, so the full line is compared. The operating mode changes during a
  // run, so the check below stops after the 0x prefix.
  EXPECT_NE(frames.find(" R RegVersion(0x42) = 0x12\n"), std::string::npos) << frames;
  EXPECT_NE(frames.find(" W RegOpMode(0x01) = 0x"), std::string::npos) << frames;
}

}  // namespace
