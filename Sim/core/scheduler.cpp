#include "scheduler.h"

namespace sim {

void Event::at(Time t) {
  Scheduler& s = *sched_;
  if (t < s.now_) t = s.now_;
  time_ = t;
  seq_ = first_ ? 0 : s.next_seq_++;
  if (slot_ == kIdle) {
    s.insert(*this);
  } else {
    // Moved: up or down from where it stands.
    s.sift_up(slot_);
    s.sift_down(slot_);
    s.refresh_next();
  }
}

void Event::cancel() {
  if (slot_ != kIdle) sched_->remove(*this);
}

Scheduler::~Scheduler() {
  // Events that outlive the queue find themselves not pending.
  for (Event* e : heap_) e->slot_ = Event::kIdle;
}

void Scheduler::insert(Event& e) {
  const auto slot = static_cast<std::uint32_t>(heap_.size());
  heap_.push_back(&e);
  e.slot_ = slot;
  sift_up(slot);
  refresh_next();
}

void Scheduler::remove(Event& e) {
  const std::uint32_t slot = e.slot_;
  e.slot_ = Event::kIdle;
  Event* last = heap_.back();
  heap_.pop_back();
  if (last != &e) {
    place(last, slot);
    sift_up(slot);
    sift_down(last->slot_);
  }
  refresh_next();
}

void Scheduler::sift_up(std::uint32_t slot) {
  Event* e = heap_[slot];
  while (slot > 0) {
    const std::uint32_t parent = (slot - 1) / 2;
    if (!e->before(*heap_[parent])) break;
    place(heap_[parent], slot);
    slot = parent;
  }
  place(e, slot);
}

void Scheduler::sift_down(std::uint32_t slot) {
  Event* e = heap_[slot];
  const auto size = static_cast<std::uint32_t>(heap_.size());
  for (;;) {
    std::uint32_t child = 2 * slot + 1;
    if (child >= size) break;
    if (child + 1 < size && heap_[child + 1]->before(*heap_[child])) ++child;
    if (!heap_[child]->before(*e)) break;
    place(heap_[child], slot);
    slot = child;
  }
  place(e, slot);
}

void Scheduler::run_first() {
  Event* e = heap_.front();
  e->slot_ = Event::kIdle;
  Event* last = heap_.back();
  heap_.pop_back();
  if (last != e) {
    place(last, 0);
    sift_down(0);
  }
  refresh_next();
  if (e->time_ > now_) now_ = e->time_;
  ++runs_;
  if (e->action_) e->action_();
}

// ---------------------------------------------------------------- EventSet

EventSet::Shot::Shot(Scheduler& s)
    : event(s, [this] {
        Event::Action run = std::move(action);
        action = nullptr;
        run();
      }) {}

EventSet::Ticket EventSet::at(Time t, Event::Action action) {
  Shot* shot = nullptr;
  for (auto& s : shots_) {
    if (!s->event.pending() && !s->action) {
      shot = s.get();
      break;
    }
  }
  if (shot == nullptr) {
    shots_.push_back(std::make_unique<Shot>(sched_));
    shot = shots_.back().get();
  }
  shot->action = std::move(action);
  shot->serial = next_serial_++;
  shot->event.at(t);
  return Ticket{shot, shot->serial};
}

void EventSet::cancel(const Ticket& ticket) {
  // Shots live as long as the set: the ticket's still points to one.
  Shot* s = static_cast<Shot*>(const_cast<void*>(ticket.shot));
  if (s != nullptr && s->serial == ticket.serial && s->event.pending()) {
    s->event.cancel();
    s->action = nullptr;
  }
}

std::size_t EventSet::pending() const {
  std::size_t n = 0;
  for (const auto& s : shots_) n += s->event.pending() ? 1 : 0;
  return n;
}

}  // namespace sim
