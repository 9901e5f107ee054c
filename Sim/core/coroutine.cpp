#include "coroutine.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

struct Coroutine::Contexts {
  ucontext_t host;
  ucontext_t self;
};

namespace {
Coroutine* g_starting = nullptr;  // handed to the trampoline at its first entry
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
  self->body_();
  self->finished_ = true;
  self->running_ = false;
  setcontext(&self->ctx_->host);
}

void Coroutine::resume() {
  if (!started_ || finished_ || running_) return;
  running_ = true;
  g_starting = this;
  swapcontext(&ctx_->host, &ctx_->self);
  g_starting = nullptr;
}

void Coroutine::yield() {
  if (!running_) return;
  running_ = false;
  swapcontext(&ctx_->self, &ctx_->host);
  running_ = true;
}

}  // namespace sim
