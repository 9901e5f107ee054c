// The platform layer on the native core: the tick and how reading it lets
// idle time pass, interrupt priorities and pre-emption, EXTI latching,
// PRIMASK, halting, coroutine runs, and the idle skip that must never move
// what the firmware sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim_test_util.h"
#include "tests/support/probes.h"

namespace {

using sim::kMs;
using sim::kNever;
using sim::kNs;
using sim::kSec;
using sim::kUs;
using sim::NativeCore;
using sim::Port;
using sim::Time;
using simtest::mcu;
using simtest::now;

constexpr Time kAccess = NativeCore::kBusAccessCost;
constexpr Time kWait = NativeCore::kWaitCost;
constexpr Time kEntry = NativeCore::kExceptionEntryCost;

constexpr int exception_of(IRQn_Type irqn) { return static_cast<int>(irqn) + 16; }

struct IrqRecord {
  std::uint16_t pin;
  Time entry;  // exception entry: the first instruction of the handler
  Time exit;   // end of the callback
  std::uint32_t tick;
  std::size_t depth;  // handlers active, this one included
};

std::vector<IrqRecord> g_irqs;
Time g_entry[2] = {kNever, kNever};                // per DIO line, set by its handler
std::function<void(std::uint16_t)> g_in_callback;  // work done inside the EXTI callback
std::function<void()> g_in_tick;                   // work done inside the SysTick handler
std::function<void()> g_in_pendsv;                 // work done inside the PendSV handler

// Raises DIO line `line` (PF0..PF5) at virtual time `at`, as the chip would.
void raise_dio_at(int line, Time at) {
  simtest::stimuli().at(at, [line] { mcu().force_pin(Port::F, line, true); });
}

// The main loop waiting for something: polls the tick until `done` or `limit`.
void poll_until(const std::function<bool()>& done, Time limit) {
  while (!done() && now() < limit) HAL_GetTick();
}

sim::Exti& exti() { return mcu().exti(); }
sim::Nvic& nvic() { return mcu().nvic(); }
sim::SysTick& systick() { return mcu().systick(); }

void clear_exti(std::uint32_t lines) {
  simtest::write_register(sim::Exti::kBase + sim::Exti::PR, lines);
}

}  // namespace

extern "C" void EXTI0_IRQHandler(void) {
  g_entry[0] = now();
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
}

extern "C" void EXTI1_IRQHandler(void) {
  g_entry[1] = now();
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1);
}

extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  const std::size_t index = g_irqs.size();
  const Time entry = GPIO_Pin == GPIO_PIN_0 ? g_entry[0] : g_entry[1];
  g_irqs.push_back(IrqRecord{GPIO_Pin, entry, kNever, uwTick, nvic().active_stack().size()});
  if (g_in_callback) g_in_callback(GPIO_Pin);
  g_irqs[index].exit = now();
}

extern "C" void SysTick_Handler(void) {
  HAL_IncTick();
  if (g_in_tick) g_in_tick();
}

extern "C" void PendSV_Handler(void) {
  if (g_in_pendsv) g_in_pendsv();
}

// ---------------------------------------------------------------- tick

TEST(Tick, LastsTwoMillisecondsUntilTheClockTreeIsConfigured) {
  simtest::init_core();
  EXPECT_EQ(SystemCoreClock, 16000000u);
  // LOAD of 16000 - 1 counted on the 8 MHz HSI: 2 ms.
  EXPECT_EQ(systick().period(), 2 * kMs);
  EXPECT_EQ(nvic().group_priority_irqn(SysTick_IRQn), 15);
  EXPECT_EQ(uwTickPrio, 15u);
  EXPECT_EQ(nvic().priority_grouping(), NVIC_PRIORITYGROUP_4);
  EXPECT_TRUE(mcu().flash().prefetch());
  sim::native_board().advance(10 * kMs);
  EXPECT_EQ(uwTick, 5u);

  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  ASSERT_EQ(simtest::configure_clocks(), HAL_OK);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(systick().period(), 1 * kMs);
  EXPECT_EQ(nvic().group_priority_irqn(SysTick_IRQn), 15);  // priority kept
  const std::uint32_t before = uwTick;
  sim::native_board().advance(10 * kMs);
  EXPECT_EQ(uwTick - before, 10u);
}

TEST(Tick, CountsMillisecondsWhileIdle) {
  simtest::bring_up();
  const std::uint32_t before = uwTick;
  sim::native_board().advance(1000 * kMs);
  EXPECT_EQ(uwTick - before, 1000u);
  EXPECT_EQ(nvic().taken(sim::Nvic::kSysTick), systick().expiries());
}

TEST(Tick, ALoopOfNothingButTickReadsSkipsToTheNextTick) {
  simtest::bring_up();
  simtest::wait_for_next_tick();
  (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0);  // whatever came before was no wait
  const Time next = systick().next_expiry();
  // A time stamp and one comparison (the timer service reads the tick
  // twice in a row): one wait each, the same value.
  const Time t0 = now();
  const std::uint32_t tick = HAL_GetTick();
  EXPECT_EQ(now() - t0, kWait);
  EXPECT_EQ(HAL_GetTick(), tick);
  EXPECT_EQ(now() - t0, 2 * kWait);
  // More reads and nothing else: the core is polling the tick, time goes
  // straight to the expiry and the value changes right after its interrupt.
  while (HAL_GetTick() == tick) {
  }
  EXPECT_EQ(now(), next + kEntry);
  EXPECT_EQ(uwTick, tick + 1);
}

TEST(Tick, AReadRightAfterTheTickInterruptIsOneWait) {
  // The timer service's idle pass: a read that sees a new tick (just after
  // its interrupt), then a second read of it.
  simtest::bring_up();
  const std::uint32_t tick = simtest::wait_for_next_tick();
  const Time t0 = now();
  EXPECT_EQ(HAL_GetTick(), tick);
  EXPECT_EQ(now() - t0, kWait);
}

TEST(Tick, ALoopThatAlsoReadsARegisterNeverSkips) {
  simtest::bring_up();
  simtest::wait_for_next_tick();
  // A walk over several lines and pins (the SPI access masks the DIO lines
  // this way): bus accesses and nothing else.
  Time t0 = now();
  std::uint32_t enabled = 0;
  for (int irq = EXTI0_IRQn; irq <= EXTI4_IRQn; ++irq) {
    enabled += NVIC_GetEnableIRQ(static_cast<IRQn_Type>(irq));
  }
  for (std::uint16_t pin = GPIO_PIN_0; pin <= GPIO_PIN_5;
       pin = static_cast<std::uint16_t>(pin << 1)) {
    enabled += HAL_GPIO_ReadPin(GPIOF, pin);
  }
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(now() - t0, 11 * kAccess);

  // Waiting for the tick with a pin read in each turn: every turn costs a
  // bus access and a wait, all the way to the expiry.
  const Time next = systick().next_expiry();
  const std::uint32_t tick = HAL_GetTick();
  t0 = now();
  std::uint64_t turns = 0;
  do {
    ++turns;
    (void)HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_0);
  } while (HAL_GetTick() == tick);
  EXPECT_EQ(now() - t0, turns * (kAccess + kWait) + kEntry);
  EXPECT_GT(next, t0 + (turns - 1) * (kAccess + kWait));
  EXPECT_LE(next, t0 + turns * (kAccess + kWait));
}

TEST(Tick, ReadsInAMaskedSectionAreOneWaitEachAndNeverSkip) {
  // The timer walk takes each timer's expiry inside a masked section:
  // PRIMASK saved, interrupts off, the tick read, PRIMASK restored.
  simtest::bring_up();
  const std::uint32_t tick = simtest::wait_for_next_tick();
  const Time t0 = now();
  constexpr int kTimers = 1000;  // 42 us of such reads: far from the next tick
  for (int timer = 0; timer < kTimers; ++timer) {
    const std::uint32_t primask = __get_PRIMASK();
    __disable_irq();
    EXPECT_EQ(HAL_GetTick(), tick);
    __set_PRIMASK(primask);
  }
  EXPECT_EQ(now() - t0, kTimers * kWait);
  EXPECT_EQ(__get_PRIMASK(), 0u);
}

// ---------------------------------------------------------------- pre-emption

TEST(Preemption, DioInterruptPreemptsTheMainLoopWhenTheEdgeArrives) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  simtest::wait_for_next_tick();
  const Time edge = now() + 3 * kMs + 123 * kUs;
  raise_dio_at(0, edge);
  poll_until([] { return !g_irqs.empty(); }, edge + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  EXPECT_EQ(g_irqs[0].pin, GPIO_PIN_0);
  // The polling main loop skipped to the edge and was pre-empted there.
  EXPECT_EQ(g_irqs[0].entry, edge + kEntry);
  EXPECT_FALSE(exti().pending(0));
  EXPECT_FALSE(nvic().pending_irqn(EXTI0_IRQn));
}

TEST(Preemption, TickStandsStillInAPriorityZeroHandlerAndOverdueTicksCollapse) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  std::uint32_t tick_at_exit = 0;
  g_in_callback = [&](std::uint16_t) {
    simtest::busy_for(5 * kMs + 300 * kUs);
    tick_at_exit = uwTick;
  };
  simtest::wait_for_next_tick();
  const Time phase = systick().next_expiry();
  const std::uint64_t expiries = systick().expiries();
  const std::uint64_t taken = nvic().taken(sim::Nvic::kSysTick);
  raise_dio_at(0, now() + 200 * kUs);
  poll_until([] { return !g_irqs.empty(); }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  EXPECT_EQ(tick_at_exit, g_irqs[0].tick);
  // Five periods ended during the handler, one tick interrupt followed it.
  EXPECT_EQ(systick().expiries() - expiries, 5u);
  EXPECT_EQ(nvic().taken(sim::Nvic::kSysTick) - taken, 1u);
  EXPECT_EQ(HAL_GetTick(), g_irqs[0].tick + 1);
  // The tick keeps its phase: the next one comes at the next period boundary.
  const Time next = systick().next_expiry();
  EXPECT_LE(next - now(), 1 * kMs);
  EXPECT_EQ((next - phase) % systick().period(), 0u);
  sim::native_board().advance(next - now());
  EXPECT_EQ(HAL_GetTick(), g_irqs[0].tick + 2);
}

TEST(Preemption, LinesOfEqualPriorityDoNotNest) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [](std::uint16_t pin) {
    if (pin == GPIO_PIN_0) {
      mcu().force_pin(Port::F, 1, true);
      simtest::busy_for(100 * kUs);
    }
  };
  raise_dio_at(0, now() + 1 * kMs);
  poll_until([] { return g_irqs.size() >= 2; }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[0].pin, GPIO_PIN_0);
  EXPECT_EQ(g_irqs[1].pin, GPIO_PIN_1);
  EXPECT_GE(g_irqs[1].entry, g_irqs[0].exit);  // tail-chained, not nested
  EXPECT_EQ(g_irqs[1].depth, 1u);
}

TEST(Preemption, HigherPriorityNestsInsideLowerPriority) {
  simtest::bring_up();
  HAL_NVIC_SetPriority(EXTI1_IRQn, 1, 0);
  HAL_NVIC_EnableIRQ(EXTI1_IRQn);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  g_in_callback = [](std::uint16_t pin) {
    if (pin == GPIO_PIN_1) {
      mcu().force_pin(Port::F, 0, true);
      simtest::busy_for(100 * kUs);
    }
  };
  raise_dio_at(1, now() + 1 * kMs);
  poll_until([] { return g_irqs.size() >= 2; }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[0].pin, GPIO_PIN_1);
  EXPECT_EQ(g_irqs[1].pin, GPIO_PIN_0);
  EXPECT_EQ(g_irqs[1].depth, 2u);
  EXPECT_LT(g_irqs[1].exit, g_irqs[0].exit);
}

TEST(Preemption, DioInterruptPreemptsTheTickHandler) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  bool once = false;
  std::vector<int> stack_in_dio;
  g_in_tick = [&] {
    if (once) return;
    once = true;
    mcu().force_pin(Port::F, 0, true);
    (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0);  // the next bus access takes it
  };
  g_in_callback = [&](std::uint16_t) { stack_in_dio = nvic().active_stack(); };
  sim::native_board().advance(3 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  const std::vector<int> expected{sim::Nvic::kSysTick, exception_of(EXTI0_IRQn)};
  EXPECT_EQ(stack_in_dio, expected);
}

TEST(Preemption, WhatTheTickHandlerPendsWithoutBeatingItFollowsItsReturn) {
  simtest::bring_up();
  HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);  // the tick's own priority: it cannot nest
  constexpr std::uint32_t PENDSVSET = 1u << 28;
  bool once = false;
  Time pended = kNever;
  bool pending_in_tick = false;
  Time pendsv_entry = kNever;
  std::vector<int> stack_in_pendsv;
  g_in_tick = [&] {
    if (once) return;
    once = true;
    simtest::write_register(sim::Nvic::kScbBase + sim::Nvic::ICSR, PENDSVSET);
    pended = now();
    pending_in_tick = nvic().pending_irqn(PendSV_IRQn);
  };
  g_in_pendsv = [&] {
    pendsv_entry = now();
    stack_in_pendsv = nvic().active_stack();
  };
  const std::uint64_t ticks = nvic().taken(sim::Nvic::kSysTick);
  const std::uint32_t tick = uwTick;
  sim::native_board().advance(3 * kMs);
  g_in_tick = nullptr;
  g_in_pendsv = nullptr;
  EXPECT_TRUE(pending_in_tick);  // held back while the tick's handler runs
  // Tail-chained: entered as the tick's handler returned, alone on the stack.
  EXPECT_EQ(pendsv_entry, pended + kEntry);
  EXPECT_EQ(stack_in_pendsv, std::vector<int>{sim::Nvic::kPendSv});
  EXPECT_EQ(nvic().taken(sim::Nvic::kPendSv), 1u);
  EXPECT_EQ(nvic().taken(sim::Nvic::kSysTick) - ticks, uwTick - tick);
  EXPECT_EQ(uwTick - tick, 3u);
  EXPECT_EQ(nvic().active_depth(), 0);
  EXPECT_FALSE(nvic().pending_irqn(PendSV_IRQn));
  EXPECT_FALSE(nvic().active_irqn(SysTick_IRQn));
}

TEST(Preemption, GroupingWithoutPreemptionBitsKeepsHandlersFromNesting) {
  simtest::bring_up();
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_0);  // sub-priorities only
  HAL_NVIC_SetPriority(EXTI1_IRQn, 0, 5);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  HAL_NVIC_EnableIRQ(EXTI1_IRQn);
  EXPECT_EQ(nvic().priority_byte(exception_of(EXTI1_IRQn)), 0x50);
  g_in_callback = [](std::uint16_t pin) {
    if (pin == GPIO_PIN_1) {
      mcu().force_pin(Port::F, 0, true);
      simtest::busy_for(100 * kUs);
    }
  };
  raise_dio_at(1, now() + 1 * kMs);
  poll_until([] { return g_irqs.size() >= 2; }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[1].pin, GPIO_PIN_0);
  EXPECT_EQ(g_irqs[1].depth, 1u);
  EXPECT_GE(g_irqs[1].entry, g_irqs[0].exit);
}

// ---------------------------------------------------------------- EXTI
// The EXTI lines themselves (edges, routing, masks, pending bits, the
// requests to the NVIC) are tested on their registers in gpio_exti_test.cpp;
// here, what the HAL's handler and the core make of them.

TEST(Exti, EdgeDuringTheHandlerIsLatchedAnewAndServedAfterIt) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [](std::uint16_t) {
    if (g_irqs.size() == 1) {
      mcu().force_pin(Port::F, 0, false);
      (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0);
      mcu().force_pin(Port::F, 0, true);
      (void)HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0);
    }
  };
  raise_dio_at(0, now() + 1 * kMs);
  sim::native_board().advance(5 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[1].depth, 1u);
  EXPECT_GE(g_irqs[1].entry, g_irqs[0].exit);
}

TEST(Exti, ClearingThePendingLineAlsoDropsTheEdgeOfADisabledLine) {
  // The NVIC keeps the request it latched, but the HAL handler only calls
  // the hook when the line's pending bit is set.
  simtest::bring_up();
  mcu().force_pin(Port::F, 0, true);
  clear_exti(1u << 0);
  simtest::enable_dio_interrupts();
  EXPECT_EQ(nvic().taken(exception_of(EXTI0_IRQn)), 1u);
  EXPECT_TRUE(g_irqs.empty());
}

// ---------------------------------------------------------------- PRIMASK

TEST(Primask, MasksInterruptsUntilCleared) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  __disable_irq();
  EXPECT_EQ(__get_PRIMASK(), 1u);
  EXPECT_TRUE(simtest::core().primask());
  const std::uint32_t tick = uwTick;
  mcu().force_pin(Port::F, 0, true);
  simtest::busy_for(3 * kMs);
  EXPECT_TRUE(g_irqs.empty());
  EXPECT_EQ(uwTick, tick);
  const std::uint64_t ticks_taken = nvic().taken(sim::Nvic::kSysTick);
  __enable_irq();
  ASSERT_EQ(g_irqs.size(), 1u);  // the DIO first (priority 0), then one tick
  EXPECT_EQ(g_irqs[0].tick, tick);
  EXPECT_EQ(uwTick, tick + 1);
  EXPECT_EQ(nvic().taken(sim::Nvic::kSysTick) - ticks_taken, 1u);
  EXPECT_EQ(__get_PRIMASK(), 0u);
}

// ---------------------------------------------------------------- halting

struct HaltCase {
  const char* name;
  std::function<void()> firmware;
  sim::CoreState expected;
  int exception;      // where a halted core stopped (0: thread mode)
  const char* place;  // the handler the stop record names ("" when it did not stop)
};

void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class Halting : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halting, StopsTheRunWhereTheCoreCannotGoOn) {
  const HaltCase& c = GetParam();
  sim::native_board().start(c.firmware);
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), c.expected);
  EXPECT_EQ(sim::native_board().halted(), c.expected == sim::CoreState::Stopped);
  if (c.expected == sim::CoreState::Stopped) {
    EXPECT_EQ(sim::native_board().core().halt_exception(), c.exception);
  }
  EXPECT_GE(now(), 1 * kSec);  // the board itself runs on
  const sim::CoreStop stop = sim::native_board().stop();
  EXPECT_EQ(stop.state, c.expected);
  EXPECT_EQ(stop.place, c.place);
  EXPECT_FALSE(stop.pc) << "the native core has no program counter";
  EXPECT_TRUE(stop.fault.empty());
  if (c.expected == sim::CoreState::Stopped) {
    EXPECT_GT(stop.time, 0u);
    EXPECT_LT(stop.time, 1 * kSec);
  }
  EXPECT_EQ(sim::native_board().run_until(2 * kSec), c.expected);
  EXPECT_GE(now(), 2 * kSec);
  EXPECT_EQ(sim::native_board().stop().time, stop.time) << "the stop stays where it was";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Halting,
    ::testing::Values(HaltCase{"ErrorHandler",
                               [] {
                                 simtest::bring_up();
                                 __disable_irq();
                                 while (true) __NOP();
                               },
                               sim::CoreState::Stopped, 0, "Error_Handler"},
                      HaltCase{"HardFault",
                               [] {
                                 simtest::bring_up();
                                 nvic().set_pending(sim::Nvic::kHardFault);
                                 while (true) HAL_GetTick();
                               },
                               sim::CoreState::Stopped, sim::Nvic::kHardFault, "HardFault_Handler"},
                      HaltCase{"UnhandledInterrupt",
                               [] {
                                 simtest::bring_up();
                                 HAL_NVIC_EnableIRQ(TIM2_IRQn);
                                 simtest::write_register(sim::Nvic::kNvicBase + sim::Nvic::ISPR,
                                                         1u << TIM2_IRQn);
                                 while (true) HAL_GetTick();
                               },
                               sim::CoreState::Stopped, exception_of(TIM2_IRQn), "Default_Handler"},
                      HaltCase{"SvcReturns",
                               [] {
                                 simtest::bring_up();
                                 nvic().set_pending(sim::Nvic::kSvCall);
                                 nvic().set_pending(sim::Nvic::kPendSv);
                                 HAL_GetTick();
                               },
                               sim::CoreState::Returned, 0, ""},
                      HaltCase{"CountedNopDelayWithInterruptsOff",
                               [] {
                                 simtest::bring_up();
                                 __disable_irq();
                                 for (int i = 0; i < 500; ++i) __NOP();
                                 __enable_irq();
                               },
                               sim::CoreState::Returned, 0, ""}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return info.param.name; });

TEST(Halting, WaitWithoutATickHangsAsOnTheSiliconButTheRunStops) {
  // No HAL_Init: the tick never runs, so the crystal's time-out never comes.
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::native_board().configure(options);
  static bool returned = false;
  sim::native_board().start([] {
    simtest::configure_oscillator();
    returned = true;
  });
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), sim::CoreState::Running);
  EXPECT_FALSE(returned);
  EXPECT_FALSE(sim::native_board().halted());
  EXPECT_GE(now(), 1 * kSec);
  EXPECT_LT(now(), 1 * kSec + 1 * kMs);
}

TEST(Halting, ErrorHandlerHaltsWithinAFewMilliseconds) {
  sim::native_board().start([] {
    simtest::bring_up();
    __disable_irq();
    while (true) __NOP();
  });
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), sim::CoreState::Stopped);
  EXPECT_NE(sim::native_board().halt_reason().find("interrupts disabled"), std::string::npos);
  // The time of the halt is visible in the tick: it stopped right after bring-up.
  EXPECT_LT(uwTick, 20u);
}

// The firmware's own state lives in the PC process: the native core cannot
// start it again from the vector table, so a system reset request halts it
// there, named as such, with the hardware left for inspection.
TEST(Halting, SystemResetRequestHaltsTheNativeCore) {
  static bool went_on = false;
  sim::native_board().start([] {
    simtest::bring_up();
    NativeCore::current()->write32(0xE000ED0Cu, 0x05FA0004u);  // AIRCR: key, SYSRESETREQ
    went_on = true;
  });
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), sim::CoreState::Stopped);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(sim::native_board().core().stop().place, "SYSRESETREQ");
  EXPECT_EQ(sim::native_board().halt_reason(), "system reset requested");
  EXPECT_FALSE(mcu().reset_requested());
  EXPECT_TRUE(mcu().warnings().empty()) << mcu().warnings().front();
}

// ---------------------------------------------------------------- coroutine runs

TEST(CoroutineRun, StopsAtTheFirstWaitPointAtOrAfterTheTimeAndResumes) {
  static std::uint64_t passes = 0;
  sim::native_board().start([] {
    simtest::bring_up();
    while (true) {
      HAL_GetTick();
      ++passes;
    }
  });
  EXPECT_EQ(passes, 0u);  // nothing runs before run_until
  ASSERT_EQ(sim::native_board().run_until(10 * kMs), sim::CoreState::Running);
  EXPECT_GE(now(), 10 * kMs);
  EXPECT_LT(now(), 10 * kMs + kWait);
  const std::uint32_t tick = uwTick;
  const std::uint64_t passes_then = passes;
  ASSERT_EQ(sim::native_board().run_until(30 * kMs), sim::CoreState::Running);
  EXPECT_GT(passes, passes_then);
  EXPECT_EQ(uwTick - tick, 20u);
}

TEST(CoroutineRun, ReportsAReturningMain) {
  sim::native_board().start([] {
    simtest::bring_up();
    HAL_Init();
  });
  EXPECT_EQ(sim::native_board().run_until(1 * kSec), sim::CoreState::Returned);
  EXPECT_FALSE(sim::native_board().halted());
  EXPECT_EQ(sim::native_board().run_until(2 * kSec), sim::CoreState::Returned);
}

TEST(CoroutineRun, CanStopInsideAnInterruptHandler) {
  static bool handler_done = false;
  g_in_callback = [](std::uint16_t) {
    simtest::busy_for(2 * kMs);
    handler_done = true;
  };
  sim::native_board().start([] {
    simtest::bring_up();
    simtest::enable_dio_interrupts();
    while (true) HAL_GetTick();
  });
  ASSERT_EQ(sim::native_board().run_until(50 * kMs), sim::CoreState::Running);
  raise_dio_at(0, 60 * kMs);
  ASSERT_EQ(sim::native_board().run_until(61 * kMs), sim::CoreState::Running);
  EXPECT_EQ(g_irqs.size(), 1u);
  EXPECT_FALSE(handler_done);
  EXPECT_EQ(nvic().active_stack(), std::vector<int>{exception_of(EXTI0_IRQn)});
  ASSERT_EQ(sim::native_board().run_until(70 * kMs), sim::CoreState::Running);
  EXPECT_TRUE(handler_done);
  EXPECT_TRUE(nvic().active_stack().empty());
}

// ---------------------------------------------------------------- idle skip

// The same scenario with a main loop that only polls the tick (time skips)
// and with one that also writes a pin each pass (time goes at the cost of a
// bus access and a wait per pass): every event is seen when it happens,
// within one pass.
class IdleSkip : public ::testing::TestWithParam<bool> {};

TEST_P(IdleSkip, DoesNotMoveWhatTheMainLoopSees) {
  const bool poll_only = GetParam();
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  simtest::wait_for_next_tick();
  const Time start = now();
  const std::vector<Time> edges{start + 1500 * kUs, start + 7 * kMs + 333 * kUs,
                                start + 12 * kMs + 1 * kUs};
  for (const Time at : edges) {
    sim::native_board().hardware().stimuli().at(at, [] { mcu().force_pin(Port::F, 0, true); });
    sim::native_board().hardware().stimuli().at(at + 50 * kUs, [] { mcu().force_pin(Port::F, 0, false); });
  }
  std::vector<std::pair<std::uint32_t, Time>> tick_seen;
  std::uint32_t last = HAL_GetTick();
  const std::uint64_t expiries_before = systick().expiries();
  while (now() < start + 15 * kMs) {
    const std::uint32_t tick = HAL_GetTick();
    if (tick != last) {
      tick_seen.emplace_back(tick, now());
      last = tick;
    }
    if (!poll_only) HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_RESET);
  }
  const Time pass = poll_only ? 0 : kAccess;  // how late a pass may notice
  ASSERT_EQ(g_irqs.size(), edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_GE(g_irqs[i].entry, edges[i] + kEntry) << "edge " << i;
    EXPECT_LE(g_irqs[i].entry, edges[i] + kEntry + pass) << "edge " << i;
  }
  ASSERT_EQ(tick_seen.size(), systick().expiries() - expiries_before);
  for (const auto& [tick, when] : tick_seen) {
    // A new tick value is seen right after the tick interrupt of its period.
    const Time expiry = systick().next_expiry() - (uwTick - tick + 1) * systick().period();
    EXPECT_GE(when, expiry + kEntry) << "tick " << tick;
    EXPECT_LE(when, expiry + kEntry + 2 * pass) << "tick " << tick;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, IdleSkip, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PollingOnly" : "WritingEachPass";
                         });

// A polling turn of the platform layer reads its flag, reads the tick for
// its time-out, then waits. When the flag comes after the flag read but
// before the wait (the SPI byte ends during the tick read, or during an
// interrupt taken there), the loop must see it on its next turn, as on the
// silicon, and not skip on to the next tick.
struct LateFlagCase {
  const char* name;
  bool interrupt;  // false: an event that changes nothing ends the skip just before the byte's end
};

void PrintTo(const LateFlagCase& c, std::ostream* os) { *os << c.name; }

class IdleSkipFlag : public ::testing::TestWithParam<LateFlagCase> {};

TEST_P(IdleSkipFlag, AFlagSetDuringAPollingTurnIsSeenOnTheNextTurn) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  simtest::FakeDevice device;
  mcu().attach_spi_device(&device, Port::A, 4);
  const Time byte = mcu().spi1().byte_time();
  if (GetParam().interrupt) {
    // DIO0 rises during the tick read after the first flag read; its
    // handler works past the byte's end.
    device.on_byte = [] {
      sim::native_board().hardware().stimuli().at(now() + kAccess + kWait / 2,
                                  [] { mcu().force_pin(Port::F, 0, true); });
    };
    g_in_callback = [byte](std::uint16_t) { simtest::busy_for(2 * byte); };
  } else {
    device.on_byte = [byte] { sim::native_board().hardware().stimuli().at(now() + byte - 60 * kNs, [] {}); };
  }
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
  simtest::wait_for_next_tick();
  std::uint8_t tx = 0x42;
  std::uint8_t rx = 0;
  ASSERT_EQ(HAL_SPI_TransmitReceive(&simtest::spi1, &tx, &rx, 1, 100), HAL_OK);
  const Time done = now();
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
  EXPECT_EQ(rx, 0xBD);
  ASSERT_EQ(device.times.size(), 1u);
  Time flag = device.times[0] + byte;  // RXNE
  ASSERT_EQ(g_irqs.size(), GetParam().interrupt ? 1u : 0u);
  if (GetParam().interrupt) {
    EXPECT_LT(g_irqs[0].entry, flag);
    flag = std::max(flag, g_irqs[0].exit);
  }
  // A few bus accesses and waits after the flag at most.
  EXPECT_LE(done - flag, 12 * kAccess)
      << "the exchange returned " << (done - flag) << " ns after its flag";
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleSkipFlag,
                         ::testing::Values(LateFlagCase{"EventJustBeforeTheFlag", false},
                                           LateFlagCase{"InterruptDuringTheTurn", true}),
                         [](const ::testing::TestParamInfo<LateFlagCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- the same run, cut differently

namespace {

// A board of its own for one run of the fake firmware: the MCU model with a
// device on SPI1 (chip select PA4 pulled up) and a core that runs the
// firmware's vector table, made the platform layer's core.
struct Rig {
  Rig() {
    const sim::NativeFirmware* firmware = sim::native_firmware();
    core.set_vectors(firmware->vectors, firmware->count, firmware->default_handler);
    NativeCore::set_current(&core);
    simtest::set_rig_stimuli(&stimuli);
    mcu.drive_pin(Port::A, 4, true, true);
    mcu.attach_spi_device(&device, Port::A, 4);
  }
  ~Rig() {
    simtest::set_rig_stimuli(nullptr);
    NativeCore::set_current(nullptr);
  }

  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  NativeCore core{mcu};
  sim::EventSet stimuli{sched};
  simtest::FakeDevice device;
  probes::Pins pins{mcu};
  probes::BusFrames frames{mcu};
  probes::Console console{mcu};
};

// What the firmware and the pins showed during a run.
struct Trace {
  std::vector<std::pair<std::uint32_t, Time>> ticks;  // each new tick value, when first read
  std::vector<Time> entries;                          // DIO handler entries
  std::vector<Time> pins;                             // every pin change
  std::vector<Time> bytes;                            // SPI byte starts
  std::vector<std::uint8_t> miso;
  std::vector<Time> characters;  // console character starts
  std::string console;
  Time after_bring_up = 0;
  Time end = 0;
  bool operator==(const Trace&) const = default;
};

// The firmware's state from reset, for a run on a fresh rig.
void reset_firmware_state() {
  uwTick = 0;
  uwTickPrio = 1u << NVIC_PRIO_BITS;
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
  SystemCoreClock = 16000000u;
  simtest::spi1 = SPI_HandleTypeDef{};
  simtest::uart1 = UART_HandleTypeDef{};
  g_irqs.clear();
  g_in_callback = nullptr;
  g_in_tick = nullptr;
}

void wait_ticks(Trace& trace, std::uint32_t ticks) {
  const std::uint32_t start = HAL_GetTick();
  std::uint32_t last = start;
  while (last - start < ticks) {
    const std::uint32_t tick = HAL_GetTick();
    if (tick != last) trace.ticks.emplace_back(tick, now());
    last = tick;
  }
}

void exchange(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> tx(bytes);
  std::vector<std::uint8_t> rx(tx.size());
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
  HAL_SPI_TransmitReceive(&simtest::spi1, tx.data(), rx.data(),
                          static_cast<std::uint16_t>(tx.size()), 100);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
}

void print(const char* text) {
  HAL_UART_Transmit(&simtest::uart1, reinterpret_cast<const std::uint8_t*>(text),
                    static_cast<std::uint16_t>(std::strlen(text)), 100);
}

// The fake firmware: bring-up, tick waits, SPI exchanges, console output,
// a wait for a DIO interrupt (its handler raises PA1) and a stretch of
// busy work.
void scenario(Trace& trace) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [](std::uint16_t) { HAL_GPIO_WritePin(GPIOA, GPIO_PIN_1, GPIO_PIN_SET); };
  trace.after_bring_up = now();
  const Time edge = trace.after_bring_up + 4 * kMs + 321 * kUs;
  simtest::stimuli().at(edge, [] { mcu().force_pin(Port::F, 0, true); });

  wait_ticks(trace, 2);
  exchange({0x42, 0x00, 0x81, 0x7E});
  print("hello\r\n");
  poll_until([] { return !g_irqs.empty(); }, edge + 10 * kMs);
  exchange({0x01, 0x02});
  simtest::busy_for(150 * kUs);
  wait_ticks(trace, 1);
  print("bye\r\n");
  wait_ticks(trace, 1);
  trace.end = now();
}

void collect(const Rig& rig, Trace& trace) {
  for (const IrqRecord& irq : g_irqs) trace.entries.push_back(irq.entry);
  for (const sim::PinChange& change : rig.pins.all()) trace.pins.push_back(change.time);
  trace.bytes = rig.device.times;
  for (const sim::BusFrame& frame : rig.frames.all()) {
    trace.miso.insert(trace.miso.end(), frame.miso.begin(), frame.miso.end());
  }
  trace.characters = rig.console.times();
  trace.console = rig.console.text();
}

// Points where nothing is due in a run: midway between neighbouring events
// (tick expiries, starts and ends of SPI bytes and console characters, the
// DIO edge) that are more than 1 us apart, after bring-up: at least 500 ns,
// several polling turns, from anything that happens.
std::vector<Time> quiet_points(Rig& rig, const Trace& trace) {
  std::vector<Time> events{trace.after_bring_up, trace.end};
  const Time byte = rig.mcu.spi1().byte_time();
  const Time character = rig.mcu.usart1().char_time();
  for (const Time t : trace.bytes) events.insert(events.end(), {t, t + byte});
  for (const Time t : trace.characters) events.insert(events.end(), {t, t + character});
  for (const Time t : trace.entries) events.push_back(t - kEntry);
  const Time period = rig.mcu.systick().period();
  for (Time t = rig.mcu.systick().next_expiry(); t >= trace.after_bring_up + period;) {
    t -= period;
    events.push_back(t);
  }
  std::sort(events.begin(), events.end());
  std::vector<Time> points;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i] - events[i - 1] > 1 * kUs) points.push_back((events[i - 1] + events[i]) / 2);
  }
  return points;
}

}  // namespace

TEST(IdleSkipCuts, EventsThatChangeNothingOrRunStopsLeaveEveryTimeAsItWas) {
  // The plain run.
  reset_firmware_state();
  Trace plain;
  std::vector<Time> points;
  {
    Rig rig;
    scenario(plain);
    collect(rig, plain);
    points = quiet_points(rig, plain);
  }
  ASSERT_EQ(plain.console, "hello\r\nbye\r\n");
  ASSERT_EQ(plain.entries.size(), 1u);
  ASSERT_EQ(plain.bytes.size(), 6u);
  // Every wait of the run is cut: tick waits, SPI and USART flag waits, the
  // wait for the DIO interrupt.
  const auto cut = [&](Time from, Time to) {
    return std::any_of(points.begin(), points.end(), [&](Time t) { return t > from && t < to; });
  };
  for (const Time t : plain.bytes) EXPECT_TRUE(cut(t, t + 1333 * kNs)) << "byte at " << t;
  for (const Time t : plain.characters) EXPECT_TRUE(cut(t, t + 86875 * kNs)) << "char at " << t;
  for (const auto& [tick, when] : plain.ticks) EXPECT_TRUE(cut(when - 1 * kMs, when)) << tick;
  EXPECT_TRUE(cut(plain.entries[0] - 1 * kMs, plain.entries[0]));

  // Events that change nothing at those points: each idle skip ends there
  // and the next wait point goes on.
  reset_firmware_state();
  Trace cut_by_events;
  {
    Rig rig;
    sim::EventSet marks(rig.sched);
    for (const Time t : points) marks.at(t, [] {});
    scenario(cut_by_events);
    collect(rig, cut_by_events);
  }
  EXPECT_TRUE(cut_by_events == plain);
  EXPECT_EQ(cut_by_events.end, plain.end);
  EXPECT_EQ(cut_by_events.characters, plain.characters);
  EXPECT_EQ(cut_by_events.bytes, plain.bytes);

  // The same firmware as a coroutine run, stopped and resumed at each point.
  reset_firmware_state();
  Trace cut_by_stops;
  {
    Rig rig;
    rig.core.start([&] { scenario(cut_by_stops); });
    for (const Time t : points) ASSERT_EQ(rig.core.run_until(t), sim::CoreState::Running);
    ASSERT_EQ(rig.core.run_until(plain.end + 1 * kMs), sim::CoreState::Returned);
    collect(rig, cut_by_stops);
  }
  EXPECT_TRUE(cut_by_stops == plain);
  EXPECT_EQ(cut_by_stops.end, plain.end);
  EXPECT_EQ(cut_by_stops.ticks, plain.ticks);
}
