// Real time for the runner: pacing and the stop signals.
#include "realtime.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace runner {

namespace {

// Wall time between two looks at the console in real time.
constexpr double kWallSliceS = 0.005;
// The shortest slice, so that a slow factor does not run the loop for nothing.
constexpr sim::Time kShortestSlice = 10 * sim::kUs;

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) { stop_signal = signal; }

}  // namespace

Pacer::Pacer(std::optional<double> factor, sim::Time from)
    : factor_(factor), from_(from), wall_from_(std::chrono::steady_clock::now()) {}

sim::Time Pacer::slice(sim::Time wanted) const {
  if (!factor_) return wanted;
  const auto paced =
      static_cast<sim::Time>(kWallSliceS * *factor_ * static_cast<double>(sim::kSec));
  return std::min(wanted, std::max(kShortestSlice, paced));
}

void Pacer::wait_until(sim::Time t) const {
  if (!factor_ || t <= from_) return;
  const std::chrono::duration<double> wall(static_cast<double>(t - from_) /
                                           static_cast<double>(sim::kSec) / *factor_);
  std::this_thread::sleep_until(
      wall_from_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall));
}

void stop_runs_on_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Besides Ctrl-C and SIGTERM: the runner's terminal closed, or the reader
  // of its output gone (e.g. `| head`), which would otherwise kill it and
  // leave the --pty-link behind.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

bool stop_requested() { return stop_signal != 0; }

bool output_closed() { return stop_signal == SIGPIPE; }

}  // namespace runner
