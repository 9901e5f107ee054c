// What both cores share, written once: virtual time and the arbitration of
// exceptions.
//
// Time: everything that happens at a time is an event of the MCU's
// scheduler: the peripherals', the chip's and the air's, and each expiry of
// the SysTick (the timer's own event, first among those of its instant).
// Letting time pass is running the events due up to the new time.
//
// Exceptions: the NVIC holds what is pending and active, with their
// priorities; the core holds PRIMASK, BASEPRI and FAULTMASK. The arbiter
// takes the most urgent pending exception when its group priority beats the
// execution priority (active handlers and masks), on entry from running
// code and on exception return (a tail-chain, when something waits that
// beats the context returned to).
//
// The cores keep what truly differs: how a handler is entered and left (a
// C call on the native core, stacking and unstacking on the emulated one)
// and how instructions take time.
#pragma once

#include <algorithm>
#include <cstdint>

#include "mcu.h"
#include "scheduler.h"

namespace sim {

class CoreEngine {
 public:
  // The core's masking registers.
  struct Masks {
    bool primask = false;
    std::uint8_t basepri = 0;
    bool faultmask = false;
  };

  explicit CoreEngine(Mcu& mcu)
      : mcu_(mcu), sched_(mcu.scheduler()), nvic_(mcu.nvic()) {}

  Mcu& mcu() { return mcu_; }
  Time now() const { return sched_.now(); }

  // ------------------------------------------------------------ time
  // The next time something happens (an event, a SysTick expiry), or kNever.
  Time horizon() const { return sched_.next_event_time(); }
  // Runs the events due up to `t` in order, then time is `t`. True when
  // any ran.
  bool advance_to(Time t) { return sched_.run_until(t); }

  // ------------------------------------------------------------ exceptions
  // Execution priority: the active handlers', lowered by the masks.
  int execution_priority(const Masks& m) const {
    int priority = nvic_.active_priority();
    if (m.basepri != 0) priority = std::min(priority, nvic_.basepri_group(m.basepri));
    if (m.primask) priority = std::min(priority, 0);
    if (m.faultmask) priority = std::min(priority, -1);
    return priority;
  }
  // The exception to take now, or -1. `masked` (if given) tells whether
  // one is held back by the masks alone (it would beat the active handlers).
  int arbitrate(const Masks& m, bool* masked = nullptr) const {
    if (masked != nullptr) *masked = false;
    if (!nvic_.deliverable()) return -1;
    int group = 0;
    const int exc = nvic_.most_urgent(group);
    if (exc < 0) return -1;
    // The common case: nothing masked, nothing active.
    if (!m.primask && m.basepri == 0 && !m.faultmask) {
      return group < nvic_.active_priority() ? exc : -1;
    }
    if (group < execution_priority(m)) return exc;
    if (masked != nullptr) *masked = group < nvic_.active_priority();
    return -1;
  }
  // Exception return from `exc`: it is no longer active. Returns the
  // exception to tail-chain to, or -1.
  int exception_return(int exc, const Masks& m) {
    nvic_.complete(exc);
    return arbitrate(m);
  }

 protected:
  Mcu& mcu_;
  Scheduler& sched_;
  Nvic& nvic_;
};

}  // namespace sim
