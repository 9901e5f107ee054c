// Time budget of the virtual board: the firmware's idle loop over a long
// run, one SysTick interrupt and one timer-service pass per millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "sim_test_util.h"
#include "speed_firmware.h"

namespace {

using sim::kSec;

TEST(Speed, IdleLoopRunsLongRunsQuickly) {
  constexpr sim::Time kRun = 65560 * kSec;
  sim::native_board().start([] { speedfw::main_loop(); });
  const auto begin = std::chrono::steady_clock::now();
  const std::clock_t cpu_begin = std::clock();
  ASSERT_EQ(sim::native_board().run_until(kRun), sim::CoreState::Running);
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%llu virtual seconds, %llu ticks, in %.2f s of wall time (%.2f s of CPU time)\n",
              static_cast<unsigned long long>(kRun / kSec),
              static_cast<unsigned long long>(simtest::mcu().systick().expiries()), seconds,
              cpu_seconds);

  // Every millisecond was ticked and served: the 2000 ms timer kept its pace.
  EXPECT_EQ(uwTick, simtest::mcu().systick().expiries());
  EXPECT_GE(uwTick, 65560000u - 300u);
  EXPECT_LE(uwTick, 65560000u);
  EXPECT_GE(speedfw::step_count, 32779u);
  EXPECT_LE(speedfw::step_count, 32780u);
  // About 2.6 s of CPU time on a two-core machine loaded several times
  // over. CPU time depends less than wall time on what else the machine is
  // doing; the bound leaves room for that and still catches a per-tick path
  // (tick interrupt, service pass, idle skip) that has become several times
  // slower.
  EXPECT_LT(cpu_seconds, 8.0);
}

}  // namespace
