// What runs firmware on the virtual board, seen from whoever drives a run
// (the runner, the soak, the gdb server): one or more boards on one air,
// moved together to a virtual time, each with its hardware (MCU, chip,
// console) and the stop record of its core. The native board (board.h) and
// the testbed of emulated boards (testbed.h) are the two kinds.
#pragma once

#include "core_stop.h"
#include "scheduler.h"

namespace sim {

class Hardware;
class Channel;
class EmulatedCore;

class RunTarget {
 public:
  virtual ~RunTarget() = default;

  // Boards, numbered from 0 (named 'A' + k).
  virtual int size() const = 0;
  // The virtual time every board and the air have reached.
  virtual Time now() const = 0;
  // Runs every board and the air to `t`; a board that stopped stays stopped
  // while time goes on. The state of the run: Running while some board
  // runs (or is still to leave reset), else the first board's state.
  virtual CoreState run_until(Time t) = 0;
  // How board k's core stands (Running while it runs or is held in reset).
  virtual CoreStop stop(int board) const = 0;
  // True while some board runs or is still to leave reset.
  virtual bool any_running() const {
    for (int k = 0; k < size(); ++k) {
      if (stop(k).state == CoreState::Running) return true;
    }
    return false;
  }

  // Board k's hardware (its MCU, its chip, its console and traces) and the
  // scheduler its events go to.
  virtual Hardware& hardware(int board) = 0;
  virtual Scheduler& scheduler(int board) = 0;
  // The air: the scheduler of its events (the scripted peer's packets) and the channel.
  virtual Scheduler& air() = 0;
  virtual Channel& channel() = 0;
  // Board k's emulated core, for a debugger; null on the native board and
  // while the board is held in reset.
  virtual EmulatedCore* emulated_core(int /*board*/) { return nullptr; }
};

}  // namespace sim
