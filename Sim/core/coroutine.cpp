#include "coroutine.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>

// Under AddressSanitizer every switch is announced, so that ASan knows which
// stack runs: the firmware's frames live in the coroutine's heap block, and
// an unannounced switch looks to ASan like a wild jump of the stack pointer.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_ASAN_FIBERS 1
#endif
#endif

#ifdef TAVREL_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim {

struct Coroutine::Contexts {
  ucontext_t host;
  ucontext_t self;
  // The host's stack, as ASan reported it when control last left it.
  const void* host_stack = nullptr;
  std::size_t host_stack_size = 0;
};

namespace {
Coroutine* g_starting = nullptr;  // handed to the trampoline at its first entry

// Announces a switch to the stack [bottom, bottom + size); `fake_stack` keeps
// the leaving side's state, or is null when the leaving side ends for good.
inline void start_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                         [[maybe_unused]] std::size_t size) {
#ifdef TAVREL_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

// Completes a switch on the arriving side; reports the stack left behind.
inline void finish_switch([[maybe_unused]] void* fake_stack,
                          [[maybe_unused]] const void** old_bottom,
                          [[maybe_unused]] std::size_t* old_size) {
#ifdef TAVREL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#endif
}
}  // namespace

Coroutine::Coroutine(std::size_t stack_size)
    : ctx_(std::make_unique<Contexts>()), stack_size_(stack_size) {}

Coroutine::~Coroutine() = default;

void Coroutine::start(std::function<void()> body) {
  if (started_) {
    std::fprintf(stderr, "vboard: the firmware coroutine can be started only once\n");
    std::abort();
  }
  body_ = std::move(body);
  stack_.reset(new char[stack_size_]);
  getcontext(&ctx_->self);
  ctx_->self.uc_stack.ss_sp = stack_.get();
  ctx_->self.uc_stack.ss_size = stack_size_;
  ctx_->self.uc_link = nullptr;
  makecontext(&ctx_->self, &Coroutine::trampoline, 0);
  started_ = true;
}

void Coroutine::trampoline() {
  Coroutine* self = g_starting;
  g_starting = nullptr;
  finish_switch(nullptr, &self->ctx_->host_stack, &self->ctx_->host_stack_size);
  self->body_();
  self->finished_ = true;
  self->running_ = false;
  // The coroutine's stack is done with: no state of it is kept.
  start_switch(nullptr, self->ctx_->host_stack, self->ctx_->host_stack_size);
  setcontext(&self->ctx_->host);
}

void Coroutine::resume() {
  if (!started_ || finished_ || running_) return;
  running_ = true;
  g_starting = this;
  void* host_fake_stack = nullptr;
  start_switch(&host_fake_stack, stack_.get(), stack_size_);
  swapcontext(&ctx_->host, &ctx_->self);
  finish_switch(host_fake_stack, nullptr, nullptr);
  g_starting = nullptr;
}

void Coroutine::yield() {
  if (!running_) return;
  running_ = false;
  void* own_fake_stack = nullptr;
  start_switch(&own_fake_stack, ctx_->host_stack, ctx_->host_stack_size);
  swapcontext(&ctx_->self, &ctx_->host);
  finish_switch(own_fake_stack, &ctx_->host_stack, &ctx_->host_stack_size);
  running_ = true;
}

}  // namespace sim
