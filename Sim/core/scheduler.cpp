#include "scheduler.h"

namespace sim {

Scheduler::EventId Scheduler::at(Time at, Action action) {
  if (at < now_) at = now_;
  const EventId id = next_id_++;
  queue_.emplace(Key{at, id}, std::move(action));
  by_id_.emplace(id, at);
  refresh_next();
  return id;
}

void Scheduler::cancel(EventId id) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  queue_.erase(Key{it->second, id});
  by_id_.erase(it);
  refresh_next();
}

bool Scheduler::pending(EventId id) const { return by_id_.count(id) != 0; }

bool Scheduler::run_next(Time limit) {
  if (queue_.empty()) return false;
  const auto first = queue_.begin();
  if (first->first.first > limit) return false;
  const Key key = first->first;
  Action action = std::move(first->second);
  queue_.erase(first);
  by_id_.erase(key.second);
  refresh_next();
  now_ = key.first;
  action();
  return true;
}

void Scheduler::run_until(Time t) {
  while (run_next(t)) {
  }
  if (t > now_) now_ = t;
}

}  // namespace sim
