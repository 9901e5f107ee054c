// A stackful coroutine over ucontext: the firmware's main runs on a stack of
// its own, and the board switches between it and the host (the test or the
// runner) at well-defined points. Single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

class Coroutine {
 public:
  explicit Coroutine(std::size_t stack_size = std::size_t{1} << 20);
  ~Coroutine();
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // Prepares `body` to run on the coroutine's stack; nothing runs yet.
  void start(std::function<void()> body);
  // From the host: runs the coroutine until it yields or its body returns.
  void resume();
  // From inside the coroutine: switches back to the host; returns at the
  // next resume().
  void yield();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  bool running() const { return running_; }  // control is inside the coroutine

 private:
  static void trampoline();
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  std::size_t stack_size_;
  std::unique_ptr<char[]> stack_;
  std::function<void()> body_;
  bool started_ = false;
  bool finished_ = false;
  bool running_ = false;
};

}  // namespace sim
