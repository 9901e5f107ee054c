// Virtual time and the event queue of the virtual board.
//
// Time is counted in nanoseconds from power-on. Events run in time order;
// events due at the same instant run in the order they were scheduled.
// Single-threaded and deterministic.
//
// An event belongs to the model that acts on it: a sim::Event member, bound
// once to its action, that the model schedules, reschedules and cancels,
// and that leaves the queue when the model goes away. The queue holds the
// events themselves in a binary heap (each event knows its place in it), so
// scheduling allocates nothing. One-shot closures (a test's stimulus, the
// runner's injected packets) go through an EventSet, which owns them.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

using Time = std::uint64_t;  // nanoseconds of virtual time
constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;
constexpr Time kNever = ~Time{0};

class Scheduler;

class Event {
 public:
  using Action = std::function<void()>;
  // Where an event stands among the events due at its instant: in the
  // order of scheduling, or before all of them (a timer the core checks
  // before the peripherals' events, such as the SysTick).
  enum class Order : std::uint8_t { Scheduled, First };

  explicit Event(Scheduler& scheduler, Action action = {}, Order order = Order::Scheduled)
      : sched_(&scheduler), action_(std::move(action)), first_(order == Order::First) {}
  ~Event() { cancel(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set_action(Action action) { action_ = std::move(action); }
  // Schedules the event at absolute time `t` (not earlier than now); a
  // pending event moves there and counts as scheduled anew.
  void at(Time t);
  void after(Time delay);
  // Takes the event out of the queue; nothing if it is not pending.
  void cancel();
  bool pending() const { return slot_ != kIdle; }
  // Time it is due at (meaningful while pending).
  Time time() const { return time_; }
  Scheduler& scheduler() const { return *sched_; }

 private:
  friend class Scheduler;
  static constexpr std::uint32_t kIdle = ~std::uint32_t{0};
  bool before(const Event& other) const {
    return time_ != other.time_ ? time_ < other.time_ : seq_ < other.seq_;
  }

  Scheduler* sched_;
  Action action_;
  Time time_ = kNever;
  std::uint64_t seq_ = 0;        // scheduling order; 0 for an Order::First event
  std::uint32_t slot_ = kIdle;   // place in the heap
  bool first_;
};

class Scheduler {
 public:
  Scheduler() { heap_.reserve(64); }
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Time now() const { return now_; }

  // Time of the earliest pending event, or kNever. Inline and cached: the
  // virtual MCU asks at every platform call.
  Time next_event_time() const { return next_time_; }
  // Runs every event due at or before `t`, in order, then sets now to `t`.
  // Events may schedule further events; those due by `t` run too.
  void run_until(Time t) {
    while (next_time_ <= t) run_first();
    if (t > now_) now_ = t;
  }
  // Runs the earliest pending event if it is due at or before `limit`;
  // now moves to its time. Returns false when there was none.
  bool run_next(Time limit) {
    if (next_time_ > limit) return false;
    run_first();
    return true;
  }
  // Moves now forward without running anything; `t` must not pass a pending event.
  void set_now(Time t) {
    assert(t >= now_ && t <= next_time_);
    now_ = t;
  }
  // Events run since construction.
  std::uint64_t events_run() const { return runs_; }
  std::size_t pending_events() const { return heap_.size(); }

 private:
  friend class Event;
  void insert(Event& e);
  void remove(Event& e);
  void run_first();
  void sift_up(std::uint32_t slot);
  void sift_down(std::uint32_t slot);
  void place(Event* e, std::uint32_t slot) {
    heap_[slot] = e;
    e->slot_ = slot;
  }
  void refresh_next() { next_time_ = heap_.empty() ? kNever : heap_.front()->time_; }

  std::vector<Event*> heap_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t runs_ = 0;
  Time now_ = 0;
  Time next_time_ = kNever;
};

inline void Event::after(Time delay) { at(sched_->now() + delay); }

// One-shot closures owned together: each runs once at its time, and
// whatever is still pending is cancelled by cancel_all() or when the set
// goes away. Spent events are reused.
class EventSet {
 public:
  explicit EventSet(Scheduler& scheduler) : sched_(scheduler) {}
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;

  // Names one closure scheduled in the set, to cancel it alone.
  struct Ticket {
    const void* shot = nullptr;
    std::uint64_t serial = 0;
  };
  Ticket at(Time t, Event::Action action);
  Ticket after(Time delay, Event::Action action) { return at(sched_.now() + delay, std::move(action)); }
  // Cancels the closure if it has not run yet (nothing otherwise).
  void cancel(const Ticket& ticket);
  void cancel_all() {
    for (auto& s : shots_) {
      s->event.cancel();
      s->action = nullptr;
    }
  }
  // How many are still to run.
  std::size_t pending() const;
  Scheduler& scheduler() const { return sched_; }

 private:
  struct Shot {
    explicit Shot(Scheduler& s);
    Event event;
    Event::Action action;  // moved out when it runs: it may schedule into the set
    std::uint64_t serial = 0;  // of the closure it holds
  };
  Scheduler& sched_;
  std::vector<std::unique_ptr<Shot>> shots_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace sim
