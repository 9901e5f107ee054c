// What a model publishes: a list of listeners that hear each event as it
// happens (a pin changed, an SPI frame completed, a console byte went out).
// The model keeps no history of its own; whoever needs one (a waveform
// writer, a trace, a test probe) attaches a listener and records what it
// wants.
//
// A listener is attached either for the life of the model (add) or for the
// life of a Subscription (attach), which detaches it when it goes; a
// Subscription that outlives the model does nothing. Listeners must not
// attach or detach listeners of the same list while they are called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

// A listener's place in a list, given up when the Subscription goes.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> detach) : detach_(std::move(detach)) {}
  ~Subscription() { reset(); }
  Subscription(Subscription&& other) noexcept : detach_(std::move(other.detach_)) {
    other.detach_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      detach_ = std::move(other.detach_);
      other.detach_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Detaches the listener now.
  void reset() {
    if (detach_) detach_();
    detach_ = nullptr;
  }

 private:
  std::function<void()> detach_;
};

template <typename... Args>
class Observers {
 public:
  using Listener = std::function<void(Args...)>;

  // For the life of the model.
  void add(Listener listener) { state_->entries.push_back({0, std::move(listener)}); }
  // Until the returned Subscription goes.
  [[nodiscard]] Subscription attach(Listener listener) {
    const std::uint64_t id = state_->next_id++;
    state_->entries.push_back({id, std::move(listener)});
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (const auto state = weak.lock()) {
        std::erase_if(state->entries, [id](const Entry& e) { return e.id == id; });
      }
    });
  }
  bool empty() const { return state_->entries.empty(); }
  std::size_t size() const { return state_->entries.size(); }

  // Tells every listener, in the order they were attached.
  void notify(Args... args) const {
    for (const Entry& e : state_->entries) e.listener(args...);
  }

 private:
  struct Entry {
    std::uint64_t id;  // 0: for the life of the model
    Listener listener;
  };
  struct State {
    std::vector<Entry> entries;
    std::uint64_t next_id = 1;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sim
