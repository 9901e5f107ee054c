// The runner's control mode (--control): a program (the Python package's
// test fixtures) drives the run step by step through a line protocol on the
// runner's standard input and output, instead of the runner going to its end
// time alone. The run loop stays the runner's own; between two slices it asks
// the controller what to do next.
//
// Commands, one a line on standard input (times are virtual seconds from
// reset, as decimal numbers):
//
//   run T            run until T
//   line T           run until T, or until the slice in which some board's
//                    console completes a line, whichever comes first
//   send PACKET      put a packet on the air: PACKET is one scenario line
//                    (scenario.h) whose time may be "now"
//   fault B NAME[@S] board B (A, B, ...) gets the fault NAME (faults.h) now,
//                    or from time S
//   time             the virtual time now
//   quit             end the run (so does closing standard input)
//
// Replies on standard output: console lines as the runner prints them
// ("[    1.664913] text", with "A: " after the stamp when there are several
// boards), then for each board that stopped since the last reply
//
//   @ stop B <how it stopped>
//
// and one line that ends the reply:
//
//   @ ok T           done; T is the virtual time now (%.9f)
//   @ error MESSAGE  the command was refused; nothing changed
//
// A run ends early when a board stops, so that the controller learns of the
// stop at once. Lines of the runner's own ("-- ...") may come in between and
// are not part of a reply.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "run_target.h"
#include "scheduler.h"

namespace runner {

class Control {
 public:
  // Reads commands from file descriptor `in`; replies on `out`. `target`
  // is the run (the native board, or the testbed of images); `stop_text`
  // says how board k stopped, "" while it runs.
  Control(int in, std::FILE* out, sim::RunTarget& target,
          std::function<std::string(int)> stop_text);

  // At the top of the run loop, before each slice. Returns true with
  // `until` set to where the current command runs, or, when that command is
  // done, replies to it and reads commands until one runs. Returns false
  // when the run should end: quit, standard input closed, or a stop signal.
  bool next(sim::Time& until);

  // After each slice: `printed` tells whether console lines were printed.
  void after_slice(bool printed);

  // The slice the loop runs next, of the `wanted` one: during a "line"
  // command at most kLineSlice, so that the run stops soon after the line
  // (and after a stop); otherwise `wanted`.
  sim::Time slice(sim::Time wanted) const;
  static constexpr sim::Time kLineSlice = 10 * sim::kMs;

 private:
  enum class Mode : std::uint8_t { Idle, Run, Line };
  bool read_command(std::string& line);
  // Handles one command; true when it starts a run.
  bool handle(const std::string& command);
  void reply_ok();
  void reply_error(const std::string& message);
  void report_stops();
  bool input_closed() const;
  std::string send(const std::string& packet);
  std::string fault(const std::string& args);

  int in_;
  std::FILE* out_;
  sim::RunTarget& run_;
  std::function<std::string(int)> stop_text_;
  Mode mode_ = Mode::Idle;
  sim::Time target_ = 0;
  bool line_seen_ = false;
  std::string pending_;         // bytes read past the last command line
  std::string stops_reported_;  // per board: '1' once its stop was reported
};

}  // namespace runner
