// The ARM image itself on the virtual board: its boot, its stops and faults,
// the idle skip, the runner's --image against the native build, and the
// stack it really uses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>

#include "tests/emulated/image_rig.h"

namespace {

using image_test::Rig;
using image_test::shipped_image;

// Drives the firmware image in two ways. In-process tests build a fresh Rig around the ELF file,
// run its core to a symbol or a virtual time, then read the console text, the stop record and the
// stack marks. Tests that need a booted firmware first run to kLoRaInit and act from there. Runner
// tests go through run(), which starts the command-line program in a shell, sends its output to
// files named after the current test and returns them with the exit status. The stack test sets
// peaks measured in-process against the bound printed by an external script.
constexpr const char* kLoRaInit = "_Z9LoRa_Initv";

// ---------------------------------------------------------------- boot, stop, fault

// What the ARM build's boot check verifies: reset handler, C library
// start-up and main up to the radio application, on the one model.
TEST(ImageBoot, ReachesTheRadioApplicationWithTheBannerNoHeapAndItsStack) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  Rig rig(*image);
  ASSERT_TRUE(rig.core.run_to(rig.symbol(kLoRaInit), 1 * sim::kSec))
      << rig.core.stop().place << " " << rig.core.stop().fault;
  EXPECT_EQ(rig.console.text(), "system start.\r\n");
  // The symbol is optional: an image that does not define it passes without this check.
  if (const auto refusals = image->address_of("tavrel_heap_refusals")) {
    EXPECT_EQ(rig.core.read32(*refusals), 0u);
  }
  // The stack takes the lowest 1024 bytes of RAM and grows down towards the RAM base, so its
  // initial pointer is the base plus its whole size.
  EXPECT_EQ(rig.core.initial_sp(), sim::EmulatedCore::kRamBase + 1024);
  EXPECT_EQ(rig.core.stack_size(), 1024u);
  // A peak of zero would meet the upper bound below without anything having been measured.
  EXPECT_GT(rig.core.peak_stack(), 0u);
  EXPECT_LE(rig.core.peak_stack(), rig.core.stack_size());
  // The streamed text is evaluated only when the expectation fails, so front() is reached only
  // with at least one warning in the list.
  EXPECT_TRUE(rig.mcu().warnings().empty()) << rig.mcu().warnings().front();
}

TEST(ImageStop, WithTheCrystalFailingTheImageStopsInErrorHandler) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  sim::BoardOptions options;
  options.crystal_starts = false;
  Rig rig(*image, options);
  EXPECT_EQ(rig.core.run_until(2 * sim::kSec), sim::CoreState::Stopped);
  const sim::CoreStop& stop = rig.core.stop();
  EXPECT_EQ(stop.place, "Error_Handler");
  // An empty fault text tells a firmware that chose to spin in a handler from one that a bad
  // access brought down.
  EXPECT_TRUE(stop.fault.empty()) << stop.fault;
  EXPECT_GT(stop.time, 0u);
  EXPECT_LT(stop.time, 1 * sim::kSec);
  EXPECT_EQ(rig.console.text(), "");  // before the console was set up
  // The core stops within the first second, yet virtual time still runs on to the requested end.
  EXPECT_EQ(rig.scheduler.now(), 2 * sim::kSec);
}

// An interrupt the firmware never set up (USART1's) reaches the default
// handler, which spins for good.
TEST(ImageStop, UnexpectedInterruptStopsInTheDefaultHandler) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  Rig rig(*image);
  ASSERT_TRUE(rig.core.run_to(rig.symbol(kLoRaInit), 1 * sim::kSec));
  const sim::Time at = rig.scheduler.now() + 5 * sim::kMs;
  rig.hardware.stimuli().at(at, [&rig] {
    // The second register of each group covers IRQs 32 to 63, so IRQ 37 is bit 37 - 32 = 5. Both
    // writes are needed: a pending interrupt that is not enabled is not taken.
    rig.mcu().write32(0xE000E104u, 1u << 5);  // ISER1: IRQ 37 enabled
    rig.mcu().write32(0xE000E204u, 1u << 5);  // ISPR1: and pending
  });
  EXPECT_EQ(rig.core.run_until(at + 1 * sim::kSec), sim::CoreState::Stopped);
  EXPECT_EQ(rig.core.stop().place, "Default_Handler");
  EXPECT_GE(rig.core.stop().time, at);
  // The run lasts a full second past the request, so the narrow window ties the stop to this
  // interrupt and not to something later.
  EXPECT_LT(rig.core.stop().time, at + 1 * sim::kMs);
  // The handler never returns, so its exception is still on the active stack: IRQ 37 is exception
  // 16 + 37 = 53.
  EXPECT_EQ(rig.mcu().nvic().active_stack().back(), sim::Nvic::exception_of_irq(37));
}

TEST(ImageFault, AccessOutsideMemoryEndsInHardFaultNamingTheFunction) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  Rig rig(*image);
  ASSERT_TRUE(rig.core.run_to(rig.symbol(kLoRaInit), 1 * sim::kSec));
  // The address is passed as the timer pointer. The function faults when it uses it and never
  // returns to the caller, so the call yields no result.
  EXPECT_FALSE(rig.call("_Z10TimerStartP12TimerEvent_s", {0x60000000u}));
  const sim::CoreStop& stop = rig.core.stop();
  EXPECT_EQ(stop.state, sim::CoreState::Faulted);
  // The place is the handler where the core ended up; the function that made the access appears
  // only in the fault text, checked below.
  EXPECT_EQ(stop.place, "HardFault_Handler");
  EXPECT_NE(stop.fault.find("bus fault"), std::string::npos) << stop.fault;
  EXPECT_NE(stop.fault.find("(_Z10TimerStartP12TimerEvent_s"), std::string::npos) << stop.fault;
}

// ---------------------------------------------------------------- idle skip

TEST(ImageIdleSkip, SameConsoleTimesAndCyclesWithAndWithoutTheSkip) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  // Past the first transmission and its TxDone interrupt.
  constexpr sim::Time kUntil = 4200 * sim::kMs;
  Rig skipping(*image), stepping(*image);
  // Must come before either core runs, so that this setting is the only difference between the two
  // rigs.
  stepping.core.set_idle_skip(false);
  skipping.core.run_until(kUntil);
  stepping.core.run_until(kUntil);
  // Guards the comparisons below: two runs that both ended early would also be equal.
  EXPECT_NE(skipping.console.text().find("TxDone\r\n"), std::string::npos);
  EXPECT_EQ(skipping.console.text(), stepping.console.text());
  EXPECT_EQ(skipping.console.times(), stepping.console.times());
  EXPECT_EQ(skipping.core.cycles(), stepping.core.cycles());
  EXPECT_EQ(skipping.core.lowest_sp(), stepping.core.lowest_sp());
  // Skipped instructions count as cycles but not as executed ones. If stepping executes 100
  // million, skipping must stay below 5 million; a skip that did nothing would pass every check
  // but this one.
  EXPECT_LT(skipping.core.executed() * 20, stepping.core.executed());
}

// ---------------------------------------------------------------- the runner

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed content check in the caller.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  // Needs a running test, as there is no current test info outside one. Parameterised names hold a
  // slash, such as "RawConsoleIsExactlyTheNativeBuilds/NoAir", which would otherwise point into a
  // directory that does not exist.
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(test.begin(), test.end(), '/', '_');
  return ::testing::TempDir() + "tavrel_image_" + test + "_" + name;
}

Outcome run(const std::string& args) {
  const std::string out = temp_path("stdout"), err = temp_path("stderr");
  // Bounded: a runner that hangs is killed and the test fails, rather than
  // holding the suite until CTest's own timeout.
  const std::string command = "timeout -k 5 300 " + std::string(TAVREL_RUN_PATH) + " " + args +
                              " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(command.c_str());
  Outcome o;
  // system() returns a wait status, not the exit code: a raw value of 0x0300 means exit code 3. An
  // abnormal end gives -1, which no exit code can equal.
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // Read back at once, because a second run in the same test writes to the same two files.
  o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

const std::string kImageArg = std::string("--image ") + TAVREL_ARM_IMAGE;

struct ConsoleCase {
  const char* name;
  const char* args;
  const char* expected_part;
};

// GoogleTest finds this by argument-dependent lookup and shows the arguments instead of the
// struct's raw bytes.
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.args; }

class ImageRunner : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ImageRunner, RawConsoleIsExactlyTheNativeBuilds) {
  REQUIRE_IMAGE(shipped_image(), TAVREL_ARM_IMAGE);
  const Outcome native = run(GetParam().args);
  const Outcome image = run(kImageArg + " " + GetParam().args);
  EXPECT_EQ(native.status, 0) << native.err;
  EXPECT_EQ(image.status, 0) << image.err;
  // Equality alone would also hold for two runs that both printed the wrong thing; this part shows
  // the scenario really took place.
  EXPECT_NE(native.out.find(GetParam().expected_part), std::string::npos) << native.out;
  EXPECT_EQ(image.out, native.out);
}

INSTANTIATE_TEST_SUITE_P(Runs, ImageRunner,
                         ::testing::Values(ConsoleCase{"NoAir", "--raw --no-air --until 30",
                                                       "lora tx continuous wave"},
                                           ConsoleCase{"DemoAir", "--raw", "RxError\r\n"},
                                           ConsoleCase{"NoChip", "--raw --no-chip --until 10",
                                                       "spi read/write test failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageRunnerStops, FailingCrystalIsReportedWithItsTimeAndStatus3) {
  REQUIRE_IMAGE(shipped_image(), TAVREL_ARM_IMAGE);
  const Outcome o = run(kImageArg + " --no-crystal --until 2");
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex("\n?-- firmware stopped in Error_Handler at 0\\.[0-9]{3} s \\(pc 0x0800")))
      << o.out;
  // With --raw, standard output carries console bytes only. The crystal fails before the console
  // is set up, so it stays empty and the stop message goes to standard error.
  const Outcome raw = run(kImageArg + " --raw --no-crystal --until 2");
  EXPECT_EQ(raw.status, 3);
  EXPECT_EQ(raw.out, "");
  EXPECT_NE(raw.err.find("tavrel-run: firmware stopped in Error_Handler at 0."), std::string::npos)
      << raw.err;
}

TEST(ImageRunnerStops, UnreadableImageIsAUsageError) {
  // The path is meant not to exist, so this test needs no built image.
  const Outcome o = run("--image /nonexistent/Tavrel --until 1");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("no such file"), std::string::npos) << o.err;
}

TEST(ImageRunnerSummary, GivesTheSpeedAndThePeakStackAndTheTracesAreWritten) {
  REQUIRE_IMAGE(shipped_image(), TAVREL_ARM_IMAGE);
  const std::string vcd = temp_path("w.vcd"), spi = temp_path("spi.txt");
  const Outcome o =
      run(kImageArg + " --no-air --seed 3 --until 2 --vcd " + vcd + " --spi-trace " + spi);
  EXPECT_EQ(o.status, 0) << o.err;
  // Virtual time is exact and matched literally; wall time, speed and stack use vary, so only
  // their form is checked, and the speed-up may be absent.
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\n-- virtual time 2\\.000000 s, wall time "
                                                  "[0-9.]+ s(, speed-up [0-9.]+x)?, [0-9.]+ M "
                                                  "instructions, peak stack [0-9]+ of 1024 "
                                                  "bytes\n$")))
      << o.out;
  EXPECT_NE(read_file(vcd).find("$enddefinitions"), std::string::npos);
  EXPECT_NE(read_file(spi).find(" R RegVersion(0x42) = 0x12\n"), std::string::npos);
}

// ---------------------------------------------------------------- the stack

// Worst case of tools/stack-usage for the image's build directory.
std::optional<int> static_worst_case() {
  std::string dir = TAVREL_ARM_IMAGE;
  // Cuts the file name off, so "a/b/Tavrel" becomes "a/b".
  dir = dir.substr(0, dir.rfind('/'));
  const std::string command =
      "timeout -k 5 300 python3 " TAVREL_SOURCE_DIR "/tools/stack-usage " + dir + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
  pclose(pipe);
  std::smatch m;
  // The script's exit status plays no part: output without this line counts as no result, whatever
  // the reason.
  if (!std::regex_search(text, m, std::regex("worst case:\\s+([0-9]+) bytes"))) return std::nullopt;
  return std::stoi(m[1]);
}

// A LoRa packet as the application listens for them (470 MHz, SF9, 125 kHz, 4/5).
sim::Transmission packet(sim::Time end, std::size_t size) {
  sim::Transmission t;
  t.source = sim::Channel::kInjector;
  t.frequency_hz = 470000000;
  t.modem = sim::Modem::Lora;
  t.lora.sf = 9;
  t.lora.bandwidth = sim::kLoraBw125k;
  t.lora.coding_rate = 1;
  t.rssi_dbm = -60.0;
  t.snr_db = 9.0;
  // The value wraps at 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, no byte value repeats
  // within 255 bytes.
  for (std::size_t i = 0; i < size; ++i) t.payload.push_back(static_cast<std::uint8_t>(i * 7));
  // The start is worked back from the wanted end, so the end must lie later than the packet's time
  // on air.
  t.start = end - sim::lora_time_on_air(t.lora, size);
  return t;
}

// The main loop prints a line every 2 s while it listens; a 255-byte packet
// ends (DIO0 rises) at points spread over one such line, so one of them
// lands while the main loop is deepest in printf. The RxDone handler then
// prints the 255 bytes from interrupt context.
TEST(ImageStack, PeakWithA255BytePacketDuringPrintfStaysWithinTheStaticWorstCase) {
  const sim::ElfImage* image = shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  const auto worst = static_worst_case();
  ASSERT_TRUE(worst) << "tools/stack-usage gave no worst case";

  // Where the line is: a run without the packet.
  Rig quiet(*image);
  quiet.core.run_until(8200 * sim::kMs);
  sim::Time line_start = 0, line_end = 0;
  const auto& text = quiet.console.text();
  const auto& times = quiet.console.times();
  const std::string line = "lora waiting to receive\r\n";
  const std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // The console keeps one time per character, so an offset into the text is also an index into the
  // times.
  line_start = times[at];
  line_end = times[at + line.size() - 1];
  const std::uint32_t quiet_peak = quiet.core.peak_stack();

  std::uint32_t peak = 0;
  constexpr int kPoints = 8;
  for (int i = 0; i < kPoints; ++i) {
    Rig rig(*image);
    // Spreads eight ends evenly from 200 us before the line's first character to 200 us before its
    // last. For a line lasting 2100 us they are 300 us apart: -200, +100, up to +1900 us from its
    // start.
    const sim::Time end = line_start + (line_end - line_start) * i / (kPoints - 1) - 200 * sim::kUs;
    const sim::Transmission t = packet(end, 255);
    rig.hardware.stimuli().at(t.start, [&rig, t] { rig.channel.inject(t); });
    rig.core.run_until(end + 200 * sim::kMs);
    // Without a reception the handler never ran and this point's peak would say nothing about it.
    EXPECT_NE(rig.console.text().find("RxDone,size=255,"), std::string::npos) << i;
    EXPECT_EQ(rig.core.state(), sim::CoreState::Running);
    peak = std::max(peak, rig.core.peak_stack());
  }
  std::printf("stack: measured peak %u bytes (quiet run %u), static worst case %d bytes\n", peak,
              quiet_peak, *worst);
  EXPECT_GT(peak, quiet_peak);  // the packet's handler went deeper
  // A measured peak above the bound would mean the static analysis misses a call path or an
  // interrupt nesting.
  EXPECT_LE(static_cast<int>(peak), *worst);
}

}  // namespace
