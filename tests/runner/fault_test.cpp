// Board faults injected by the runner (--fault): what the firmware does
// under each, and what the runner reports. Each fault runs the whole
// firmware from reset on the virtual board. The same cases run on the native
// build and, listed under Image/, on the ARM image on the emulated core
// (TAVREL_TEST_IMAGE: tests/emulated).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner_process.h"

namespace {

using runnertest::kCore;
using runnertest::Outcome;

// The runner on the core under test.
Outcome run(const std::string& args) { return runnertest::run(kCore + args); }

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Virtual time of the first console line holding `part` (-1 if none).
double time_of(const std::string& out, const std::string& part) {
  const std::size_t at = out.find(part);
  if (at == std::string::npos) return -1.0;
  const std::size_t line = out.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  return std::stod(out.substr(start + 1));
}

// The firmware stops where the start-up cannot go on: the runner names the
// handler and the time and exits with the stop status.
struct StopCase {
  const char* name;
  const char* fault;
  const char* where;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppingFault : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppingFault, StopsInErrorHandlerAndTheRunnerSaysSo) {
  REQUIRE_CORE();
  const Outcome o = run(std::string("--no-air --fault ") + GetParam().fault);
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.out.find(GetParam().where), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("system start."), std::string::npos) << "the banner needs the clocks";
  const Outcome raw = run(std::string("--raw --no-air --fault ") + GetParam().fault);
  EXPECT_EQ(raw.status, 3);
  EXPECT_EQ(raw.out, "");
  EXPECT_NE(raw.err.find(GetParam().where), std::string::npos) << raw.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoppingFault,
    ::testing::Values(
        // HSE_STARTUP_TIMEOUT ticks of 2 ms on the internal oscillator.
        StopCase{"NoCrystal", "no-crystal", "firmware stopped in Error_Handler at 0.200 s"},
        // The PLL's 2-tick time-out after the crystal's 1 ms start.
        StopCase{"PllUnlock", "pll-unlock", "firmware stopped in Error_Handler at 0.004 s"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A stuck MISO line: the link test reads the stuck level and fails, and the
// firmware keeps reminding every 2 s.
TEST(Fault, MisoStuckFailsTheLinkTestAndTheReminderRepeats) {
  REQUIRE_CORE();
  for (const char* level : {"00", "ff"}) {
    const Outcome o = run(std::string("--raw --no-air --until 10 --fault miso=") + level);
    EXPECT_EQ(o.status, 0);
    const std::string read = std::string(level) == "00" ? "0x00" : "0xFF";
    EXPECT_NE(o.out.find("chip version = " + read + "\r\ntest_reg = " + read +
                         "\r\nspi read/write test failed\r\n"),
              std::string::npos)
        << o.out;
    // About 10 s at one reminder every 2 s.
    EXPECT_GE(count(o.out, "please check spi connect or your software.\r\n"), 4);
    EXPECT_EQ(o.out.find("lora"), std::string::npos);
  }
}

// Without DIO0 no TxDone arrives: the transmit timer ends the send with a
// TxTimeout 3 s after the last send (the second send, 2 s after the first,
// restarts the timer), and the script goes on to its end.
TEST(Fault, OpenDio0TurnsTheSendIntoATxTimeoutAndTheScriptGoesOn) {
  REQUIRE_CORE();
  const Outcome o = run("--no-air --fault dio0-open");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(count(o.out, "TxDone"), 0) << o.out;
  ASSERT_EQ(count(o.out, "TxTimeout"), 1) << o.out;
  const double world = time_of(o.out, "lora send :world");
  EXPECT_NEAR(time_of(o.out, "TxTimeout") - world, 3.0, 0.05);
  EXPECT_NE(o.out.find("lora tx continuous wave"), std::string::npos) << o.out;
}

// Without DIO1 the receive steps still run; nothing hangs.
TEST(Fault, OpenDio1LeavesTheScriptRunning) {
  REQUIRE_CORE();
  const Outcome o = run("--no-air --fault dio1-open");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(count(o.out, "lora waiting to receive"), 5);
  EXPECT_NE(o.out.find("lora tx continuous wave"), std::string::npos) << o.out;
}

// The chip loses power mid-run: the firmware goes on with its script with
// no hang and no stop; sends end in TxTimeout since the chip is silent.
TEST(Fault, ChipOffMidRunLeavesTheFirmwareRunningItsScript) {
  REQUIRE_CORE();
  const Outcome o = run("--no-air --fault chip-off@5");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("-- fault chip-off from 5.000 s"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("TxDone"), std::string::npos) << "hello went out before the fault";
  EXPECT_GT(time_of(o.out, "TxTimeout"), 5.0) << o.out;
  EXPECT_NE(o.out.find("lora tx continuous wave"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("-- virtual time 30.000000 s"), std::string::npos);
}

// Bit errors on MISO: whatever the firmware reads, it never hangs or stops,
// and the same seed gives the same run.
TEST(Fault, SpiNoiseNeverHangsTheFirmwareAndRepeatsWithItsSeed) {
  REQUIRE_CORE();
  const Outcome a = run("--raw --no-air --seed 7 --fault spi-noise=0.01");
  const Outcome b = run("--raw --no-air --seed 7 --fault spi-noise=0.01");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("system start.\r\n"), std::string::npos);
  EXPECT_FALSE(a.out.empty());
}

TEST(Fault, BadFaultsAreRefused) {
  REQUIRE_CORE();
  for (const char* bad : {"bogus", "chip-off@x", "chip-off@-1", "spi-noise=2", "spi-noise="}) {
    const Outcome o = run(std::string("--no-air --fault ") + bad);
    EXPECT_EQ(o.status, 2) << bad;
    EXPECT_NE(o.err.find("--fault"), std::string::npos) << bad << ": " << o.err;
  }
}

// The image's raw console under each fault the firmware runs through is the
// native build's, byte for byte. (Listed under Image/ only.)
TEST(FaultOnBothCores, TheImagesConsoleIsTheNativeBuilds) {
  if (runnertest::test_image().empty()) GTEST_SKIP() << "compares the image with the native build";
  REQUIRE_CORE();
  for (const char* fault : {"miso=00", "miso=ff", "chip-off@5", "dio0-open", "dio1-open",
                            "spi-noise=0.01", "spi-noise=0.3"}) {
    const std::string args = std::string("--raw --no-air --seed 7 --until 30 --fault ") + fault;
    const Outcome native = runnertest::run(args);
    const Outcome image = run(args);
    EXPECT_EQ(native.status, 0) << fault;
    EXPECT_EQ(image.status, 0) << fault;
    EXPECT_FALSE(native.out.empty()) << fault;
    EXPECT_EQ(image.out, native.out) << fault;
  }
}

}  // namespace
