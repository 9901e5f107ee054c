// The image's whole script on the emulated core: from reset to the
// "TxTimeout" that ends the 65,535 s carrier of the last step, about 65,557
// virtual seconds, nearly all of it the idle main loop. Minutes of wall
// time: label benchmark, and run only with TAVREL_BENCHMARK=1 in the
// environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/emulated/image_rig.h"

namespace {

TEST(ImageBenchmark, RunsFromResetToTheCarriersTxTimeout) {
  const sim::ElfImage* image = image_test::shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  if (std::getenv("TAVREL_BENCHMARK") == nullptr) {
    GTEST_SKIP() << "minutes long: run with TAVREL_BENCHMARK=1";
  }
  image_test::Rig rig(*image);
  const std::string end_line = "TxTimeout\r\n";
  const auto wall_start = std::chrono::steady_clock::now();
  sim::Time t = 0;
  while (rig.console.text().find(end_line) == std::string::npos && t < 70000 * sim::kSec) {
    t += 100 * sim::kSec;
    ASSERT_EQ(rig.core.run_until(t), sim::CoreState::Running) << rig.core.stop().place;
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const std::string& console = rig.console.text();
  const std::size_t at = console.find(end_line);
  ASSERT_NE(at, std::string::npos) << "no TxTimeout by " << t / sim::kSec << " s";
  const double end_s = static_cast<double>(rig.console.times()[at]) / sim::kSec;
  std::printf("image: TxTimeout at %.6f virtual s, %.3f s of wall time, %.1f M instructions\n",
              end_s, wall_s, static_cast<double>(rig.core.executed()) / 1e6);
  EXPECT_GT(end_s, 65550.0);
  EXPECT_LT(end_s, 65565.0);
  EXPECT_LE(rig.core.peak_stack(), rig.core.stack_size());
}

}  // namespace
