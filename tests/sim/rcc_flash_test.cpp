// The reset and clock control and the flash interface at the register
// level: reset values, oscillator start-up and PLL lock, the clock switch,
// the frequencies of the clock tree, the peripheral clock gates and the
// wait-state check against the system clock.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <string>

#include "native_core.h"

namespace {

using sim::Flash;
using sim::Gpio;
using sim::kMs;
using sim::kUs;
using sim::Rcc;
using sim::Time;

// The clock tests work on these registers and then move virtual time forward, because the ready
// flags and the clock switch follow a write only after a delay. Frequencies, pending faults and
// warnings are asked of the model directly.
constexpr std::uint32_t kCr = Rcc::kBase + Rcc::CR;
constexpr std::uint32_t kCfgr = Rcc::kBase + Rcc::CFGR;
constexpr std::uint32_t kAcr = Flash::kBase + Flash::ACR;

// RCC_CR.
constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                        HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25;
// HSITRIM, bits 7:3, can be written; HSICAL, bits 15:8, cannot.
constexpr std::uint32_t kHsiTrimMask = 0x1Fu << 3, kHsiCalMask = 0xFFu << 8;
// RCC_CFGR.
constexpr std::uint32_t SW_HSI = 0, SW_HSE = 1, SW_PLL = 2;
// PLLXTPRE halves the crystal on its way into the PLL, 8 MHz to 4 MHz. It has no effect while the
// PLL runs from the HSI, which is halved in any case.
constexpr std::uint32_t PLLSRC_HSE = 1u << 16, PLLXTPRE = 1u << 17;
// Codes below 8 do not divide. 0x8 to 0xB divide by 2, 4, 8 and 16; 0xC to 0xF go on with 64, 128,
// 256 and 512, so there is no division by 32.
constexpr std::uint32_t hpre(std::uint32_t code) { return code << 4; }
// For both APB prescalers, codes 4 to 7 divide by 2, 4, 8 and 16, and codes below 4 do not divide.
constexpr std::uint32_t ppre1(std::uint32_t code) { return code << 8; }
constexpr std::uint32_t ppre2(std::uint32_t code) { return code << 11; }
// The factor is the code plus 2, except that 0xF gives x16 just as 0xE does.
constexpr std::uint32_t pllmul(std::uint32_t code) { return code << 18; }  // code 4: x6
// The CFGR fields that cannot be changed while the PLL is on.
constexpr std::uint32_t kPllConfigMask = PLLSRC_HSE | PLLXTPRE | pllmul(0xF);
// The board's tree: 8 MHz crystal, PLL x6 = 48 MHz, APB1 /2, APB2 /1.
constexpr std::uint32_t kBoardPll = PLLSRC_HSE | pllmul(4);
constexpr std::uint32_t kBoardCfgr = kBoardPll | ppre1(4);

// FLASH_ACR.
constexpr std::uint32_t PRFTBE = 1u << 4, PRFTBS = 1u << 5, HLFCYA = 1u << 3;

// HardFault as an interrupt number, 3 - 16 = -13, the form that pending_irqn takes.
constexpr int kHardFaultIrqn = sim::Nvic::kHardFault - sim::Nvic::kSystemExceptions;

// The fixture has no core, so a HardFault raised by the flash check is not taken and stays visible
// as pending.
class RccTest : public ::testing::Test {
 protected:
  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }
  // Keeps the other bits. In RCC_CR that matters, since a plain write of HSEON would also write 0
  // to HSION.
  void set_bits(std::uint32_t address, std::uint32_t bits) { write(address, read(address) | bits); }
  void clear_bits(std::uint32_t address, std::uint32_t bits) {
    write(address, read(address) & ~bits);
  }
  // Moves virtual time on from the present moment, so that start-up, lock and switch events due by
  // then take place.
  void wait(Time t) { sched.run_until(sched.now() + t); }
  // SWS, bits 3:2, is the clock in use; SW, bits 1:0, is just the request.
  std::uint32_t sws() { return (read(kCfgr) >> 2) & 3u; }
  bool hard_fault_pending() { return mcu.nvic().pending_irqn(kHardFaultIrqn); }

  // Crystal and PLL running with `config` (PLL source and factor,
  // prescalers), then the system switched to `sw`. The wait states suit any
  // clock up to 72 MHz unless `latency` says otherwise.
  void run_on(std::uint32_t sw, std::uint32_t config, std::uint32_t latency = 2) {
    // The wait states come first, because the flash is checked against the new clock as soon as
    // the switch happens.
    write(kAcr, PRFTBE | latency);
    // Crystal and PLL are started whatever `sw` and `config` select. The stop cases depend on
    // this: they turn off a source that runs but clocks nothing.
    set_bits(kCr, HSEON);
    wait(Rcc::kHseStartupTime);
    // A fatal assertion ends this helper alone; the test that called it carries on.
    ASSERT_TRUE(read(kCr) & HSERDY);
    // Has to come before PLLON, which freezes the PLL source and factor.
    write(kCfgr, config);
    set_bits(kCr, PLLON);
    wait(Rcc::kPllLockTime);
    ASSERT_TRUE(read(kCr) & PLLRDY);
    // The write replaces the whole register, so the configuration is repeated beside the new SW
    // value; without it the prescalers would fall back to 0.
    write(kCfgr, config | sw);
    wait(1 * kUs);
    ASSERT_EQ(sws(), sw);
  }

  // Declared before mcu, which is built from it and must be destroyed first.
  sim::Scheduler sched;
  sim::Mcu mcu{sched};
};

// ---------------------------------------------------------------- reset state

TEST_F(RccTest, RegistersHoldTheirResetValues) {
  // CR: HSION, HSIRDY, HSITRIM 16, the factory calibration in 15:8.
  EXPECT_EQ(read(kCr), 0x00000083u | (Rcc::kHsiCalibration << 8));
  EXPECT_EQ(read(kCfgr), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::CIR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::APB2RSTR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::APB1RSTR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::AHBENR), 0x14u);  // SRAM and FLITF clocks
  EXPECT_EQ(read(Rcc::kBase + Rcc::APB2ENR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::APB1ENR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::BDCR), 0u);
  EXPECT_EQ(read(Rcc::kBase + Rcc::CSR), 0x0C000000u);  // pin and power-on reset flags
  EXPECT_EQ(mcu.rcc().system_source(), Rcc::Source::Hsi);
  // CFGR at 0 means HSI and no division, so the 8 MHz reach all the buses unchanged.
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 8000000u);
  EXPECT_EQ(mcu.rcc().hclk_hz(), 8000000u);
  EXPECT_EQ(mcu.rcc().pclk1_hz(), 8000000u);
  EXPECT_EQ(mcu.rcc().pclk2_hz(), 8000000u);
  EXPECT_TRUE(mcu.warnings().empty());
}

TEST_F(RccTest, ReadOnlyBitsIgnoreWrites) {
  // Ready flags set, calibration changed, trim changed: only the trim sticks.
  const std::uint32_t cal = (~Rcc::kHsiCalibration & 0xFFu) << 8;
  // HSEON and PLLON are not in the written value, so HSERDY or PLLRDY could be read as 1 only if
  // the write itself had set them.
  write(kCr, HSION | HSIRDY | HSERDY | PLLRDY | cal | (0x1Fu << 3));
  const std::uint32_t cr = read(kCr);
  EXPECT_EQ(cr & (HSERDY | PLLRDY), 0u);
  EXPECT_EQ(cr & HSIRDY, HSIRDY);
  EXPECT_EQ(cr & kHsiCalMask, Rcc::kHsiCalibration << 8);
  EXPECT_EQ(cr & kHsiTrimMask, 0x1Fu << 3);

  // SWS reports the switch, not what is written to it.
  write(kCfgr, 2u << 2);
  EXPECT_EQ(sws(), SW_HSI);
  write(kCfgr, (3u << 2) | SW_HSI);
  EXPECT_EQ(read(kCfgr), 0u);
}

// ---------------------------------------------------------------- oscillators and PLL

TEST_F(RccTest, CrystalIsReadyAfterItsStartUpTime) {
  const Time t0 = sched.now();
  set_bits(kCr, HSEON);
  // One time unit before the end of the start-up time the flag must still be clear, and at the end
  // it must be set, so the delay is pinned down exactly.
  sched.run_until(t0 + Rcc::kHseStartupTime - 1);
  EXPECT_FALSE(read(kCr) & HSERDY);
  sched.run_until(t0 + Rcc::kHseStartupTime);
  EXPECT_TRUE(read(kCr) & HSERDY);
  EXPECT_EQ(mcu.rcc().system_source(), Rcc::Source::Hsi);  // running is not using

  // Off again: the ready flag drops within a few crystal cycles.
  clear_bits(kCr, HSEON);
  wait(1 * kUs);
  EXPECT_FALSE(read(kCr) & HSERDY);
}

// HSEON reads back as 1 although the crystal is dead. Software can tell the failure only by HSERDY
// staying 0 and needs a time-out of its own.
TEST_F(RccTest, CrystalThatDoesNotStartNeverReportsReady) {
  mcu.rcc().set_crystal_starts(false);
  set_bits(kCr, HSEON);
  wait(500 * kMs);
  EXPECT_TRUE(read(kCr) & HSEON);
  EXPECT_FALSE(read(kCr) & HSERDY);
}

TEST_F(RccTest, BypassIsWritableOnlyWithTheCrystalOff) {
  set_bits(kCr, HSEBYP);
  EXPECT_TRUE(read(kCr) & HSEBYP);
  clear_bits(kCr, HSEBYP);
  EXPECT_FALSE(read(kCr) & HSEBYP);

  set_bits(kCr, HSEON);
  wait(Rcc::kHseStartupTime);
  // The same write that worked above is ignored now that HSEON is set.
  set_bits(kCr, HSEBYP);
  EXPECT_FALSE(read(kCr) & HSEBYP);
}

// The PLL gets the HSI halved, so the result is 8 / 2 x 6 = 24 MHz, not 48.
TEST_F(RccTest, PllFromHsiLocksAfterItsLockTime) {
  write(kCfgr, pllmul(4));  // HSI / 2 x 6
  const Time t0 = sched.now();
  set_bits(kCr, PLLON);
  sched.run_until(t0 + Rcc::kPllLockTime - 1);
  EXPECT_FALSE(read(kCr) & PLLRDY);
  sched.run_until(t0 + Rcc::kPllLockTime);
  EXPECT_TRUE(read(kCr) & PLLRDY);
  EXPECT_EQ(mcu.rcc().pll_output_hz(), 24000000u);

  clear_bits(kCr, PLLON);
  wait(1 * kUs);
  EXPECT_FALSE(read(kCr) & PLLRDY);
}

// Both are switched on in one write, but the lock time counts from the moment the crystal is
// ready. After the PLL's lock time alone neither flag is set; after the sum of both times both
// are.
TEST_F(RccTest, PllFromTheCrystalLocksOnlyOnceTheCrystalRuns) {
  write(kCfgr, kBoardCfgr);
  const Time t0 = sched.now();
  set_bits(kCr, HSEON | PLLON);
  sched.run_until(t0 + Rcc::kPllLockTime);
  EXPECT_FALSE(read(kCr) & HSERDY);
  EXPECT_FALSE(read(kCr) & PLLRDY);
  sched.run_until(t0 + Rcc::kHseStartupTime + Rcc::kPllLockTime);
  EXPECT_TRUE(read(kCr) & HSERDY);
  EXPECT_TRUE(read(kCr) & PLLRDY);
}

TEST_F(RccTest, PllFromACrystalThatDoesNotStartNeverLocks) {
  mcu.rcc().set_crystal_starts(false);
  write(kCfgr, kBoardCfgr);
  set_bits(kCr, HSEON | PLLON);
  wait(100 * kMs);
  EXPECT_FALSE(read(kCr) & PLLRDY);
}

// Here the input clock is present and the PLL itself fails. PLLON stays set and PLLRDY stays
// clear, as with a dead crystal.
TEST_F(RccTest, PllThatDoesNotLockNeverReportsReady) {
  mcu.rcc().set_pll_locks(false);
  write(kCfgr, pllmul(4));
  set_bits(kCr, PLLON);
  wait(100 * kMs);
  EXPECT_TRUE(read(kCr) & PLLON);
  EXPECT_FALSE(read(kCr) & PLLRDY);
}

TEST_F(RccTest, PllConfigurationIsFrozenWhileThePllRuns) {
  write(kCfgr, kBoardCfgr);
  set_bits(kCr, HSEON | PLLON);
  wait(Rcc::kHseStartupTime + Rcc::kPllLockTime);
  ASSERT_EQ(mcu.rcc().pll_output_hz(), 48000000u);

  // Source, crystal divider and factor changed in the same write as the AHB
  // prescaler: the prescaler takes, the PLL fields do not.
  write(kCfgr, PLLXTPRE | pllmul(7) | hpre(8));
  EXPECT_EQ(read(kCfgr) & kPllConfigMask, kBoardCfgr & kPllConfigMask);
  EXPECT_EQ(read(kCfgr) & hpre(0xF), hpre(8));
  EXPECT_EQ(mcu.rcc().pll_output_hz(), 48000000u);

  // The PLL fields can be written directly after PLLON is cleared; no waiting for PLLRDY to drop
  // is needed.
  clear_bits(kCr, PLLON);
  write(kCfgr, PLLXTPRE | pllmul(7));
  EXPECT_EQ(read(kCfgr) & kPllConfigMask, PLLXTPRE | pllmul(7));
  EXPECT_EQ(mcu.rcc().pll_output_hz(), 36000000u);  // HSI / 2 x 9
}

TEST_F(RccTest, HsiComesBackAfterItsStartUpTime) {
  // The HSI cannot be stopped while it clocks the system, so the system moves to the crystal
  // first.
  run_on(SW_HSE, 0);
  clear_bits(kCr, HSION);
  wait(1 * kUs);
  EXPECT_EQ(read(kCr) & (HSION | HSIRDY), 0u);
  const Time t0 = sched.now();
  set_bits(kCr, HSION);
  sched.run_until(t0 + Rcc::kHsiStartupTime - 1);
  EXPECT_FALSE(read(kCr) & HSIRDY);
  sched.run_until(t0 + Rcc::kHsiStartupTime);
  EXPECT_TRUE(read(kCr) & HSIRDY);
}

// ---------------------------------------------------------------- clock switch

TEST_F(RccTest, SwitchToTheCrystalWaitsUntilItIsReady) {
  set_bits(kCr, HSEON);
  // SW reads back the request at once, while SWS and the real clock stay on the HSI until the
  // crystal is ready. Software therefore has to wait for SWS, not for SW.
  write(kCfgr, SW_HSE);
  EXPECT_EQ(read(kCfgr) & 3u, SW_HSE);
  EXPECT_EQ(sws(), SW_HSI);
  EXPECT_EQ(mcu.rcc().system_source(), Rcc::Source::Hsi);
  wait(Rcc::kHseStartupTime + 1 * kUs);
  EXPECT_EQ(sws(), SW_HSE);
  EXPECT_EQ(mcu.rcc().system_source(), Rcc::Source::Hse);
}

// The request stays open without harm: the system keeps its 8 MHz from the HSI.
TEST_F(RccTest, SwitchToASourceThatNeverBecomesReadyNeverHappens) {
  mcu.rcc().set_crystal_starts(false);
  set_bits(kCr, HSEON);
  write(kCfgr, SW_HSE);
  wait(100 * kMs);
  EXPECT_EQ(sws(), SW_HSI);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 8000000u);
}

TEST_F(RccTest, SwitchToAPllThatDoesNotLockNeverHappens) {
  mcu.rcc().set_pll_locks(false);
  write(kAcr, PRFTBE | 1);
  write(kCfgr, kBoardCfgr);
  set_bits(kCr, HSEON | PLLON);
  wait(Rcc::kHseStartupTime + Rcc::kPllLockTime);
  write(kCfgr, kBoardCfgr | SW_PLL);
  wait(100 * kMs);
  EXPECT_EQ(sws(), SW_HSI);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 8000000u);
}

TEST_F(RccTest, PllSelectedToBecomeTheSystemClockCannotBeStopped) {
  // PLLON cannot be reset while the PLL is the system clock or is selected
  // to become it: a switch waiting for the lock keeps the PLL on.
  mcu.rcc().set_pll_locks(false);
  write(kCfgr, pllmul(4) | SW_PLL);
  // The PLL is now on and selected, yet it does not lock, so the switch stays open with SWS still
  // on the HSI.
  set_bits(kCr, PLLON);
  wait(Rcc::kPllLockTime + 1 * kUs);
  ASSERT_EQ(sws(), SW_HSI);
  clear_bits(kCr, PLLON);
  EXPECT_TRUE(read(kCr) & PLLON);
}

TEST_F(RccTest, SwitchBackToHsiIsImmediate) {
  run_on(SW_PLL, kBoardCfgr);
  // Only SW changes here. The HSI has been running all along, so there is no start-up time to wait
  // for.
  write(kCfgr, kBoardCfgr | SW_HSI);
  wait(1 * kUs);
  EXPECT_EQ(sws(), SW_HSI);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 8000000u);
}

// An oscillator (or the PLL) that clocks the system, directly or through
// the PLL, keeps running whatever is written; one that does not stops.
struct StopCase {
  const char* name;
  std::uint32_t sw;
  // PLL source, factor and prescalers. It also decides which oscillator feeds the PLL and so which
  // one is in use indirectly.
  std::uint32_t config;
  std::uint32_t cleared;  // CR bit written to 0
  std::uint32_t ready;    // its ready flag
  bool stops;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class OscillatorStop : public RccTest, public ::testing::WithParamInterface<StopCase> {};

// Clears one enable bit and looks at it together with its ready flag: both go to 0, or both stay
// 1. Whatever happens, the system clock must keep its source and its frequency.
TEST_P(OscillatorStop, OnlyWhenItDoesNotClockTheSystem) {
  const StopCase& c = GetParam();
  run_on(c.sw, c.config);
  const std::uint32_t sysclk = mcu.rcc().sysclk_hz();
  clear_bits(kCr, c.cleared);
  wait(10 * kUs);
  const std::uint32_t cr = read(kCr);
  if (c.stops) {
    EXPECT_EQ(cr & (c.cleared | c.ready), 0u);
  } else {
    EXPECT_EQ(cr & (c.cleared | c.ready), c.cleared | c.ready);
  }
  EXPECT_EQ(sws(), c.sw);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), sysclk);
}

// In HsiFeedingThePll the configuration lacks PLLSRC_HSE, so the system runs from the HSI through
// the PLL and HSION holds. In HseBesideHsi the PLL and the system both run from the HSI, so the
// crystal feeds nothing and stops.
INSTANTIATE_TEST_SUITE_P(
    Cases, OscillatorStop,
    ::testing::Values(StopCase{"HsiAsSystemClock", SW_HSI, kBoardCfgr, HSION, HSIRDY, false},
                      StopCase{"HseAsSystemClock", SW_HSE, kBoardCfgr, HSEON, HSERDY, false},
                      StopCase{"PllAsSystemClock", SW_PLL, kBoardCfgr, PLLON, PLLRDY, false},
                      StopCase{"HseFeedingThePll", SW_PLL, kBoardCfgr, HSEON, HSERDY, false},
                      StopCase{"HsiFeedingThePll", SW_PLL, pllmul(4), HSION, HSIRDY, false},
                      StopCase{"HsiBesideAPllOnTheCrystal", SW_PLL, kBoardCfgr, HSION, HSIRDY,
                               true},
                      StopCase{"HseBesideHsi", SW_HSI, pllmul(4), HSEON, HSERDY, true},
                      StopCase{"PllBesideHsi", SW_HSI, kBoardCfgr, PLLON, PLLRDY, true},
                      StopCase{"PllBesideHse", SW_HSE, pllmul(4), PLLON, PLLRDY, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- frequencies

struct TreeCase {
  const char* name;
  std::uint32_t sw;
  std::uint32_t config;
  // Expected frequencies in Hz. The PLL output is given even where the PLL does not clock the
  // system, since run_on starts it in each case.
  std::uint32_t pll, sysclk, hclk, pclk1, pclk2;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class ClockTree : public RccTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ClockTree, FrequenciesFollowSourceAndPrescalers) {
  const TreeCase& c = GetParam();
  run_on(c.sw, c.config);
  EXPECT_EQ(mcu.rcc().pll_output_hz(), c.pll);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), c.sysclk);
  EXPECT_EQ(mcu.rcc().hclk_hz(), c.hclk);
  EXPECT_EQ(mcu.rcc().pclk1_hz(), c.pclk1);
  EXPECT_EQ(mcu.rcc().pclk2_hz(), c.pclk2);
}

// HalvedCrystalTimes9AhbBy64, step by step: 8 / 2 x 9 = 36 MHz, divided by 64 gives an HCLK of
// 562500 Hz, APB1 code 4 halves that to 281250 Hz, and APB2 code 3 leaves it at 562500 Hz.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockTree,
    ::testing::Values(
        TreeCase{"Board", SW_PLL, kBoardCfgr, 48000000, 48000000, 48000000, 24000000, 48000000},
        TreeCase{"HsiHalfTimes16AhbBy2", SW_PLL, pllmul(0xF) | hpre(0x8) | ppre1(0x5) | ppre2(0x7),
                 64000000, 64000000, 32000000, 8000000, 2000000},
        TreeCase{"HsiHalfTimes16AhbBy512", SW_PLL,
                 pllmul(0xE) | hpre(0xF) | ppre1(0x4) | ppre2(0x5), 64000000, 64000000, 125000,
                 62500, 31250},
        TreeCase{"HalvedCrystalTimes9AhbBy64", SW_PLL,
                 PLLSRC_HSE | PLLXTPRE | pllmul(7) | hpre(0xC) | ppre1(0x4) | ppre2(0x3), 36000000,
                 36000000, 562500, 281250, 562500},
        TreeCase{"CrystalTimes2AhbBy4", SW_PLL, PLLSRC_HSE | pllmul(0) | hpre(0x9) | ppre2(0x6),
                 16000000, 16000000, 4000000, 4000000, 500000},
        TreeCase{"CrystalTimes6AhbBy16", SW_PLL, kBoardPll | hpre(0xB) | ppre1(0x6), 48000000,
                 48000000, 3000000, 375000, 3000000},
        TreeCase{"CrystalDirectAhbBy8", SW_HSE, pllmul(0) | hpre(0xA) | ppre1(0x4), 8000000,
                 8000000, 1000000, 500000, 1000000},
        TreeCase{"CrystalDirectAhbBy256", SW_HSE, pllmul(0) | hpre(0xE) | ppre2(0x4), 8000000,
                 8000000, 31250, 31250, 15625},
        TreeCase{"HsiDirectAhbBy128", SW_HSI, kBoardPll | hpre(0xD) | ppre1(0x5) | ppre2(0x4),
                 48000000, 8000000, 62500, 15625, 31250},
        // Codes with the top bit clear do not divide.
        TreeCase{"HsiDirectUndividedCodes", SW_HSI, kBoardPll | hpre(0x7) | ppre1(0x3) | ppre2(0x2),
                 48000000, 8000000, 8000000, 8000000, 8000000}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

TEST_F(RccTest, SystemClockStaysOnHsiUntilTheSwitch) {
  // One wait state is enough for the 48 MHz that follow; it is set while the system still runs at
  // 8 MHz.
  write(kAcr, PRFTBE | 1);
  write(kCfgr, kBoardCfgr);
  set_bits(kCr, HSEON | PLLON);
  wait(Rcc::kHseStartupTime + Rcc::kPllLockTime);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 8000000u);
  EXPECT_EQ(mcu.rcc().pclk1_hz(), 4000000u);  // the APB1 prescaler already applies
  write(kCfgr, kBoardCfgr | SW_PLL);
  wait(1 * kUs);
  EXPECT_EQ(mcu.rcc().system_source(), Rcc::Source::Pll);
  EXPECT_EQ(mcu.rcc().sysclk_hz(), 48000000u);
}

// ---------------------------------------------------------------- peripheral clock gates

struct GateCase {
  const char* name;
  std::uint32_t enable_bit;  // in APB2ENR
  std::uint32_t probe;       // register with a non-zero reset value where there is one
  std::uint32_t probe_reset;
  std::uint32_t target;  // register the lost write goes to
  std::uint32_t written;
  std::uint32_t target_reset;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ClockGate : public RccTest, public ::testing::WithParamInterface<GateCase> {};

// Goes through the gate three times: closed, where reads give 0 and the write is lost; open, where
// the reset value shows and the same write sticks; closed again, where the stored value reads as
// 0.
TEST_P(ClockGate, UnclockedPeripheralIgnoresWritesAndReadsZero) {
  const GateCase& c = GetParam();
  EXPECT_EQ(read(c.probe), 0u);
  write(c.target, c.written);
  EXPECT_FALSE(mcu.warnings().empty());
  // The count is kept so that the accesses after the clock is enabled can be shown to add no
  // warning.
  const std::size_t warnings = mcu.warnings().size();

  set_bits(Rcc::kBase + Rcc::APB2ENR, c.enable_bit);
  EXPECT_EQ(read(c.probe), c.probe_reset);
  EXPECT_EQ(read(c.target), c.target_reset);  // the write while unclocked was lost
  write(c.target, c.written);
  EXPECT_EQ(read(c.target), c.written);
  EXPECT_EQ(mcu.warnings().size(), warnings);

  clear_bits(Rcc::kBase + Rcc::APB2ENR, c.enable_bit);
  // The register was just seen to hold the written value, so this 0 comes from the closed gate.
  EXPECT_EQ(read(c.target), 0u);
}

// Ports count from 0 for A, and their enable bits start at bit 2, so port G, number 6, has bit 8.
// CRL serves as probe and as target, because its reset value is not zero and it can be written.
GateCase gpio_case(const char* name, int port) {
  const std::uint32_t crl = Gpio::kBaseA + static_cast<std::uint32_t>(port) * Gpio::kStride;
  return GateCase{name, 1u << (2 + port), crl, Gpio::kResetCr, crl, 0x33333333u, Gpio::kResetCr};
}

// For SPI1 and USART1 the probe is the status register, whose reset value is not zero, so a closed
// gate differs from a register that merely reads 0. AFIO is probed at a register that resets to 0,
// so there it is the lost write that tells.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockGate,
    ::testing::Values(gpio_case("GpioA", 0), gpio_case("GpioB", 1), gpio_case("GpioC", 2),
                      gpio_case("GpioD", 3), gpio_case("GpioE", 4), gpio_case("GpioF", 5),
                      gpio_case("GpioG", 6),
                      GateCase{"Afio", 1u << 0, sim::Afio::kBase + sim::Afio::EXTICR1, 0,
                               sim::Afio::kBase + sim::Afio::EXTICR1, 0x5555u, 0},
                      GateCase{"Spi1", 1u << 12, sim::Spi::kBase + sim::Spi::SR, 0x0002u,
                               sim::Spi::kBase + sim::Spi::CR2, 0x0004u, 0},
                      GateCase{"Usart1", 1u << 14, sim::Usart::kBase + sim::Usart::SR, 0x00C0u,
                               sim::Usart::kBase + sim::Usart::BRR, 0x01A1u, 0}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// PA0 is made an output while the clock is on, so the pin staying low afterwards is due to the
// lost BSRR write alone. The same write with the clock back on raises it.
TEST_F(RccTest, GpioOutputWrittenWithTheClockOffNeverReachesThePin) {
  const std::uint32_t gpioa = Gpio::kBaseA;
  set_bits(Rcc::kBase + Rcc::APB2ENR, 1u << 2);
  write(gpioa + Gpio::CRL, 0x44444443u);  // PA0 push-pull output
  clear_bits(Rcc::kBase + Rcc::APB2ENR, 1u << 2);
  write(gpioa + Gpio::BSRR, 1u << 0);
  EXPECT_FALSE(mcu.level(sim::Port::A, 0));
  EXPECT_FALSE(mcu.warnings().empty());
  set_bits(Rcc::kBase + Rcc::APB2ENR, 1u << 2);
  write(gpioa + Gpio::BSRR, 1u << 0);
  EXPECT_TRUE(mcu.level(sim::Port::A, 0));
}

// ---------------------------------------------------------------- flash interface

TEST_F(RccTest, FlashRegistersHoldTheirResetValues) {
  EXPECT_EQ(read(kAcr), 0x30u);  // prefetch enabled and active, no wait state
  EXPECT_EQ(read(Flash::kBase + Flash::SR), 0u);
  EXPECT_EQ(read(Flash::kBase + Flash::CR), 0x80u);  // LOCK
  EXPECT_EQ(mcu.flash().latency(), 0u);
  EXPECT_TRUE(mcu.flash().prefetch());
}

TEST_F(RccTest, PrefetchStatusFollowsPrefetchEnableAndLatencyIsKept) {
  struct Step {
    std::uint32_t written, read;
  };
  // The status bit mirrors the enable bit: 0x12 written reads back as 0x32, while writing the
  // status bit without the enable bit leaves it 0.
  const Step steps[] = {
      {0x02u, 0x02u},           // prefetch off: status off too
      {PRFTBS | 0x01u, 0x01u},  // the status bit cannot be written
      {PRFTBE | 0x02u, PRFTBE | PRFTBS | 0x02u},
      {PRFTBE | HLFCYA, PRFTBE | PRFTBS | HLFCYA},
  };
  for (const Step& s : steps) {
    write(kAcr, s.written);
    EXPECT_EQ(read(kAcr), s.read) << "written 0x" << std::hex << s.written;
    // The latency is the low three bits, whatever the prefetch and half-cycle bits beside it are.
    EXPECT_EQ(mcu.flash().latency(), s.written & 7u);
    EXPECT_EQ(mcu.flash().prefetch(), (s.written & PRFTBE) != 0);
  }
}

// Wait states against the system clock after a switch to the PLL: fewer
// than 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz is a fault.
struct LatencyCase {
  const char* name;
  std::uint32_t config;
  std::uint32_t latency;
  bool faults;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class FlashLatency : public RccTest, public ::testing::WithParamInterface<LatencyCase> {};

// run_on sets the given wait states first and then switches, so the check is made at the switch. A
// pending HardFault and a warning in the list must appear together or not at all.
TEST_P(FlashLatency, TooFewWaitStatesForTheSystemClockFault) {
  const LatencyCase& c = GetParam();
  run_on(SW_PLL, c.config, c.latency);
  EXPECT_EQ(hard_fault_pending(), c.faults);
  // Searches for the text instead of testing for an empty list: at 56 MHz with APB1 undivided
  // there is also a PCLK1 warning, even in the case with enough wait states.
  const bool flash_warning =
      std::any_of(mcu.warnings().begin(), mcu.warnings().end(),
                  [](const std::string& w) { return w.find("wait states") != std::string::npos; });
  EXPECT_EQ(flash_warning, c.faults);
}

// The reference manual's clock limits: the silicon does not refuse more,
// the model reports it.
TEST_F(RccTest, ClocksAboveTheLimitsAreReported) {
  run_on(SW_PLL, PLLSRC_HSE | pllmul(5), 2);  // 56 MHz, APB1 undivided
  const auto warned = [this](const char* what) {
    return std::any_of(mcu.warnings().begin(), mcu.warnings().end(),
                       [what](const std::string& w) { return w.find(what) != std::string::npos; });
  };
  // PPRE1 is 0, so PCLK1 equals the 56 MHz system clock: above its own limit of 36 MHz, yet below
  // the 72 MHz allowed for SYSCLK.
  EXPECT_TRUE(warned("PCLK1 above 36 MHz"));
  EXPECT_FALSE(warned("SYSCLK above 72 MHz"));
}

// The limits are inclusive: factor 3 gives 24 MHz, which still needs no wait state, while factor 4
// gives 32 MHz and needs one. The last case reaches 64 MHz from the HSI as 4 x 16 and needs two.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashLatency,
    ::testing::Values(LatencyCase{"At48MHzNoWaitState", kBoardCfgr, 0, true},
                      LatencyCase{"At48MHzOneWaitState", kBoardCfgr, 1, false},
                      LatencyCase{"At48MHzTwoWaitStates", kBoardCfgr, 2, false},
                      LatencyCase{"At24MHzNoWaitState", PLLSRC_HSE | pllmul(1), 0, false},
                      LatencyCase{"At32MHzNoWaitState", PLLSRC_HSE | pllmul(2), 0, true},
                      LatencyCase{"At56MHzOneWaitState", PLLSRC_HSE | pllmul(5), 1, true},
                      LatencyCase{"At56MHzTwoWaitStates", PLLSRC_HSE | pllmul(5), 2, false},
                      LatencyCase{"At64MHzOneWaitState", pllmul(0xF), 1, true}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) { return info.param.name; });

// The check also runs when ACR is written, not just at a clock switch: 48 MHz was fine with one
// wait state and is too fast the moment it is taken away.
TEST_F(RccTest, LoweringTheWaitStatesUnderTheRunningClockFaults) {
  run_on(SW_PLL, kBoardCfgr, 1);
  ASSERT_FALSE(hard_fault_pending());
  ASSERT_TRUE(mcu.warnings().empty());
  write(kAcr, PRFTBE | 0);
  EXPECT_TRUE(hard_fault_pending());
  EXPECT_FALSE(mcu.warnings().empty());
}

// The right order on the way down: leave the fast clock, let the switch finish, and only then
// remove the wait state. With the last two steps exchanged, the ACR write would meet a clock of 48
// MHz.
TEST_F(RccTest, WaitStatesRaisedBeforeTheSwitchAndLoweredAfterLeavingItAreFine) {
  run_on(SW_PLL, kBoardCfgr, 1);
  write(kCfgr, kBoardCfgr | SW_HSI);
  wait(1 * kUs);
  write(kAcr, PRFTBE | 0);
  EXPECT_FALSE(hard_fault_pending());
  EXPECT_TRUE(mcu.warnings().empty());
}

}  // namespace
