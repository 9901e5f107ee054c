// The virtual core: tick, interrupt priorities and pre-emption, EXTI
// latching, PRIMASK, halting, coroutine runs and the idle fast-forward.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim_test_util.h"

namespace {

using sim::kMs;
using sim::kNever;
using sim::kSec;
using sim::kUs;
using sim::Port;
using sim::Time;
using simtest::mcu;

struct IrqRecord {
  std::uint16_t pin;
  Time entry;
  Time exit;
  std::uint32_t tick;
  std::size_t depth;  // handlers active, this one included
};

std::vector<IrqRecord> g_irqs;
std::function<void(std::uint16_t)> g_in_callback;  // work done inside the EXTI callback
std::function<void()> g_in_tick;                   // work done inside the SysTick handler

Time now() { return sim::board().now(); }

// Raises DIO line `line` (PF0..PF5) at virtual time `at`, as the chip would.
void raise_dio_at(int line, Time at) {
  sim::board().scheduler().at(at, [line] { mcu().force_pin(Port::F, line, true); });
}

// The main loop waiting for something: polls the tick until `done` or `limit`.
void poll_until(const std::function<bool()>& done, Time limit) {
  while (!done() && now() < limit) HAL_GetTick();
}

}  // namespace

extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  const std::size_t index = g_irqs.size();
  g_irqs.push_back(IrqRecord{GPIO_Pin, now(), kNever, uwTick, mcu().active_stack().size()});
  if (g_in_callback) g_in_callback(GPIO_Pin);
  g_irqs[index].exit = now();
}

// A handler that forgets to clear its line for its first two entries.
int g_exti3_entries = 0;

extern "C" void EXTI3_IRQHandler(void) {
  ++g_exti3_entries;
  if (g_exti3_entries >= 3) mcu().exti_clear(1u << 3);
}

extern "C" void SysTick_Handler(void) {
  HAL_IncTick();
  if (g_in_tick) g_in_tick();
}

// ---------------------------------------------------------------- tick

TEST(Tick, LastsTwoMillisecondsUntilTheClockTreeIsConfigured) {
  simtest::init_core();
  EXPECT_EQ(SystemCoreClock, 16000000u);
  EXPECT_EQ(mcu().systick_period(), 2 * kMs);
  EXPECT_EQ(mcu().group_priority(SysTick_IRQn), 15);
  EXPECT_EQ(uwTickPrio, 15u);
  EXPECT_EQ(mcu().priority_grouping(), NVIC_PRIORITYGROUP_4);
  EXPECT_TRUE(mcu().prefetch());
  sim::board().advance(10 * kMs);
  EXPECT_EQ(uwTick, 5u);

  ASSERT_EQ(simtest::configure_oscillator(), HAL_OK);
  ASSERT_EQ(simtest::configure_clocks(), HAL_OK);
  EXPECT_EQ(SystemCoreClock, 48000000u);
  EXPECT_EQ(mcu().systick_period(), 1 * kMs);
  EXPECT_EQ(mcu().group_priority(SysTick_IRQn), 15);  // priority kept
  const std::uint32_t before = uwTick;
  sim::board().advance(10 * kMs);
  EXPECT_EQ(uwTick - before, 10u);
}

TEST(Tick, CountsMillisecondsWhileIdle) {
  simtest::bring_up();
  const std::uint32_t before = uwTick;
  sim::board().advance(1000 * kMs);
  EXPECT_EQ(uwTick - before, 1000u);
  EXPECT_EQ(mcu().exception_count(SysTick_IRQn), mcu().systick_expiries());
}

TEST(Tick, TwoReadsInARowSeeTheSameTick) {
  // A straight sequence of reads (the timer service reads the tick twice) is
  // no polling loop: time must not jump between them.
  simtest::bring_up();
  const Time t0 = now();
  const std::uint32_t first = HAL_GetTick();
  const std::uint32_t second = HAL_GetTick();
  EXPECT_EQ(first, second);
  EXPECT_LT(now() - t0, 2 * kUs);
}

TEST(Tick, AWalkOverSeveralLinesOrPinsIsNoWait) {
  // One call site reading different things in a loop (the SPI access masks
  // the DIO lines this way) must take call time, not a tick.
  simtest::bring_up();
  const Time t0 = now();
  std::uint32_t enabled = 0;
  for (int irq = EXTI0_IRQn; irq <= EXTI4_IRQn; ++irq) {
    enabled += NVIC_GetEnableIRQ(static_cast<IRQn_Type>(irq));
  }
  for (std::uint16_t pin = GPIO_PIN_0; pin <= GPIO_PIN_5;
       pin = static_cast<std::uint16_t>(pin << 1)) {
    enabled += HAL_GPIO_ReadPin(GPIOF, pin);
  }
  (void)enabled;
  EXPECT_LT(now() - t0, 11 * sim::kCallCost + 1 * kUs);
  // The same read again and again is a wait: it reaches the next tick.
  const std::uint32_t tick = HAL_GetTick();
  while (HAL_GetTick() == tick) {
  }
  EXPECT_EQ(now(),
            mcu().next_tick_time() - mcu().systick_period() + sim::kIrqEntryCost + sim::kCallCost);
}

TEST(Tick, ReadsWithInterruptsMaskedNeverJump) {
  // A timer walk reads the tick once per timer inside a masked section: each
  // read is a few instructions, not a wait for the tick.
  simtest::bring_up();
  const Time t0 = now();
  for (int timer = 0; timer < 4; ++timer) {
    const std::uint32_t primask = __get_PRIMASK();
    __disable_irq();
    HAL_GetTick();
    __set_PRIMASK(primask);
  }
  EXPECT_LT(now() - t0, 4 * sim::kCallCost + 1 * kUs);
}

// ---------------------------------------------------------------- pre-emption

TEST(Preemption, DioInterruptPreemptsTheMainLoopWhenTheEdgeArrives) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  const Time edge = now() + 3 * kMs + 123 * kUs;
  raise_dio_at(0, edge);
  poll_until([] { return !g_irqs.empty(); }, edge + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  EXPECT_EQ(g_irqs[0].pin, GPIO_PIN_0);
  EXPECT_GE(g_irqs[0].entry, edge);
  EXPECT_LT(g_irqs[0].entry, edge + 2 * kUs);
  EXPECT_FALSE(mcu().exti_pending(0));
  EXPECT_FALSE(mcu().pending(EXTI0_IRQn));
}

TEST(Preemption, TickStandsStillInAPriorityZeroHandlerAndOverdueTicksCollapse) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  std::uint32_t tick_at_exit = 0;
  g_in_callback = [&](std::uint16_t) {
    mcu().call_point(5 * kMs + 300 * kUs);  // 5.3 ms of work in the handler
    tick_at_exit = uwTick;
  };
  const std::uint64_t expiries = mcu().systick_expiries();
  const std::uint64_t taken = mcu().exception_count(SysTick_IRQn);
  raise_dio_at(0, now() + 200 * kUs);
  poll_until([] { return !g_irqs.empty(); }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  EXPECT_EQ(tick_at_exit, g_irqs[0].tick);
  // Five periods ended during the handler, one tick interrupt followed it.
  EXPECT_EQ(mcu().systick_expiries() - expiries, 5u);
  EXPECT_EQ(mcu().exception_count(SysTick_IRQn) - taken, 1u);
  EXPECT_EQ(HAL_GetTick(), g_irqs[0].tick + 1);
  // The tick keeps its phase: the next one comes at the next period boundary.
  const Time next = mcu().next_tick_time();
  EXPECT_LE(next - now(), 1 * kMs);
  sim::board().advance(next - now());
  EXPECT_EQ(HAL_GetTick(), g_irqs[0].tick + 2);
}

TEST(Preemption, LinesOfEqualPriorityDoNotNest) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [](std::uint16_t pin) {
    if (pin == GPIO_PIN_0) {
      mcu().force_pin(Port::F, 1, true);
      mcu().call_point(100 * kUs);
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
      mcu().call_point(100 * kUs);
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
    mcu().call_point();
  };
  g_in_callback = [&](std::uint16_t) { stack_in_dio = mcu().active_stack(); };
  sim::board().advance(3 * kMs);
  ASSERT_EQ(g_irqs.size(), 1u);
  const std::vector<int> expected{sim::exception_number(SysTick_IRQn),
                                  sim::exception_number(EXTI0_IRQn)};
  EXPECT_EQ(stack_in_dio, expected);
}

TEST(Preemption, GroupingWithoutPreemptionBitsKeepsHandlersFromNesting) {
  simtest::bring_up();
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_0);  // sub-priorities only
  HAL_NVIC_SetPriority(EXTI1_IRQn, 0, 5);
  HAL_NVIC_SetPriority(EXTI0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_IRQn);
  HAL_NVIC_EnableIRQ(EXTI1_IRQn);
  EXPECT_EQ(mcu().priority_byte(EXTI1_IRQn), 0x50);
  g_in_callback = [](std::uint16_t pin) {
    if (pin == GPIO_PIN_1) {
      mcu().force_pin(Port::F, 0, true);
      mcu().call_point(100 * kUs);
    }
  };
  raise_dio_at(1, now() + 1 * kMs);
  poll_until([] { return g_irqs.size() >= 2; }, now() + 10 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[1].depth, 1u);
}

// ---------------------------------------------------------------- EXTI

TEST(Exti, LatchesOnlyRisingEdgesOfRoutedUnmaskedLines) {
  simtest::bring_up();
  // Line 2 is routed to PF2 with a rising trigger: an edge latches.
  mcu().force_pin(Port::F, 2, true);
  HAL_GetTick();
  EXPECT_TRUE(mcu().exti_pending(2));
  EXPECT_TRUE(mcu().pending(EXTI2_IRQn));  // requested, but not enabled: no handler
  EXPECT_TRUE(g_irqs.empty());
  mcu().exti_clear(1u << 2);

  // Falling edge: nothing.
  mcu().force_pin(Port::F, 2, false);
  EXPECT_FALSE(mcu().exti_pending(2));

  // Line 3 masked: the edge is not latched.
  mcu().exti_set_mask(3, false);
  mcu().force_pin(Port::F, 3, true);
  EXPECT_FALSE(mcu().exti_pending(3));

  // PB0 shares line 0, which is routed to port F: nothing.
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitTypeDef in{GPIO_PIN_0, GPIO_MODE_INPUT, GPIO_PULLDOWN, 0};
  HAL_GPIO_Init(GPIOB, &in);
  mcu().force_pin(Port::B, 0, true);
  EXPECT_FALSE(mcu().exti_pending(0));
  EXPECT_EQ(mcu().exti_port(0), Port::F);
}

TEST(Exti, EdgeLatchedWhileDisabledFiresOnceWhenEnabled) {
  simtest::bring_up();
  mcu().force_pin(Port::F, 0, true);
  sim::board().advance(5 * kMs);
  EXPECT_TRUE(g_irqs.empty());
  EXPECT_TRUE(mcu().exti_pending(0));
  EXPECT_TRUE(HAL_NVIC_GetPendingIRQ(EXTI0_IRQn));
  simtest::enable_dio_interrupts();
  ASSERT_EQ(g_irqs.size(), 1u);  // taken before the enabling call returned
  EXPECT_FALSE(mcu().exti_pending(0));
  EXPECT_FALSE(HAL_NVIC_GetPendingIRQ(EXTI0_IRQn));
  sim::board().advance(5 * kMs);
  EXPECT_EQ(g_irqs.size(), 1u);
}

TEST(Exti, EdgeDuringTheHandlerIsLatchedAnewAndServedAfterIt) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  g_in_callback = [](std::uint16_t) {
    if (g_irqs.size() == 1) {
      mcu().force_pin(Port::F, 0, false);
      mcu().call_point();
      mcu().force_pin(Port::F, 0, true);
      mcu().call_point();
    }
  };
  raise_dio_at(0, now() + 1 * kMs);
  sim::board().advance(5 * kMs);
  ASSERT_EQ(g_irqs.size(), 2u);
  EXPECT_EQ(g_irqs[1].depth, 1u);
  EXPECT_GE(g_irqs[1].entry, g_irqs[0].exit);
}

TEST(Exti, ClearingThePendingLineAlsoDropsTheEdgeOfADisabledLine) {
  // The HAL handler only calls the hook when the line's pending bit is set.
  simtest::bring_up();
  mcu().force_pin(Port::F, 0, true);
  mcu().exti_clear(1u << 0);
  simtest::enable_dio_interrupts();  // the NVIC request is still latched
  EXPECT_EQ(mcu().exception_count(EXTI0_IRQn), 1u);
  EXPECT_TRUE(g_irqs.empty());
}

TEST(Exti, LineLeftPendingByItsHandlerIsTakenAgain) {
  // The EXTI request is a level: as long as the pending bit stays set, the
  // interrupt comes back after each return.
  simtest::bring_up();
  HAL_NVIC_SetPriority(EXTI3_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI3_IRQn);
  mcu().force_pin(Port::F, 3, true);
  sim::board().advance(1 * kMs);
  EXPECT_EQ(g_exti3_entries, 3);
  EXPECT_FALSE(mcu().exti_pending(3));
  EXPECT_FALSE(mcu().pending(EXTI3_IRQn));
}

// ---------------------------------------------------------------- PRIMASK

TEST(Primask, MasksInterruptsUntilCleared) {
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  __disable_irq();
  EXPECT_EQ(__get_PRIMASK(), 1u);
  const std::uint32_t tick = uwTick;
  mcu().force_pin(Port::F, 0, true);
  mcu().call_point(3 * kMs);
  EXPECT_TRUE(g_irqs.empty());
  EXPECT_EQ(uwTick, tick);
  __enable_irq();
  ASSERT_EQ(g_irqs.size(), 1u);  // the DIO first (priority 0), then one tick
  EXPECT_EQ(uwTick, tick + 1);
  EXPECT_EQ(__get_PRIMASK(), 0u);
}

// ---------------------------------------------------------------- halting

struct HaltCase {
  const char* name;
  std::function<void()> firmware;
  sim::StopReason expected;
};

void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class Halting : public ::testing::TestWithParam<HaltCase> {};

TEST_P(Halting, StopsTheRunWhereTheCoreCannotGoOn) {
  const HaltCase& c = GetParam();
  sim::board().start(c.firmware);
  EXPECT_EQ(sim::board().run_until(1 * kSec), c.expected);
  EXPECT_EQ(sim::board().halted(), c.expected == sim::StopReason::Halted);
  EXPECT_GE(now(), 1 * kSec);  // the board itself runs on
  EXPECT_EQ(sim::board().run_until(2 * kSec), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Halting,
                         ::testing::Values(HaltCase{"ErrorHandler",
                                                    [] {
                                                      simtest::bring_up();
                                                      __disable_irq();
                                                      while (true) __NOP();
                                                    },
                                                    sim::StopReason::Halted},
                                           HaltCase{"HardFault",
                                                    [] {
                                                      simtest::bring_up();
                                                      mcu().set_pending(HardFault_IRQn);
                                                      while (true) HAL_GetTick();
                                                    },
                                                    sim::StopReason::Halted},
                                           HaltCase{"UnhandledInterrupt",
                                                    [] {
                                                      simtest::bring_up();
                                                      HAL_NVIC_EnableIRQ(TIM2_IRQn);
                                                      mcu().set_pending(TIM2_IRQn);
                                                      while (true) HAL_GetTick();
                                                    },
                                                    sim::StopReason::Halted},
                                           HaltCase{"SvcReturns",
                                                    [] {
                                                      simtest::bring_up();
                                                      mcu().set_pending(SVCall_IRQn);
                                                      mcu().set_pending(PendSV_IRQn);
                                                      HAL_GetTick();
                                                    },
                                                    sim::StopReason::Returned},
                                           HaltCase{"CountedNopDelayWithInterruptsOff",
                                                    [] {
                                                      simtest::bring_up();
                                                      __disable_irq();
                                                      for (int i = 0; i < 500; ++i) __NOP();
                                                      __enable_irq();
                                                    },
                                                    sim::StopReason::Returned}),
                         [](const ::testing::TestParamInfo<HaltCase>& info) {
                           return info.param.name;
                         });

TEST(Halting, WaitWithoutATickHangsAsOnTheSiliconButTheRunStops) {
  // No HAL_Init: the tick never runs, so the crystal's time-out never comes.
  sim::BoardOptions options;
  options.crystal_starts = false;
  sim::board().configure(options);
  static bool returned = false;
  sim::board().start([] {
    simtest::configure_oscillator();
    returned = true;
  });
  EXPECT_EQ(sim::board().run_until(1 * kSec), sim::StopReason::TimeReached);
  EXPECT_FALSE(returned);
  EXPECT_GE(now(), 1 * kSec);
  EXPECT_LT(now(), 1 * kSec + 1 * kMs);
}

TEST(Halting, ErrorHandlerHaltsWithinAFewMilliseconds) {
  sim::board().start([] {
    simtest::bring_up();
    __disable_irq();
    while (true) __NOP();
  });
  EXPECT_EQ(sim::board().run_until(1 * kSec), sim::StopReason::Halted);
  EXPECT_NE(sim::board().halt_reason().find("interrupts disabled"), std::string::npos);
  // The time of the halt is visible in the tick: it stopped right after bring-up.
  EXPECT_LT(uwTick, 20u);
}

// ---------------------------------------------------------------- coroutine runs

TEST(CoroutineRun, StopsAtTheFirstCallPointAtOrAfterTheTimeAndResumes) {
  static std::uint64_t passes = 0;
  sim::board().start([] {
    simtest::bring_up();
    while (true) {
      HAL_GetTick();
      ++passes;
    }
  });
  EXPECT_EQ(passes, 0u);  // nothing runs before run_until
  ASSERT_EQ(sim::board().run_until(10 * kMs), sim::StopReason::TimeReached);
  EXPECT_GE(now(), 10 * kMs);
  EXPECT_LT(now(), 10 * kMs + 1 * kUs);
  const std::uint32_t tick = uwTick;
  const std::uint64_t passes_then = passes;
  ASSERT_EQ(sim::board().run_until(30 * kMs), sim::StopReason::TimeReached);
  EXPECT_GT(passes, passes_then);
  EXPECT_EQ(uwTick - tick, 20u);
}

TEST(CoroutineRun, ReportsAReturningMain) {
  sim::board().start([] {
    simtest::bring_up();
    HAL_Init();
  });
  EXPECT_EQ(sim::board().run_until(1 * kSec), sim::StopReason::Returned);
  EXPECT_FALSE(sim::board().halted());
  EXPECT_EQ(sim::board().run_until(2 * kSec), sim::StopReason::Returned);
}

TEST(CoroutineRun, CanStopInsideAnInterruptHandler) {
  static bool handler_done = false;
  g_in_callback = [](std::uint16_t) {
    mcu().call_point(2 * kMs);
    handler_done = true;
  };
  sim::board().start([] {
    simtest::bring_up();
    simtest::enable_dio_interrupts();
    while (true) HAL_GetTick();
  });
  ASSERT_EQ(sim::board().run_until(50 * kMs), sim::StopReason::TimeReached);
  raise_dio_at(0, 60 * kMs);
  ASSERT_EQ(sim::board().run_until(61 * kMs), sim::StopReason::TimeReached);
  EXPECT_EQ(g_irqs.size(), 1u);
  EXPECT_FALSE(handler_done);
  EXPECT_EQ(mcu().active_stack().size(), 1u);
  ASSERT_EQ(sim::board().run_until(70 * kMs), sim::StopReason::TimeReached);
  EXPECT_TRUE(handler_done);
  EXPECT_TRUE(mcu().active_stack().empty());
}

// ---------------------------------------------------------------- idle fast-forward

// The same scenario with a main loop that only polls (time jumps) and with
// one that also writes a pin each pass (time goes at the call cost): every
// event must be seen at the same virtual time, within a call or two.
class FastForward : public ::testing::TestWithParam<bool> {};

TEST_P(FastForward, DoesNotMoveWhenThingsHappen) {
  const bool poll_only = GetParam();
  simtest::bring_up();
  simtest::enable_dio_interrupts();
  const Time start = now();
  const std::vector<Time> edges{start + 1500 * kUs, start + 7 * kMs + 333 * kUs,
                                start + 12 * kMs + 1 * kUs};
  for (int i = 0; i < static_cast<int>(edges.size()); ++i) {
    const Time at = edges[i];
    sim::board().scheduler().at(at, [] { mcu().force_pin(Port::F, 0, true); });
    sim::board().scheduler().at(at + 50 * kUs, [] { mcu().force_pin(Port::F, 0, false); });
  }
  std::vector<std::pair<std::uint32_t, Time>> tick_seen;
  std::uint32_t last = HAL_GetTick();
  const std::uint64_t calls_before = mcu().systick_expiries();
  while (now() < start + 15 * kMs) {
    const std::uint32_t tick = HAL_GetTick();
    if (tick != last) {
      tick_seen.emplace_back(tick, now());
      last = tick;
    }
    if (!poll_only) HAL_GPIO_WritePin(GPIOA, GPIO_PIN_0, GPIO_PIN_RESET);
  }
  ASSERT_EQ(g_irqs.size(), edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_GE(g_irqs[i].entry, edges[i]);
    EXPECT_LE(g_irqs[i].entry, edges[i] + 2 * kUs) << "edge " << i;
  }
  ASSERT_EQ(tick_seen.size(), mcu().systick_expiries() - calls_before);
  for (const auto& [tick, when] : tick_seen) {
    // A new tick value is seen right after the tick interrupt of its period.
    const Time period_start = mcu().next_tick_time() - (uwTick - tick + 1) * kMs;
    EXPECT_GE(when, period_start) << "tick " << tick;
    EXPECT_LE(when, period_start + 3 * kUs) << "tick " << tick;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, FastForward, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PollingOnly" : "WritingEachPass";
                         });
