// Virtual time and the event queue of the virtual board.
//
// Time is counted in nanoseconds from power-on. Events run in time order;
// events due at the same instant run in the order they were scheduled.
// Single-threaded and deterministic.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

using Time = std::uint64_t;  // nanoseconds of virtual time
constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;
constexpr Time kNever = ~Time{0};

class Scheduler {
 public:
  using EventId = std::uint64_t;  // 0 is never a valid id
  using Action = std::function<void()>;

  Time now() const { return now_; }

  // Schedules `action` at absolute time `at` (not earlier than now).
  EventId at(Time at, Action action);
  EventId after(Time delay, Action action) { return at(now_ + delay, std::move(action)); }
  // Cancels a pending event; unknown or already-run ids are ignored.
  void cancel(EventId id);
  bool pending(EventId id) const;

  // Time of the earliest pending event, or kNever. Inline and cached: the
  // virtual MCU asks at every platform call.
  Time next_event_time() const { return next_time_; }
  // Runs every event due at or before `t`, in order, then sets now to `t`.
  // Events may schedule further events; those due by `t` run too.
  void run_until(Time t);
  // Runs the earliest pending event if it is due at or before `limit`;
  // now moves to its time. Returns false when there was none.
  bool run_next(Time limit);
  // Moves now forward without running anything; `t` must not pass a pending event.
  void set_now(Time t) {
    assert(t >= now_ && t <= next_time_);
    now_ = t;
  }

 private:
  using Key = std::pair<Time, EventId>;  // time, then scheduling order
  std::map<Key, Action> queue_;
  std::map<EventId, Time> by_id_;
  void refresh_next() { next_time_ = queue_.empty() ? kNever : queue_.begin()->first.first; }

  EventId next_id_ = 1;
  Time now_ = 0;
  Time next_time_ = kNever;
};

}  // namespace sim
