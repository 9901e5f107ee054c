// Real time for the runner (--realtime, --pty): virtual time follows the wall
// clock, sped up by a factor, so that the console shows each line when its
// virtual time comes, as a board's serial port would; and a stop signal
// (Ctrl-C) ends such a run cleanly instead of killing it.
#pragma once

#include <chrono>
#include <optional>

#include "scheduler.h"

namespace runner {

// Paces a run loop: after each slice the loop waits until the wall clock has
// caught up with the slice's end. Without a factor it neither waits nor
// shortens slices, and the run goes as fast as it can.
class Pacer {
 public:
  // `factor`: virtual seconds per wall second; `from`: the virtual time now.
  Pacer(std::optional<double> factor, sim::Time from);

  // The slice to run next: `wanted`, in real time at most 5 ms of wall time
  // (5 ms of virtual time at factor 1), so that each console line is printed
  // within a few ms of its time.
  sim::Time slice(sim::Time wanted) const;

  // Waits until the wall clock reaches virtual time `t`. Returns at once if
  // the run is behind (a factor beyond the core's speed): it then catches up
  // as fast as it can.
  void wait_until(sim::Time t) const;

 private:
  std::optional<double> factor_;
  sim::Time from_;
  std::chrono::steady_clock::time_point wall_from_;
};

// From this call on, SIGINT, SIGTERM, SIGHUP and SIGPIPE only set a flag:
// the run loop stops at the end of its slice and the runner ends as after
// --until (summary, traces flushed, the terminal's link removed).
void stop_runs_on_signals();
bool stop_requested();
// True when the stop came from SIGPIPE: the reader of standard output went
// away (`| head`), which ends the run as a success, its output being unwanted.
bool output_closed();

}  // namespace runner
