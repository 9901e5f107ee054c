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
