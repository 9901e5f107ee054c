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

// Between a clock's cycles and time, exact for every operand: the value of
// the full product, taken modulo 2^64 like the 64-bit result it is. The
// operand is split at whole periods of the divisor, so that each part's
// product fits in 64 bits and no 128-bit division is needed.
// The time `cycles` cycles of a `hz` clock take, rounded down.
constexpr Time time_of_cycles(std::uint64_t cycles, std::uint32_t hz) {
  return cycles / hz * kSec + cycles % hz * kSec / hz;
}
// The cycles of a `hz` clock it takes to fill `t` at least (rounded up).
constexpr std::uint64_t cycles_covering(Time t, std::uint32_t hz) {
  return t / kSec * hz + (t % kSec * hz + kSec - 1) / kSec;
}

class Scheduler;

class Event {
 public:
  using Action = std::function<void()>;
  // Where an event stands among the events due at its instant: in the
  // order of scheduling, or before all of them (a timer the core checks
  // before the peripherals' events, such as the SysTick).
  enum class Order : std::uint8_t { Scheduled, First };

  // Bound to a closure.
  explicit Event(Scheduler& scheduler, Action action = {}, Order order = Order::Scheduled)
      : sched_(&scheduler), action_(std::move(action)), first_(order == Order::First) {}
  // Bound to a function of an object, called without a closure between:
  // Event(s, &Event::call<Model, &Model::method>, this).
  using Function = void (*)(void*);
  Event(Scheduler& scheduler, Function function, void* object, Order order = Order::Scheduled)
      : sched_(&scheduler), function_(function), object_(object), first_(order == Order::First) {}
  template <class T, void (T::*Method)()>
  static void call(void* object) {
    (static_cast<T*>(object)->*Method)();
  }
  ~Event() { cancel(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set_action(Action action) {
    action_ = std::move(action);
    function_ = &run_action;
    object_ = this;
  }
  // Schedules the event at absolute time `t` (not earlier than now); a
  // pending event moves there and counts as scheduled anew.
  void at(Time t);
  void after(Time delay);
  // A periodic event (a timer): each time it runs, it is first scheduled
  // again `period` later, as if its action began by doing so. 0: one-shot.
  void set_period(Time period) { period_ = period; }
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
  static void run_action(void* event) {
    Event* e = static_cast<Event*>(event);
    if (e->action_) e->action_();
  }

  Scheduler* sched_;
  Action action_;
  Function function_ = &run_action;
  void* object_ = this;
  Time time_ = kNever;
  Time period_ = 0;
  std::uint64_t seq_ = 0;        // scheduling order; 0 for an Order::First event
  std::uint32_t slot_ = kIdle;   // place in the heap
  bool first_;
};

class Scheduler {
 public:
  Scheduler() : heap_(new Event*[16]), capacity_(16) {}
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Time now() const { return now_; }

  // Time of the earliest pending event, or kNever. Inline and cached: the
  // virtual MCU asks at every platform call.
  Time next_event_time() const { return next_time_; }
  // A time the run that drives this scheduler stops at (kNever: none), and
  // the earlier of it and the next event: a core that steps its time
  // compares with one value.
  void set_fence(Time t) {
    fence_ = t;
    update_limit();
  }
  Time limit() const { return limit_; }
  // Runs every event due at or before `t`, in order, then sets now to `t`.
  // Events may schedule further events; those due by `t` run too. Returns
  // whether any ran.
  bool run_until(Time t) {
    if (next_time_ > t) {
      if (t > now_) now_ = t;
      return false;
    }
    do {
      run_first();
    } while (next_time_ <= t);
    if (t > now_) now_ = t;
    return true;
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
  std::size_t pending_events() const { return count_; }

 private:
  friend class Event;
  // heap_[0 .. count_) is the heap; its storage only grows.
  void insert(Event& e) {
    if (count_ == capacity_) grow();
    sift_up(&e, count_++);
    refresh_next();
  }
  [[gnu::noinline]] void grow();
  void remove(Event& e);
  [[gnu::noinline]] void reschedule(Event& e);  // moved: up or down from where it stands
  // Runs the earliest event. Out of line, its action called last: a loop
  // of run_first() keeps little across the call.
  [[gnu::noinline]] void run_first();
  // run_first() for a one-shot event, and for a periodic one due again
  // after another: each leaves the queue in order, then runs `e`.
  [[gnu::noinline]] void run_once(Event* e);
  [[gnu::noinline]] void run_moved(Event* e);
  // Places `e` at `slot` or above it.
  void sift_up(Event* e, std::uint32_t slot) {
    while (slot > 0) {
      const std::uint32_t parent = (slot - 1) / 2;
      if (!e->before(*heap_[parent])) break;
      place(heap_[parent], slot);
      slot = parent;
    }
    place(e, slot);
  }
  // Places `e` at `slot` or below it.
  void sift_down(Event* e, std::uint32_t slot);
  void place(Event* e, std::uint32_t slot) {
    heap_[slot] = e;
    e->slot_ = slot;
  }
  void refresh_next() { set_next(count_ == 0 ? kNever : heap_[0]->time_); }
  void set_next(Time t) {
    next_time_ = t;
    update_limit();
  }
  void update_limit() { limit_ = next_time_ < fence_ ? next_time_ : fence_; }

  std::unique_ptr<Event*[]> heap_;
  std::uint32_t capacity_;
  std::uint32_t count_ = 0;
  std::uint64_t next_seq_ = 1;
  Time now_ = 0;
  Time next_time_ = kNever;
  Time fence_ = kNever;
  Time limit_ = kNever;
};

inline void Event::at(Time t) {
  Scheduler& s = *sched_;
  if (t < s.now_) t = s.now_;
  time_ = t;
  seq_ = first_ ? 0 : s.next_seq_++;
  if (slot_ == kIdle) {
    s.insert(*this);
  } else {
    s.reschedule(*this);
  }
}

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
      if (s->action) release(*s);
    }
  }
  // How many are still to run.
  std::size_t pending() const;
  Scheduler& scheduler() const { return sched_; }

 private:
  // A shot is in use while it holds a closure: from at() until the closure
  // starts to run or is cancelled; then it is free for the next at().
  struct Shot {
    explicit Shot(EventSet& set);
    Event event;
    Event::Action action;  // moved out when it runs: it may schedule into the set
    std::uint64_t serial = 0;  // of the closure it holds
  };
  void release(Shot& shot) {
    shot.event.cancel();
    shot.action = nullptr;
    free_.push_back(&shot);
  }
  Scheduler& sched_;
  std::vector<std::unique_ptr<Shot>> shots_;
  std::vector<Shot*> free_;  // the shots not in use, so that at() costs the same however many are
  std::uint64_t next_serial_ = 1;
};

}  // namespace sim
