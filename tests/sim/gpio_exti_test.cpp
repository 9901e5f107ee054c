// GPIO ports, the AFIO and the EXTI at the register level: reset values,
// the set/reset registers, what IDR reads for each pin configuration, the
// pin history, the clock gate, the debug-port bits of MAPR, the routing of
// EXTI lines to ports, edge detection, the pending register and the
// requests that reach the NVIC and run a handler on the native core.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mcu.h"
#include "native_core.h"
#include "scheduler.h"
#include "tests/support/probes.h"

namespace {

using sim::Afio;
using sim::Exti;
using sim::Gpio;
using sim::kNs;
using sim::kUs;
using sim::Nvic;
using sim::Port;
using sim::Rcc;
using sim::Time;

constexpr std::uint32_t kApb2Enr = Rcc::kBase + Rcc::APB2ENR;
constexpr std::uint32_t kAfioEn = 1u << 0;
constexpr std::uint32_t port_enable(Port port) { return 1u << (2 + static_cast<int>(port)); }
constexpr std::uint32_t kAllPortsEn = 0x1FCu;  // IOPAEN..IOPGEN

constexpr std::uint32_t gpio(Port port, std::uint32_t offset) {
  return Gpio::kBaseA + static_cast<std::uint32_t>(port) * Gpio::kStride + offset;
}
constexpr std::uint32_t afio(std::uint32_t offset) { return Afio::kBase + offset; }
constexpr std::uint32_t exti(std::uint32_t offset) { return Exti::kBase + offset; }

// Pin configuration fields (CNF in bits 3:2, MODE in bits 1:0).
constexpr std::uint32_t kAnalog = 0x0;
constexpr std::uint32_t kFloating = 0x4;
constexpr std::uint32_t kPull = 0x8;
constexpr std::uint32_t kPushPull = 0x2;   // general purpose, 2 MHz
constexpr std::uint32_t kOpenDrain = 0x6;  // general purpose, 2 MHz

// A bare MCU on the reset clock tree; time moves only through the scheduler.
class McuPins : public ::testing::Test {
 protected:
  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }
  void enable_clocks(std::uint32_t bits) { write(kApb2Enr, read(kApb2Enr) | bits); }

  // Writes the 4-bit field of one pin, leaving the others of its register.
  void configure(Port port, int pin, std::uint32_t field) {
    const std::uint32_t reg = gpio(port, pin < 8 ? Gpio::CRL : Gpio::CRH);
    const int shift = (pin % 8) * 4;
    write(reg, (read(reg) & ~(0xFu << shift)) | (field << shift));
  }
  bool idr_bit(Port port, int pin) { return (read(gpio(port, Gpio::IDR)) >> pin) & 1u; }
  void set_odr_bit(Port port, int pin, bool high) {
    write(gpio(port, Gpio::BSRR), high ? 1u << pin : 1u << (pin + 16));
  }
  bool warned() const { return !mcu.warnings().empty(); }
  std::uint32_t afio_swj() { return mcu.afio().swj_config(); }

  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  probes::Pins pins{mcu};
};

// ================================================================ GPIO

using GpioRegisters = McuPins;

TEST_F(GpioRegisters, ResetValuesOfEveryPort) {
  enable_clocks(kAllPortsEn);
  for (int p = 0; p < sim::kPortCount; ++p) {
    const Port port = static_cast<Port>(p);
    SCOPED_TRACE(sim::pin_name(port, 0));
    EXPECT_EQ(read(gpio(port, Gpio::CRL)), 0x44444444u);
    EXPECT_EQ(read(gpio(port, Gpio::CRH)), 0x44444444u);
    EXPECT_EQ(read(gpio(port, Gpio::ODR)), 0u);
    EXPECT_EQ(read(gpio(port, Gpio::IDR)), 0u);  // floating inputs read low
    EXPECT_EQ(read(gpio(port, Gpio::LCKR)), 0u);
  }
  EXPECT_FALSE(warned());
}

TEST_F(GpioRegisters, BsrrSetsLowHalfResetsHighHalfAndSetWins) {
  enable_clocks(port_enable(Port::F));
  write(gpio(Port::F, Gpio::CRL), 0x22222222u);  // PF0..PF7 push-pull outputs
  write(gpio(Port::F, Gpio::ODR), 0x00F0u);
  // One write: set 0 and 1, reset 4 and 5, both for 2 (set wins), pin 7 untouched.
  write(gpio(Port::F, Gpio::BSRR), 0x00340007u);
  EXPECT_EQ(read(gpio(Port::F, Gpio::ODR)), 0x00C7u);
  EXPECT_EQ(read(gpio(Port::F, Gpio::IDR)) & 0xFFu, 0xC7u);
  for (int pin = 0; pin < 8; ++pin) {
    EXPECT_EQ(mcu.level(Port::F, pin), ((0xC7u >> pin) & 1u) != 0) << pin;
  }
  EXPECT_EQ(read(gpio(Port::F, Gpio::BSRR)), 0u);
}

TEST_F(GpioRegisters, BrrResetsPinsAndIgnoresItsUpperHalf) {
  enable_clocks(port_enable(Port::C));
  write(gpio(Port::C, Gpio::CRH), 0x22222222u);  // PC8..PC15 push-pull outputs
  write(gpio(Port::C, Gpio::ODR), 0x0F00u);
  write(gpio(Port::C, Gpio::BRR), 0xF0000500u);  // reset 8 and 10; bits 31:16 reserved
  EXPECT_EQ(read(gpio(Port::C, Gpio::ODR)), 0x0A00u);
  EXPECT_FALSE(mcu.level(Port::C, 8));
  EXPECT_TRUE(mcu.level(Port::C, 9));
  EXPECT_FALSE(mcu.level(Port::C, 10));
  EXPECT_TRUE(mcu.level(Port::C, 11));
  EXPECT_EQ(read(gpio(Port::C, Gpio::BRR)), 0u);
}

TEST_F(GpioRegisters, OdrKeepsOnlyItsSixteenBitsAndIdrIgnoresWrites) {
  enable_clocks(port_enable(Port::D));
  write(gpio(Port::D, Gpio::CRL), 0x22222222u);
  write(gpio(Port::D, Gpio::ODR), 0xFFFF0081u);
  EXPECT_EQ(read(gpio(Port::D, Gpio::ODR)), 0x0081u);
  write(gpio(Port::D, Gpio::IDR), 0x0000FFFFu);
  EXPECT_EQ(read(gpio(Port::D, Gpio::IDR)) & 0xFFu, 0x81u);
}

// What IDR reads for a pin configuration, the ODR bit and what drives the
// pin from outside.
enum class Outside { None, High, Low };

struct LevelCase {
  const char* name;
  std::uint32_t config;
  bool odr;
  Outside outside;
  bool idr;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class PinLevels : public McuPins, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PinLevels, IdrReadsTheLevelOfThePin) {
  const LevelCase& c = GetParam();
  enable_clocks(port_enable(Port::E));
  set_odr_bit(Port::E, 11, c.odr);
  configure(Port::E, 11, c.config);
  if (c.outside != Outside::None) mcu.drive_pin(Port::E, 11, true, c.outside == Outside::High);
  EXPECT_EQ(idr_bit(Port::E, 11), c.idr);
  // The neighbours keep reading low.
  EXPECT_EQ(read(gpio(Port::E, Gpio::IDR)) & ~(1u << 11), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinLevels,
    ::testing::Values(
        LevelCase{"FloatingReadsLow", kFloating, false, Outside::None, false},
        LevelCase{"FloatingIgnoresOdr", kFloating, true, Outside::None, false},
        LevelCase{"FloatingDrivenHigh", kFloating, false, Outside::High, true},
        LevelCase{"PullUpFromOdr", kPull, true, Outside::None, true},
        LevelCase{"PullDownFromOdr", kPull, false, Outside::None, false},
        LevelCase{"PullUpDrivenLow", kPull, true, Outside::Low, false},
        LevelCase{"PullDownDrivenHigh", kPull, false, Outside::High, true},
        LevelCase{"AnalogReadsZero", kAnalog, true, Outside::High, false},
        LevelCase{"PushPullHigh", kPushPull, true, Outside::None, true},
        LevelCase{"PushPullLow", kPushPull, false, Outside::None, false},
        LevelCase{"PushPullBeatsOutsideDriver", kPushPull, false, Outside::High, false},
        LevelCase{"OpenDrainLowPullsDown", kOpenDrain, false, Outside::High, false},
        LevelCase{"OpenDrainReleasedFloats", kOpenDrain, true, Outside::None, false},
        LevelCase{"OpenDrainReleasedDrivenHigh", kOpenDrain, true, Outside::High, true}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST_F(GpioRegisters, ForcedLevelBeatsTheOutsideDriverUntilReleased) {
  enable_clocks(port_enable(Port::F));
  set_odr_bit(Port::F, 1, true);
  configure(Port::F, 1, kPull);  // pull-up
  EXPECT_TRUE(idr_bit(Port::F, 1));
  mcu.drive_pin(Port::F, 1, true, false);
  EXPECT_FALSE(idr_bit(Port::F, 1));
  mcu.force_pin(Port::F, 1, true);
  EXPECT_TRUE(idr_bit(Port::F, 1));
  mcu.drive_pin(Port::F, 1, true, false);  // the driver changing its mind changes nothing
  EXPECT_TRUE(idr_bit(Port::F, 1));
  mcu.release_pin(Port::F, 1);
  EXPECT_FALSE(idr_bit(Port::F, 1));  // the driver again
  mcu.drive_pin(Port::F, 1, false, false);
  EXPECT_TRUE(idr_bit(Port::F, 1));  // the pull-up again
}

TEST_F(GpioRegisters, OutputTakesItsOdrLevelWhenItBecomesAnOutput) {
  enable_clocks(port_enable(Port::F));
  set_odr_bit(Port::F, 7, true);
  EXPECT_FALSE(mcu.level(Port::F, 7));  // still a floating input
  EXPECT_FALSE(mcu.is_output(Port::F, 7));
  sched.run_until(500 * kNs);
  configure(Port::F, 7, kPushPull);
  EXPECT_TRUE(mcu.is_output(Port::F, 7));
  EXPECT_TRUE(mcu.level(Port::F, 7));
  EXPECT_TRUE(idr_bit(Port::F, 7));
  const auto history = pins.of(Port::F, 7);
  ASSERT_EQ(history.size(), 1u);  // straight to high, at the configuration write
  EXPECT_EQ(history[0].time, 500 * kNs);
  EXPECT_TRUE(history[0].level);
  // Back to a floating input: the pin is no longer driven.
  configure(Port::F, 7, kFloating);
  EXPECT_FALSE(mcu.level(Port::F, 7));
}

TEST_F(GpioRegisters, EachPinChangeReachesTheObserversWithItsTime) {
  enable_clocks(port_enable(Port::F));
  std::vector<sim::PinChange> heard;
  mcu.on_pin_change([&](const sim::PinChange& change) { heard.push_back(change); });
  std::vector<sim::PinChange> until_detached;
  sim::Subscription watch =
      mcu.watch_pins([&](const sim::PinChange& change) { until_detached.push_back(change); });
  configure(Port::F, 7, kPushPull);
  configure(Port::F, 8, kPushPull);
  sched.run_until(1000 * kNs);
  write(gpio(Port::F, Gpio::BSRR), (1u << 7) | (1u << 8));
  sched.run_until(2500 * kNs);
  write(gpio(Port::F, Gpio::BSRR), 1u << 7);  // already high: no change
  write(gpio(Port::F, Gpio::BRR), 1u << 7);
  watch.reset();
  sched.run_until(4000 * kNs);
  write(gpio(Port::F, Gpio::ODR), 1u << 7);  // PF7 up, PF8 down

  const auto pf7 = pins.of(Port::F, 7);
  ASSERT_EQ(pf7.size(), 3u);
  EXPECT_EQ(pf7[0].time, 1000 * kNs);
  EXPECT_TRUE(pf7[0].level);
  EXPECT_EQ(pf7[1].time, 2500 * kNs);
  EXPECT_FALSE(pf7[1].level);
  EXPECT_EQ(pf7[2].time, 4000 * kNs);
  EXPECT_TRUE(pf7[2].level);
  for (const sim::PinChange& change : pf7) {
    EXPECT_EQ(change.port, Port::F);
    EXPECT_EQ(change.pin, 7);
  }
  const auto pf8 = pins.of(Port::F, 8);
  ASSERT_EQ(pf8.size(), 2u);
  EXPECT_EQ(pf8[1].time, 4000 * kNs);
  EXPECT_FALSE(pf8[1].level);

  EXPECT_EQ(pins.all().size(), 5u);
  EXPECT_EQ(heard.size(), 5u);
  // The detached observer heard the changes before 4 us only.
  ASSERT_EQ(until_detached.size(), 3u);
  EXPECT_EQ(until_detached.back().time, 2500 * kNs);
}

// A subscription moved on keeps its observer; one that outlives the MCU
// has nothing left to detach.
TEST(PinObservers, SubscriptionMovesWithItsObserverAndMayOutliveTheMcu) {
  sim::Scheduler sched;
  std::optional<sim::Mcu> mcu(std::in_place, sched);
  int heard = 0;
  sim::Subscription kept;
  {
    sim::Subscription first = mcu->watch_pins([&](const sim::PinChange&) { ++heard; });
    kept = std::move(first);
  }
  mcu->force_pin(Port::F, 7, true);
  EXPECT_EQ(heard, 1);
  mcu.reset();
  kept.reset();
  EXPECT_EQ(heard, 1);
}

TEST_F(GpioRegisters, UnclockedPortIgnoresWritesAndReadsZero) {
  enable_clocks(port_enable(Port::A));  // another port's clock does not help
  write(gpio(Port::B, Gpio::CRL), 0x22222222u);
  write(gpio(Port::B, Gpio::BSRR), 0x000000FFu);
  write(gpio(Port::B, Gpio::ODR), 0x0000FF00u);
  EXPECT_TRUE(warned());
  EXPECT_FALSE(mcu.is_output(Port::B, 0));
  EXPECT_FALSE(mcu.level(Port::B, 0));
  mcu.force_pin(Port::B, 3, true);
  EXPECT_TRUE(mcu.level(Port::B, 3));             // the pin is high...
  EXPECT_EQ(read(gpio(Port::B, Gpio::IDR)), 0u);  // ...but the port reads nothing
  EXPECT_EQ(read(gpio(Port::B, Gpio::CRL)), 0u);

  enable_clocks(port_enable(Port::B));
  EXPECT_EQ(read(gpio(Port::B, Gpio::CRL)), 0x44444444u);  // the writes were lost
  EXPECT_EQ(read(gpio(Port::B, Gpio::ODR)), 0u);
  EXPECT_EQ(read(gpio(Port::B, Gpio::IDR)), 1u << 3);
}

// ================================================================ AFIO

using AfioRegisters = McuPins;

TEST_F(AfioRegisters, SwjBitsReadBackAsNoiseAndTheRestOfMaprAsWritten) {
  enable_clocks(kAfioEn);
  // JTAG off, SW-DP on; PD01 and TIM4 remapped.
  write(afio(Afio::MAPR), 0x02009000u);
  EXPECT_EQ(afio_swj(), 2u);
  EXPECT_EQ(read(afio(Afio::MAPR)), 0x07009000u);  // the default noise: all three set
  mcu.afio().set_swj_read_noise(0x05000000u);
  EXPECT_EQ(read(afio(Afio::MAPR)), 0x05009000u);
  EXPECT_EQ(mcu.afio().mapr() & ~Afio::kSwjCfgMask, 0x00009000u);

  // A read-modify-write of MAPR writes the noise back into SWJ_CFG.
  write(afio(Afio::MAPR), read(afio(Afio::MAPR)) | (1u << 12));
  EXPECT_EQ(afio_swj(), 5u);
  // Writing 0 there sets the full debug port again.
  write(afio(Afio::MAPR), 0x00009000u);
  EXPECT_EQ(afio_swj(), 0u);
  EXPECT_EQ(read(afio(Afio::MAPR)) & ~Afio::kSwjCfgMask, 0x00009000u);
}

struct ExticrCase {
  std::uint32_t offset;
  int first_line;
};

TEST_F(AfioRegisters, ExticrRoutesFourLinesEachAndKeepsSixteenBits) {
  enable_clocks(kAfioEn);
  const ExticrCase cases[] = {
      {Afio::EXTICR1, 0}, {Afio::EXTICR2, 4}, {Afio::EXTICR3, 8}, {Afio::EXTICR4, 12}};
  // Lines n..n+3 to ports G, F, C, B (register value 0x1256), upper half reserved.
  for (const ExticrCase& c : cases) write(afio(c.offset), 0xFFFF1256u);
  for (const ExticrCase& c : cases) {
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(read(afio(c.offset)), 0x1256u);
    EXPECT_EQ(mcu.afio().exti_port(c.first_line + 0), Port::G);
    EXPECT_EQ(mcu.afio().exti_port(c.first_line + 1), Port::F);
    EXPECT_EQ(mcu.afio().exti_port(c.first_line + 2), Port::C);
    EXPECT_EQ(mcu.afio().exti_port(c.first_line + 3), Port::B);
  }
  write(afio(Afio::EXTICR2), 0);
  EXPECT_EQ(mcu.afio().exti_port(5), Port::A);
  EXPECT_EQ(mcu.afio().exti_port(9), Port::F);  // other registers untouched
}

TEST_F(AfioRegisters, UnclockedAfioIgnoresWrites) {
  write(afio(Afio::MAPR), 0x02000000u);
  write(afio(Afio::EXTICR1), 0x0500u);  // line 2 to port F
  EXPECT_TRUE(warned());
  EXPECT_EQ(read(afio(Afio::MAPR)), 0u);
  enable_clocks(kAfioEn);
  EXPECT_EQ(afio_swj(), 0u);
  EXPECT_EQ(read(afio(Afio::EXTICR1)), 0u);
  EXPECT_EQ(mcu.afio().exti_port(2), Port::A);
}

// ================================================================ EXTI

// Ports clocked, AFIO clocked, the EXTI at its reset state.
class ExtiLines : public McuPins {
 protected:
  void SetUp() override { enable_clocks(kAfioEn | kAllPortsEn); }
  void route(int line, Port port) {
    const std::uint32_t reg = afio(Afio::EXTICR1 + 4 * (line / 4));
    const int shift = (line % 4) * 4;
    write(reg, (read(reg) & ~(0xFu << shift)) | (static_cast<std::uint32_t>(port) << shift));
  }
  void set_bits(std::uint32_t offset, std::uint32_t bits) {
    write(exti(offset), read(exti(offset)) | bits);
  }
  std::uint32_t pr() { return read(exti(Exti::PR)); }
};

TEST_F(ExtiLines, ResetValuesAndNineteenLines) {
  for (std::uint32_t offset :
       {Exti::IMR, Exti::EMR, Exti::RTSR, Exti::FTSR, Exti::SWIER, Exti::PR}) {
    EXPECT_EQ(read(exti(offset)), 0u) << offset;
  }
  for (std::uint32_t offset : {Exti::IMR, Exti::EMR, Exti::RTSR, Exti::FTSR}) {
    write(exti(offset), 0xFFFFFFFFu);
    EXPECT_EQ(read(exti(offset)), Exti::kLineMask) << offset;
  }
}

struct EdgeCase {
  const char* name;
  bool rising_trigger;
  bool falling_trigger;
  bool rising_edge;  // else falling
  bool pends;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeSelection : public ExtiLines, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeSelection, OnlyTheSelectedEdgeSetsThePendingBit) {
  const EdgeCase& c = GetParam();
  route(3, Port::D);
  configure(Port::D, 3, kFloating);
  // The level before the edge, set while no edge is selected.
  mcu.force_pin(Port::D, 3, !c.rising_edge);
  set_bits(Exti::IMR, 1u << 3);
  if (c.rising_trigger) set_bits(Exti::RTSR, 1u << 3);
  if (c.falling_trigger) set_bits(Exti::FTSR, 1u << 3);
  ASSERT_EQ(pr(), 0u);
  mcu.force_pin(Port::D, 3, c.rising_edge);
  EXPECT_EQ(pr(), c.pends ? 1u << 3 : 0u);
  EXPECT_EQ(mcu.exti().pending(3), c.pends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeSelection,
    ::testing::Values(EdgeCase{"RisingOnRising", true, false, true, true},
                      EdgeCase{"RisingIgnoresFalling", true, false, false, false},
                      EdgeCase{"FallingOnFalling", false, true, false, true},
                      EdgeCase{"FallingIgnoresRising", false, true, true, false},
                      EdgeCase{"BothOnRising", true, true, true, true},
                      EdgeCase{"BothOnFalling", true, true, false, true},
                      EdgeCase{"NoneOnRising", false, false, true, false}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(ExtiLines, OnlyTheRoutedPortReachesTheLine) {
  set_bits(Exti::IMR, 1u << 2);
  set_bits(Exti::RTSR, 1u << 2);
  route(2, Port::F);
  mcu.force_pin(Port::A, 2, true);  // port A: the reset routing, no longer selected
  mcu.force_pin(Port::B, 2, true);
  mcu.force_pin(Port::F, 1, true);  // the right port, another line
  EXPECT_EQ(pr(), 0u);
  mcu.force_pin(Port::F, 2, true);
  EXPECT_EQ(pr(), 1u << 2);
  write(exti(Exti::PR), 1u << 2);

  route(2, Port::B);
  mcu.force_pin(Port::F, 2, false);
  mcu.force_pin(Port::F, 2, true);
  EXPECT_EQ(pr(), 0u);
  mcu.force_pin(Port::B, 2, false);
  mcu.force_pin(Port::B, 2, true);
  EXPECT_EQ(pr(), 1u << 2);
}

TEST_F(ExtiLines, LevelWritesThatChangeNothingAreNoEdge) {
  route(0, Port::C);
  set_bits(Exti::IMR, 1u << 0);
  set_bits(Exti::RTSR, 1u << 0);
  mcu.force_pin(Port::C, 0, false);       // already low
  mcu.drive_pin(Port::C, 0, true, true);  // the forced level hides the driver
  EXPECT_EQ(pr(), 0u);
  mcu.release_pin(Port::C, 0);  // now the driver's high shows: an edge
  EXPECT_EQ(pr(), 1u);
}

TEST_F(ExtiLines, MaskedLineDoesNotRememberItsEdge) {
  route(6, Port::E);
  set_bits(Exti::RTSR, 1u << 6);
  mcu.force_pin(Port::E, 6, true);
  EXPECT_EQ(pr(), 0u);
  set_bits(Exti::IMR, 1u << 6);
  EXPECT_EQ(pr(), 0u);  // unmasking afterwards brings nothing back
  mcu.force_pin(Port::E, 6, false);
  mcu.force_pin(Port::E, 6, true);
  EXPECT_EQ(pr(), 1u << 6);
}

TEST_F(ExtiLines, PendingBitsClearByWritingOne) {
  route(1, Port::G);
  route(2, Port::G);
  set_bits(Exti::IMR, 0x6u);
  set_bits(Exti::RTSR, 0x6u);
  mcu.force_pin(Port::G, 1, true);
  mcu.force_pin(Port::G, 2, true);
  ASSERT_EQ(pr(), 0x6u);
  write(exti(Exti::PR), 0);  // zeros do nothing
  EXPECT_EQ(pr(), 0x6u);
  write(exti(Exti::PR), 0x2u | 0x8u);  // a one on a line not pending sets nothing
  EXPECT_EQ(pr(), 0x4u);
  EXPECT_FALSE(mcu.exti().pending(1));
  EXPECT_TRUE(mcu.exti().pending(2));
  write(exti(Exti::PR), 0xFFFFFFFFu);
  EXPECT_EQ(pr(), 0u);
}

// A byte or halfword store reaches only its own lanes: the ones a wider
// write would put in the other lanes clear nothing there.
TEST_F(ExtiLines, NarrowWritesClearOnlyTheirOwnLanes) {
  route(1, Port::G);
  route(2, Port::G);
  set_bits(Exti::IMR, 0x6u);
  set_bits(Exti::RTSR, 0x6u);
  mcu.force_pin(Port::G, 1, true);
  mcu.force_pin(Port::G, 2, true);
  ASSERT_EQ(pr(), 0x6u);
  mcu.write16(exti(Exti::PR) + 2, 0xFFFFu);  // lines 16..31
  EXPECT_EQ(pr(), 0x6u);
  mcu.write8(exti(Exti::PR), 0x04u);  // line 2
  EXPECT_EQ(pr(), 0x2u);
  mcu.write16(exti(Exti::PR), 0x0002u);  // line 1
  EXPECT_EQ(pr(), 0u);
}

TEST_F(ExtiLines, SoftwareInterruptPendsAnUnmaskedLineUntilCleared) {
  set_bits(Exti::IMR, (1u << 7) | (1u << 16));
  write(exti(Exti::SWIER), (1u << 7) | (1u << 8) | (1u << 16));
  // Lines 7 and 16 unmasked: pending; line 8 masked: not.
  EXPECT_EQ(pr(), (1u << 7) | (1u << 16));
  EXPECT_TRUE(read(exti(Exti::SWIER)) & (1u << 7));
  // Clearing the pending bit clears the line's SWIER bit too.
  write(exti(Exti::PR), 1u << 7);
  EXPECT_EQ(pr(), 1u << 16);
  EXPECT_FALSE(read(exti(Exti::SWIER)) & (1u << 7));
  // So a new write of 1 pends the line again.
  write(exti(Exti::SWIER), 1u << 7);
  EXPECT_EQ(pr(), (1u << 7) | (1u << 16));
}

// ---------------------------------------------------------------- requests to the NVIC

// Handlers that log their exception number; the test may give each one
// something to do.
std::vector<int> g_taken;
std::function<void(int)> g_handler_body;

template <int Exception>
void logging_handler() {
  g_taken.push_back(Exception);
  if (g_handler_body) g_handler_body(Exception);
}

void default_handler() { g_taken.push_back(-1); }

template <std::size_t... I>
constexpr std::array<sim::NativeCore::Handler, sizeof...(I)> make_vectors(
    std::index_sequence<I...>) {
  return {&logging_handler<static_cast<int>(I)>...};
}

const auto kVectors = make_vectors(std::make_index_sequence<Nvic::kExceptions>{});

class ExtiInterrupts : public ExtiLines {
 protected:
  void SetUp() override {
    ExtiLines::SetUp();
    g_taken.clear();
    g_handler_body = nullptr;
    sim::NativeCore::set_current(&core);
    core.set_vectors(kVectors.data(), static_cast<int>(kVectors.size()), &default_handler);
  }
  void TearDown() override {
    g_handler_body = nullptr;
    sim::NativeCore::set_current(nullptr);
  }
  // Firmware-side accesses, each an interrupt point.
  void enable_irq(int irq) {
    core.write32(Nvic::kNvicBase + Nvic::ISER + 4 * (irq / 32), 1u << (irq % 32));
  }
  void clear_pending_lines(std::uint32_t lines) { core.write32(exti(Exti::PR), lines); }
  void idle(Time duration) { core.idle_until(core.now() + duration); }
  void arm(int line, Port port) {
    route(line, port);
    configure(port, line, kFloating);
    set_bits(Exti::IMR, 1u << line);
    set_bits(Exti::RTSR, 1u << line);
  }

  sim::NativeCore core{mcu};
};

struct LineIrq {
  int line;
  int irq;
};

class LineToIrq : public ExtiInterrupts, public ::testing::WithParamInterface<LineIrq> {};

TEST_P(LineToIrq, EdgeRunsTheHandlerOfTheLinesInterrupt) {
  const LineIrq c = GetParam();
  EXPECT_EQ(Exti::irq_of_line(c.line), c.irq);
  arm(c.line, Port::C);
  enable_irq(c.irq);
  g_handler_body = [&](int) { clear_pending_lines(core.read32(exti(Exti::PR))); };
  idle(10 * kUs);
  EXPECT_TRUE(g_taken.empty());
  mcu.force_pin(Port::C, c.line, true);
  idle(10 * kUs);
  EXPECT_EQ(g_taken, std::vector<int>{Nvic::exception_of_irq(c.irq)});
  EXPECT_EQ(pr(), 0u);
  EXPECT_EQ(mcu.nvic().taken(Nvic::exception_of_irq(c.irq)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineToIrq,
                         ::testing::Values(LineIrq{0, 6}, LineIrq{1, 7}, LineIrq{2, 8},
                                           LineIrq{3, 9}, LineIrq{4, 10}, LineIrq{5, 23},
                                           LineIrq{9, 23}, LineIrq{10, 40}, LineIrq{15, 40}),
                         [](const ::testing::TestParamInfo<LineIrq>& info) {
                           return "Line" + std::to_string(info.param.line);
                         });

TEST_F(ExtiInterrupts, EdgeLatchedWhileTheIrqIsDisabledFiresOnceWhenEnabled) {
  arm(0, Port::F);
  g_handler_body = [&](int) { clear_pending_lines(1u << 0); };
  mcu.force_pin(Port::F, 0, true);
  idle(50 * kUs);
  EXPECT_TRUE(g_taken.empty());
  EXPECT_EQ(pr(), 1u);
  EXPECT_TRUE(mcu.nvic().pending_irqn(6));  // requested, but not enabled: no handler
  enable_irq(6);  // taken right after the enabling write
  EXPECT_EQ(g_taken, std::vector<int>{Nvic::exception_of_irq(6)});
  idle(50 * kUs);
  EXPECT_EQ(g_taken.size(), 1u);
  EXPECT_EQ(pr(), 0u);
}

TEST_F(ExtiInterrupts, LineLeftPendingByItsHandlerIsTakenAgain) {
  arm(1, Port::F);
  enable_irq(7);
  int calls = 0;
  g_handler_body = [&](int) {
    if (++calls >= 2) clear_pending_lines(1u << 1);  // the first run forgets to
  };
  mcu.force_pin(Port::F, 1, true);
  idle(10 * kUs);
  EXPECT_EQ(g_taken, (std::vector<int>{Nvic::exception_of_irq(7), Nvic::exception_of_irq(7)}));
  EXPECT_EQ(pr(), 0u);
}

TEST_F(ExtiInterrupts, MaskedLineRaisesNoInterrupt) {
  arm(2, Port::F);
  write(exti(Exti::IMR), 0);
  enable_irq(8);
  mcu.force_pin(Port::F, 2, true);
  write(exti(Exti::SWIER), 1u << 2);
  idle(10 * kUs);
  EXPECT_TRUE(g_taken.empty());
}

}  // namespace
