// Software timers and delays. The timer algorithm is checked against a tick
// that the test sets by hand (the tick interrupt is not started), the
// delays against the running 1 ms tick of the virtual MCU.
#include "Board/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

using board_test::mcu;
using sim::kMs;
using sim::kUs;

// ---------------------------------------------------------------- fixture

constexpr int kTimers = 3;

struct Firing {
  int timer;
  uint32_t tick;
  void* context;
};

std::vector<Firing> firings;
std::function<void()> on_fire[kTimers];  // runs inside timer N's callback

template <int N>
void Callback(void* context) {
  firings.push_back({N, uwTick, context});
  if (on_fire[N]) {
    on_fire[N]();
  }
}

constexpr void (*kCallbacks[kTimers])(void*) = {Callback<0>, Callback<1>, Callback<2>};

TimerEvent_t timers[kTimers];

// (Re)arms timer `i` for `value` ms from the current tick.
void Arm(int i, uint32_t value) {
  TimerSetValue(&timers[i], value);
  TimerStart(&timers[i]);
}

// Timers 0, 1, 2 initialised in this order; the tick stands still unless
// the test moves it.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    firings.clear();
    for (int i = 0; i < kTimers; i++) {
      on_fire[i] = nullptr;
      TimerInit(&timers[i], kCallbacks[i]);
    }
    SetTick(1000);
  }
  static void SetTick(uint32_t tick) { uwTick = tick; }
  static void ServiceAt(uint32_t tick) {
    SetTick(tick);
    TimerService();
  }
  static std::vector<int> FiredTimers() {
    std::vector<int> ids;
    for (const Firing& f : firings) {
      ids.push_back(f.timer);
    }
    return ids;
  }
};

// ---------------------------------------------------------------- expiry

struct ExpiryCase {
  const char* name;
  uint32_t start;
  uint32_t value;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class TimerExpiry : public TimerTest, public ::testing::WithParamInterface<ExpiryCase> {};

// A timer armed with V at tick T fires once, at the first pass whose tick is
// T + V (modulo 2^32), and not before.
TEST_P(TimerExpiry, FiresOnceWhenItsDurationHasPassed) {
  const ExpiryCase& c = GetParam();
  SetTick(c.start);
  Arm(0, c.value);
  if (c.value > 0) {
    ServiceAt(c.start + c.value - 1);
    EXPECT_TRUE(firings.empty());
    EXPECT_TRUE(timers[0].IsStarted);
  }
  ServiceAt(c.start + c.value);
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_EQ(firings[0].tick, c.start + c.value);
  EXPECT_FALSE(timers[0].IsStarted);
  ServiceAt(c.start + c.value + 1);
  ServiceAt(c.start + c.value + 1000);
  EXPECT_EQ(firings.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerExpiry,
                         ::testing::Values(ExpiryCase{"TenMs", 1000, 10},
                                           ExpiryCase{"OneMs", 1000, 1},
                                           ExpiryCase{"ZeroFiresInTheSameTick", 1000, 0},
                                           ExpiryCase{"AcrossTheTickWrap", 0xFFFFFFF0u, 0x20},
                                           ExpiryCase{"EndsExactlyAtTheWrap", 0xFFFFFFF0u, 0x10},
                                           ExpiryCase{"LongestDuration", 5, 0xFFFFFFFFu}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& info) {
                           return info.param.name;
                         });

TEST_F(TimerTest, StartOnARunningTimerKeepsItsExpiry) {
  Arm(0, 10);
  SetTick(1005);
  TimerStart(&timers[0]);
  ServiceAt(1010);
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_EQ(firings[0].tick, 1010u);
}

TEST_F(TimerTest, SetValueStopsARunningTimerUntilStartedAgain) {
  Arm(0, 10);
  SetTick(1005);
  TimerSetValue(&timers[0], 20);
  EXPECT_FALSE(timers[0].IsStarted);
  ServiceAt(1010);
  ServiceAt(1100);
  EXPECT_TRUE(firings.empty());
  TimerStart(&timers[0]);  // counts from 1100
  ServiceAt(1119);
  EXPECT_TRUE(firings.empty());
  ServiceAt(1120);
  EXPECT_EQ(firings.size(), 1u);
}

TEST_F(TimerTest, StopDisarmsAndIsHarmlessOnAnIdleTimer) {
  TimerStop(&timers[1]);  // idle: nothing changes
  Arm(0, 10);
  Arm(1, 10);
  TimerStop(&timers[0]);
  ServiceAt(1010);
  EXPECT_EQ(FiredTimers(), std::vector<int>{1});
}

// ---------------------------------------------------------------- the service pass

TEST_F(TimerTest, ExpiredTimersFireInInitialisationOrderWithANullContext) {
  Arm(2, 5);
  Arm(0, 3);
  Arm(1, 0);
  ServiceAt(1005);
  EXPECT_EQ(FiredTimers(), (std::vector<int>{0, 1, 2}));
  for (const Firing& f : firings) {
    EXPECT_EQ(f.context, nullptr);
  }
}

// A timer that re-arms itself with 0 would fire on every call; the pass runs
// at most once per tick value.
TEST_F(TimerTest, ServiceRunsItsPassOncePerTick) {
  on_fire[0] = [] { Arm(0, 0); };
  Arm(0, 0);
  ServiceAt(1001);
  TimerService();
  TimerService();
  EXPECT_EQ(firings.size(), 1u);
  ServiceAt(1002);
  EXPECT_EQ(firings.size(), 2u);
}

// A periodic timer: the callback re-arms its own timer, each period counting
// from the tick at which it fired.
TEST_F(TimerTest, CallbackCanReArmItsOwnTimer) {
  on_fire[1] = [] { Arm(1, 10); };
  Arm(1, 10);
  for (uint32_t tick = 1001; tick <= 1035; tick++) {
    ServiceAt(tick);
  }
  ASSERT_EQ(firings.size(), 3u);
  EXPECT_EQ(firings[0].tick, 1010u);
  EXPECT_EQ(firings[1].tick, 1020u);
  EXPECT_EQ(firings[2].tick, 1030u);
}

// What a callback does to other timers takes effect within the same pass
// for timers later in the list, and at the next pass for earlier ones.
struct CallbackEffectCase {
  const char* name;
  int acting;                   // timer whose callback acts
  std::function<void()> act;    // inside its callback
  std::vector<int> armed;       // armed with 0 before the first pass
  std::vector<int> first_pass;  // timers fired in the first pass, in order
  std::vector<int> next_pass;   // ... and in the next
};

void PrintTo(const CallbackEffectCase& c, std::ostream* os) { *os << c.name; }

class TimerCallbackEffects : public TimerTest,
                             public ::testing::WithParamInterface<CallbackEffectCase> {};

TEST_P(TimerCallbackEffects, TakeEffectInListOrder) {
  const CallbackEffectCase& c = GetParam();
  on_fire[c.acting] = c.act;
  for (int i : c.armed) {
    Arm(i, 0);
  }
  ServiceAt(1001);
  EXPECT_EQ(FiredTimers(), c.first_pass);
  firings.clear();
  on_fire[c.acting] = nullptr;
  ServiceAt(1002);
  EXPECT_EQ(FiredTimers(), c.next_pass);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerCallbackEffects,
    ::testing::Values(
        CallbackEffectCase{"StopALaterTimer", 0, [] { TimerStop(&timers[2]); }, {0, 2}, {0}, {}},
        CallbackEffectCase{"ArmALaterTimerWithZero", 0, [] { Arm(2, 0); }, {0}, {0, 2}, {}},
        CallbackEffectCase{"ArmAnEarlierTimerWithZero", 2, [] { Arm(0, 0); }, {2}, {2}, {0}},
        CallbackEffectCase{
            "SetValueOnALaterTimer", 1, [] { TimerSetValue(&timers[2], 0); }, {1, 2}, {1}, {}}),
    [](const ::testing::TestParamInfo<CallbackEffectCase>& info) { return info.param.name; });

// Until a timer exists the pass does not even record the tick: a timer
// initialised and armed with 0 in that same tick still fires in it.
TEST(TimerServiceEmpty, ReturnsWithoutRecordingTheTick) {
  uwTick = 500;
  TimerService();
  TimerInit(&timers[0], Callback<0>);
  TimerSetValue(&timers[0], 0);
  TimerStart(&timers[0]);
  TimerService();
  EXPECT_EQ(firings.size(), 1u);
}

// ---------------------------------------------------------------- initialisation

TEST_F(TimerTest, NullArgumentsAreIgnored) {
  TimerInit(nullptr, Callback<0>);
  TimerSetValue(nullptr, 5);
  TimerStart(nullptr);
  TimerStop(nullptr);

  // A record offered without a callback is left untouched and out of the
  // list: armed by hand, the service never visits it.
  TimerEvent_t loose = {};
  loose.ReloadValue = 7;
  TimerInit(&loose, nullptr);
  EXPECT_EQ(loose.ReloadValue, 7u);
  EXPECT_EQ(loose.Callback, nullptr);
  TimerStart(&loose);
  Arm(0, 0);
  ServiceAt(1100);
  EXPECT_TRUE(loose.IsStarted);
  EXPECT_EQ(FiredTimers(), std::vector<int>{0});
}

TEST_F(TimerTest, InitialisationResetsTheRecord) {
  static TimerEvent_t fresh;  // stays linked for good
  fresh.Timestamp = 1234;
  fresh.ReloadValue = 99;
  fresh.IsStarted = true;
  fresh.IsNext2Expire = true;
  fresh.Context = &fresh;
  fresh.Next = &fresh;
  TimerInit(&fresh, Callback<1>);
  EXPECT_EQ(fresh.Timestamp, 1234u);
  EXPECT_EQ(fresh.ReloadValue, 0u);
  EXPECT_FALSE(fresh.IsStarted);
  EXPECT_FALSE(fresh.IsNext2Expire);
  EXPECT_EQ(fresh.Callback, Callback<1>);
  EXPECT_EQ(fresh.Context, nullptr);
  EXPECT_EQ(fresh.Next, nullptr);
  EXPECT_EQ(timers[2].Next, &fresh);  // appended at the tail
}

// Initialising a timer that is already in the list resets it but keeps the
// list whole: no timer is cut off and none is visited twice.
TEST_F(TimerTest, ReinitialisingALinkedTimerKeepsTheList) {
  Arm(1, 50);
  TimerInit(&timers[1], Callback<1>);
  EXPECT_FALSE(timers[1].IsStarted);
  EXPECT_EQ(timers[1].ReloadValue, 0u);
  EXPECT_EQ(timers[1].Next, &timers[2]);
  for (int i = 0; i < kTimers; i++) {
    Arm(i, 0);
  }
  ServiceAt(1001);
  EXPECT_EQ(FiredTimers(), (std::vector<int>{0, 1, 2}));
}

// ---------------------------------------------------------------- time stamps

TEST_F(TimerTest, ElapsedTimeIsRightAcrossTheTickWrap) {
  SetTick(0xFFFFFFFEu);
  const TimerTime_t past = TimerGetCurrentTime();
  EXPECT_EQ(past, 0xFFFFFFFEu);
  SetTick(3);
  EXPECT_EQ(TimerGetElapsedTime(past), 5u);
  EXPECT_EQ(TimerGetElapsedTime(3), 0u);
}

// ---------------------------------------------------------------- delays

// Waits on the running tick: DelayMs(n) returns once the tick has advanced
// n times, that is after n - 1 to n ms depending on where in its millisecond
// it started.
struct DelayCase {
  const char* name;
  uint32_t ms;
  sim::Time before_tick;  // start this long before a tick (0: right after one)
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class TimerDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(TimerDelay, WaitsForTheTickToAdvance) {
  const DelayCase& c = GetParam();
  HAL_Init();
  SystemClock_Config();
  sim::native_board().advance(2 * kMs);
  // Align to a tick.
  const uint32_t aligned = HAL_GetTick();
  while (HAL_GetTick() == aligned) {
  }
  if (c.before_tick > 0) {
    sim::native_board().advance(mcu().systick().next_expiry() - sim::native_board().now() - c.before_tick);
  }
  // The tick is read from its variable: a read through HAL_GetTick right
  // before the delay's own would be a wait point of the test's making.
  const sim::Time start = sim::native_board().now();
  const uint32_t tick0 = uwTick;
  DelayMs(c.ms);
  const sim::Time elapsed = sim::native_board().now() - start;
  EXPECT_GE(uwTick - tick0, c.ms);
  EXPECT_LE(elapsed, c.ms * kMs + 20 * kUs);
  if (c.ms > 0) {
    EXPECT_GE(elapsed, (c.ms - 1) * kMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerDelay,
    ::testing::Values(DelayCase{"ZeroReturnsAtOnce", 0, 0}, DelayCase{"OneAfterATick", 1, 0},
                      DelayCase{"OneJustBeforeATick", 1, 5 * kUs}, DelayCase{"SixAfterATick", 6, 0},
                      DelayCase{"SixJustBeforeATick", 6, 5 * kUs}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

TEST(TimerDelayWrap, WaitsItsFullDurationAcrossTheTickWrap) {
  HAL_Init();
  SystemClock_Config();
  uwTick = 0xFFFFFFFDu;
  const sim::Time start = sim::native_board().now();
  DelayMs(5);
  const sim::Time elapsed = sim::native_board().now() - start;
  EXPECT_GE(elapsed, 4 * kMs);
  EXPECT_LE(elapsed, 5 * kMs + 20 * kUs);
  const uint32_t ticks = HAL_GetTick() - 0xFFFFFFFDu;
  EXPECT_GE(ticks, 5u);
  EXPECT_LE(ticks, 6u);
}

}  // namespace
