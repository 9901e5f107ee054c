// The system timer at the register level, with time passing on an idle
// native core: reset values, the 24-bit reload, the count-down and its
// period on either clock, COUNTFLAG, the exception, and the clock switches
// and register writes that re-time a count in progress.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native_core.h"

namespace {

using sim::Flash;
using sim::kMs;
using sim::kNever;
using sim::kNs;
using sim::kUs;
using sim::NativeCore;
using sim::Nvic;
using sim::Rcc;
using sim::SysTick;
using sim::Time;

constexpr std::uint32_t kCtrl = SysTick::kBase + SysTick::CTRL;
constexpr std::uint32_t kLoad = SysTick::kBase + SysTick::LOAD;
constexpr std::uint32_t kVal = SysTick::kBase + SysTick::VAL;
constexpr std::uint32_t kCalib = SysTick::kBase + SysTick::CALIB;
constexpr std::uint32_t kIcsr = Nvic::kScbBase + Nvic::ICSR;
constexpr std::uint32_t kShpr3 = Nvic::kScbBase + Nvic::SHPR3;

// SysTick CTRL.
constexpr std::uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2,
                        COUNTFLAG = 1u << 16;
constexpr std::uint32_t PENDSTSET = 1u << 26;

// RCC.
constexpr std::uint32_t kCr = Rcc::kBase + Rcc::CR;
constexpr std::uint32_t kCfgr = Rcc::kBase + Rcc::CFGR;
constexpr std::uint32_t HSEON = 1u << 16, PLLON = 1u << 24;
constexpr std::uint32_t kBoardCfgr = (1u << 16) | (4u << 18) | (4u << 8);  // HSE x6, APB1 /2
constexpr std::uint32_t SW_PLL = 2;

// What the SysTick handler saw.
std::vector<Time> g_tick_entries;
NativeCore* g_core = nullptr;
Time g_busy_until = 0;  // how long the device handler works

void systick_handler() { g_tick_entries.push_back(g_core->now()); }

// A device handler that works until g_busy_until, reading a register in a
// loop as software would (every read is an interrupt point).
void busy_handler() {
  while (g_core->now() < g_busy_until) g_core->read32(kVal);
}

void unexpected_handler() { ADD_FAILURE() << "default handler entered"; }

class SysTickTest : public ::testing::Test {
 protected:
  SysTickTest() {
    NativeCore::set_current(&core);
    g_core = &core;
    g_tick_entries.clear();
    vectors[Nvic::kSysTick] = &systick_handler;
    vectors[Nvic::exception_of_irq(0)] = &busy_handler;
    core.set_vectors(vectors, Nvic::exception_of_irq(1), &unexpected_handler);
  }
  ~SysTickTest() override {
    NativeCore::set_current(nullptr);
    g_core = nullptr;
  }

  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }
  Time now() const { return sched.now(); }
  void idle_until(Time t) { core.idle_until(t); }
  bool countflag() { return (mcu.peek32(kCtrl) & COUNTFLAG) != 0; }

  // Crystal, PLL x6: 48 MHz core clock, one flash wait state.
  void clock_48mhz() {
    write(Flash::kBase + Flash::ACR, 0x11);
    write(kCfgr, kBoardCfgr);
    write(kCr, read(kCr) | HSEON | PLLON);
    idle_until(now() + Rcc::kHseStartupTime + Rcc::kPllLockTime);
    write(kCfgr, kBoardCfgr | SW_PLL);
    idle_until(now() + 1 * kUs);
    ASSERT_EQ(mcu.rcc().hclk_hz(), 48000000u);
  }

  // Starts a count from a cleared counter; returns the start time.
  Time start(std::uint32_t load, std::uint32_t ctrl) {
    write(kLoad, load);
    write(kVal, 0);
    write(kCtrl, ctrl | ENABLE);
    return now();
  }

  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  NativeCore core{mcu};
  NativeCore::Handler vectors[Nvic::kSystemExceptions + 1] = {};
};

// ---------------------------------------------------------------- registers

TEST_F(SysTickTest, RegistersHoldTheirResetValues) {
  EXPECT_EQ(read(kCtrl), 0u);
  EXPECT_EQ(read(kLoad), 0u);
  EXPECT_EQ(read(kVal), 0u);
  // 9000 counts of HCLK/8 are 1 ms at 72 MHz; a reference clock, no skew.
  EXPECT_EQ(read(kCalib), 0x00002328u);
  EXPECT_FALSE(mcu.systick().running());
}

TEST_F(SysTickTest, RegistersKeepOnlyTheirImplementedBits) {
  write(kLoad, 0xFFFFFFFFu);
  EXPECT_EQ(read(kLoad), 0x00FFFFFFu);
  write(kLoad, 0);
  write(kCtrl, 0xFFFFFFFFu & ~COUNTFLAG);
  EXPECT_EQ(read(kCtrl), ENABLE | TICKINT | CLKSOURCE);
  write(kCalib, 0);
  EXPECT_EQ(read(kCalib), 0x00002328u);
}

TEST_F(SysTickTest, ZeroReloadNeverExpires) {
  write(kLoad, 0);
  write(kCtrl, ENABLE | TICKINT | CLKSOURCE);
  idle_until(now() + 10 * kMs);
  EXPECT_FALSE(countflag());
  EXPECT_TRUE(g_tick_entries.empty());
  EXPECT_EQ(mcu.systick().next_expiry(), kNever);
}

// ---------------------------------------------------------------- period

struct PeriodCase {
  const char* name;
  bool pll;            // 48 MHz from the PLL, else 8 MHz HSI
  std::uint32_t ctrl;  // CLKSOURCE or not
  std::uint32_t load;
  Time period;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class SysTickPeriod : public SysTickTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(SysTickPeriod, IsReloadPlusOneCounts) {
  const PeriodCase& c = GetParam();
  if (c.pll) clock_48mhz();
  const Time t0 = start(c.load, c.ctrl);
  for (int n = 1; n <= 3; ++n) {
    idle_until(t0 + n * c.period - 1);
    EXPECT_FALSE(read(kCtrl) & COUNTFLAG) << "period " << n;
    idle_until(t0 + n * c.period);
    EXPECT_TRUE(read(kCtrl) & COUNTFLAG) << "period " << n;
  }
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 4 * c.period);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysTickPeriod,
    ::testing::Values(PeriodCase{"CoreClock48MHz", true, CLKSOURCE, 47999, 1 * kMs},
                      PeriodCase{"CoreClockHsi", false, CLKSOURCE, 15999, 2 * kMs},
                      PeriodCase{"HclkBy8At48MHz", true, 0, 5999, 1 * kMs},
                      PeriodCase{"HclkBy8OnHsi", false, 0, 999, 1 * kMs},
                      PeriodCase{"ShortestCount", false, CLKSOURCE, 1, 250 * kNs}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

TEST_F(SysTickTest, LargestReloadCountsTwoToTheTwentyFour) {
  // HSI / 8 = 1 MHz: 2^24 counts are 16.777216 s.
  const Time t0 = start(0x00FFFFFFu, 0);
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 16777216 * kUs);
}

// ---------------------------------------------------------------- counter and flag

TEST_F(SysTickTest, CounterCountsDownFromTheReloadValue) {
  // HSI, 16000 counts of 125 ns: after k counts VAL is 16000 - k.
  const Time t0 = start(15999, CLKSOURCE);
  const struct {
    Time at;
    std::uint32_t val;
  } points[] = {{500 * kUs, 12000}, {1000 * kUs, 8000}, {1500 * kUs, 4000}, {2500 * kUs, 12000}};
  for (const auto& p : points) {
    idle_until(t0 + p.at);
    EXPECT_EQ(read(kVal), p.val) << "at " << p.at << " ns";
  }
  // Strictly down between two reads a few counts apart.
  const std::uint32_t before = read(kVal);
  idle_until(now() + 1 * kUs);
  EXPECT_NEAR(read(kVal), before - 8, 1);
}

TEST_F(SysTickTest, CountFlagIsClearedByReadingCtrlNotByPeeking) {
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 2 * kMs + 10 * kUs);
  EXPECT_TRUE(countflag());
  EXPECT_TRUE(countflag());  // a peek leaves it
  EXPECT_TRUE(read(kCtrl) & COUNTFLAG);
  EXPECT_FALSE(read(kCtrl) & COUNTFLAG);
  // Set once more by the next transition to 0, however many reads before.
  idle_until(t0 + 3 * kMs);
  EXPECT_FALSE(read(kCtrl) & COUNTFLAG);
  idle_until(t0 + 4 * kMs);
  EXPECT_TRUE(read(kCtrl) & COUNTFLAG);
}

TEST_F(SysTickTest, WritingValClearsTheCounterAndTheFlag) {
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 2 * kMs + 500 * kUs);
  ASSERT_TRUE(countflag());
  write(kVal, 0x1234);
  const Time written = now();
  EXPECT_FALSE(countflag());
  // A full period from the write: one count to reload, LOAD counts to 0.
  EXPECT_EQ(mcu.systick().next_expiry(), written + 2 * kMs);
  idle_until(written + 2 * kMs - 1);
  EXPECT_FALSE(countflag());
  idle_until(written + 2 * kMs);
  EXPECT_TRUE(countflag());
}

TEST_F(SysTickTest, CounterIsZeroForOneCountAfterAWriteAndAfterReachingIt) {
  // HSI / 8: one count per microsecond. The cleared counter stays 0 until
  // the next count loads LOAD. It reaches 0 (COUNTFLAG) 1000 counts after
  // the write and holds it for one count before the reload.
  const Time t0 = start(999, 0);
  const struct {
    Time at;
    std::uint32_t val;
    bool flag;
  } points[] = {
      {0, 0, false},           {500 * kNs, 0, false},
      {1 * kUs, 999, false},   {1500 * kNs, 999, false},
      {2 * kUs, 998, false},   {999500 * kNs, 1, false},
      {1000 * kUs, 0, true},   {1000500 * kNs, 0, true},
      {1001 * kUs, 999, true},
  };
  for (const auto& p : points) {
    idle_until(t0 + p.at);
    EXPECT_EQ(read(kVal), p.val) << "at " << p.at << " ns";
    EXPECT_EQ(countflag(), p.flag) << "at " << p.at << " ns";
  }
}

TEST_F(SysTickTest, NewReloadValueTakesEffectAtTheNextReload) {
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 500 * kUs);
  write(kLoad, 7999);
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 2 * kMs);
  idle_until(t0 + 2 * kMs);
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 3 * kMs);
}

TEST_F(SysTickTest, DisabledCounterHoldsItsValueAndResumesFromIt) {
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 500 * kUs);
  write(kCtrl, CLKSOURCE);
  const std::uint32_t held = read(kVal);
  EXPECT_NEAR(held, 12000u, 1u);
  EXPECT_FALSE(mcu.systick().running());
  idle_until(now() + 10 * kMs);
  EXPECT_EQ(read(kVal), held);
  EXPECT_FALSE(countflag());

  write(kCtrl, CLKSOURCE | ENABLE);
  const Time resumed = now();
  const Time expiry = mcu.systick().next_expiry();
  EXPECT_NEAR(static_cast<double>(expiry - resumed), static_cast<double>(held * 125), 125.0);
}

// ---------------------------------------------------------------- clock changes

TEST_F(SysTickTest, SwitchToThePllReTimesTheRestOfTheCount) {
  // PLL locked but not yet the system clock.
  write(Flash::kBase + Flash::ACR, 0x11);
  write(kCfgr, kBoardCfgr);
  write(kCr, read(kCr) | HSEON | PLLON);
  idle_until(now() + Rcc::kHseStartupTime + Rcc::kPllLockTime);

  const Time t0 = start(15999, CLKSOURCE);  // 2 ms at 8 MHz
  idle_until(t0 + 1 * kMs);
  write(kCfgr, kBoardCfgr | SW_PLL);
  ASSERT_EQ(mcu.rcc().system_source(), Rcc::Source::Pll);
  // 8000 counts left, now at 48 MHz: 166.667 us; then 16000 counts: 333.333 us.
  const Time first = t0 + 1 * kMs + 166667 * kNs;
  EXPECT_NEAR(static_cast<double>(mcu.systick().next_expiry()), static_cast<double>(first), 50.0);
  idle_until(first - 100);
  EXPECT_FALSE(countflag());
  idle_until(first + 100);
  EXPECT_TRUE(read(kCtrl) & COUNTFLAG);
  EXPECT_NEAR(static_cast<double>(mcu.systick().next_expiry()),
              static_cast<double>(first + 333333 * kNs), 50.0);
}

TEST_F(SysTickTest, AhbPrescalerChangeReTimesTheReferenceClock) {
  // HSI: HCLK/8 = 1 MHz, 1000 counts. Halfway, HCLK halves: 500 counts at 500 kHz.
  const Time t0 = start(999, 0);
  idle_until(t0 + 500 * kUs);
  write(kCfgr, 8u << 4);  // HPRE /2
  ASSERT_EQ(mcu.rcc().hclk_hz(), 4000000u);
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 1500 * kUs);
  idle_until(t0 + 1500 * kUs);
  EXPECT_TRUE(countflag());
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 3500 * kUs);
}

TEST_F(SysTickTest, ClockSourceChangeReTimesTheRestOfTheCount) {
  // HSI core clock: 16000 counts of 125 ns. Halfway, HCLK/8: 8000 counts of 1 us.
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 1 * kMs);
  write(kCtrl, ENABLE);
  EXPECT_EQ(read(kVal), 8000u);
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 9 * kMs);
  idle_until(t0 + 9 * kMs);
  EXPECT_TRUE(countflag());
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 25 * kMs);
}

// ---------------------------------------------------------------- the exception

TEST_F(SysTickTest, TickIntRunsTheHandlerAtEachExpiry) {
  clock_48mhz();
  const Time t0 = start(47999, CLKSOURCE | TICKINT);
  idle_until(t0 + 10 * kMs + 10 * kUs);
  ASSERT_EQ(g_tick_entries.size(), 10u);
  for (std::size_t i = 0; i < g_tick_entries.size(); ++i) {
    const Time expiry = t0 + (i + 1) * kMs;
    EXPECT_GE(g_tick_entries[i], expiry) << "tick " << i;
    EXPECT_LT(g_tick_entries[i], expiry + 1 * kUs) << "tick " << i;
  }
  EXPECT_EQ(mcu.nvic().taken(Nvic::kSysTick), 10u);
  EXPECT_EQ(mcu.systick().expiries(), 10u);
}

TEST_F(SysTickTest, WithoutTickIntTheCounterRunsButNothingIsPended) {
  const Time t0 = start(15999, CLKSOURCE);
  idle_until(t0 + 10 * kMs);
  EXPECT_TRUE(g_tick_entries.empty());
  EXPECT_FALSE(read(kIcsr) & PENDSTSET);
  EXPECT_EQ(mcu.systick().expiries(), 5u);
}

TEST_F(SysTickTest, ExpiriesWhileMaskedLeaveOnePendingException) {
  core.set_primask(true);
  const Time t0 = start(15999, CLKSOURCE | TICKINT);
  idle_until(t0 + 7 * kMs);
  EXPECT_TRUE(g_tick_entries.empty());
  EXPECT_TRUE(read(kIcsr) & PENDSTSET);
  EXPECT_EQ((read(kIcsr) >> 12) & 0x3FFu, static_cast<std::uint32_t>(Nvic::kSysTick));
  core.set_primask(false);
  EXPECT_EQ(g_tick_entries.size(), 1u);
  EXPECT_FALSE(read(kIcsr) & PENDSTSET);
}

TEST_F(SysTickTest, TickHeldOffByALongerHigherPriorityHandlerKeepsItsPhase) {
  clock_48mhz();
  mcu.write8(kShpr3 + 3, 0xF0);                       // SysTick: lowest
  mcu.write8(Nvic::kNvicBase + Nvic::IPR + 0, 0x00);  // IRQ 0: highest
  write(Nvic::kNvicBase + Nvic::ISER, 1u << 0);
  const Time t0 = start(47999, CLKSOURCE | TICKINT);
  idle_until(t0 + 200 * kUs);
  g_busy_until = t0 + 5 * kMs + 500 * kUs;

  core.write32(Nvic::kNvicBase + Nvic::ISPR, 1u << 0);
  // Five periods ended inside the handler; their one pending exception was
  // taken once, after it.
  EXPECT_EQ(mcu.systick().expiries(), 5u);
  ASSERT_EQ(g_tick_entries.size(), 1u);
  EXPECT_GE(g_tick_entries[0], g_busy_until);
  EXPECT_LT(g_tick_entries[0], g_busy_until + 2 * kUs);
  EXPECT_EQ(mcu.nvic().taken(Nvic::kSysTick), 1u);
  // The count went on meanwhile: the next expiry is on the same 1 ms grid.
  EXPECT_EQ(mcu.systick().next_expiry(), t0 + 6 * kMs);
  idle_until(t0 + 6 * kMs + 10 * kUs);
  EXPECT_EQ(g_tick_entries.size(), 2u);
}

}  // namespace
