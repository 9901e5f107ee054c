#include "scheduler.h"

namespace sim {

void Event::cancel() {
  if (slot_ != kIdle) sched_->remove(*this);
}

Scheduler::~Scheduler() {
  // Events that outlive the queue find themselves not pending.
  for (std::uint32_t i = 0; i < count_; ++i) heap_[i]->slot_ = Event::kIdle;
}

void Scheduler::remove(Event& e) {
  const std::uint32_t slot = e.slot_;
  e.slot_ = Event::kIdle;
  Event* last = heap_[--count_];
  if (last != &e) {
    // The last event fills the hole, then goes up or down from there.
    sift_up(last, slot);
    sift_down(last, last->slot_);
  }
  refresh_next();
}

void Scheduler::grow() {
  std::unique_ptr<Event*[]> larger(new Event*[std::size_t{2} * capacity_]);
  for (std::uint32_t i = 0; i < count_; ++i) larger[i] = heap_[i];
  heap_ = std::move(larger);
  capacity_ *= 2;
}

void Scheduler::reschedule(Event& e) {
  sift_up(&e, e.slot_);
  sift_down(&e, e.slot_);
  refresh_next();
}

// The common case, a periodic event that stays first, ends in a jump to its
// action with nothing to keep across it; the other cases go on out of line.
void Scheduler::run_first() {
  Event* e = heap_[0];
  const Time t = e->time_;
  if (t > now_) now_ = t;
  if (e->period_ == 0) return run_once(e);
  // The next period in place of this one: the root moves down at most, and
  // only past a child due before it (often none: a timer's next period is
  // the earliest thing ahead).
  const Time next = t + e->period_;
  e->time_ = next;
  if (!e->first_) e->seq_ = next_seq_++;
  if (count_ > 1 && (heap_[1]->before(*e) || (count_ > 2 && heap_[2]->before(*e)))) {
    return run_moved(e);
  }
  set_next(next);
  e->function_(e->object_);
}

void Scheduler::run_once(Event* e) {
  e->slot_ = Event::kIdle;
  if (--count_ != 0) sift_down(heap_[count_], 0);
  refresh_next();
  e->function_(e->object_);
}

void Scheduler::run_moved(Event* e) {
  sift_down(e, 0);
  refresh_next();
  e->function_(e->object_);
}

void Scheduler::sift_down(Event* e, std::uint32_t slot) {
  for (;;) {
    std::uint32_t child = 2 * slot + 1;
    if (child >= count_) break;
    if (child + 1 < count_ && heap_[child + 1]->before(*heap_[child])) ++child;
    if (!heap_[child]->before(*e)) break;
    place(heap_[child], slot);
    slot = child;
  }
  place(e, slot);
}

// ---------------------------------------------------------------- EventSet

EventSet::Shot::Shot(EventSet& set)
    : event(set.sched_, [this, &set] {
        Event::Action run = std::move(action);
        action = nullptr;
        set.free_.push_back(this);
        run();
      }) {}

EventSet::Ticket EventSet::at(Time t, Event::Action action) {
  Shot* shot = nullptr;
  if (free_.empty()) {
    shots_.push_back(std::make_unique<Shot>(*this));
    shot = shots_.back().get();
  } else {
    shot = free_.back();
    free_.pop_back();
  }
  shot->action = std::move(action);
  shot->serial = next_serial_++;
  shot->event.at(t);
  return Ticket{shot, shot->serial};
}

void EventSet::cancel(const Ticket& ticket) {
  // Shots live as long as the set: the ticket's still points to one.
  Shot* s = static_cast<Shot*>(const_cast<void*>(ticket.shot));
  if (s != nullptr && s->serial == ticket.serial && s->action) release(*s);
}

std::size_t EventSet::pending() const {
  std::size_t n = 0;
  for (const auto& s : shots_) n += s->event.pending() ? 1 : 0;
  return n;
}

}  // namespace sim
