#include "native_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
NativeFirmware g_firmware;
bool g_firmware_registered = false;
}  // namespace

void register_native_firmware(const NativeFirmware& firmware) {
  g_firmware = firmware;
  g_firmware_registered = true;
}

const NativeFirmware* native_firmware() { return g_firmware_registered ? &g_firmware : nullptr; }

NativeCore::NativeCore(Mcu& mcu) : CoreEngine(mcu) {}

NativeCore::~NativeCore() {
  if (current_ == this) current_ = nullptr;
}

void NativeCore::set_vectors(const Handler* table, int count, Handler default_handler) {
  vectors_.fill(nullptr);
  for (int i = 0; i < count && i < Nvic::kExceptions; ++i) {
    vectors_[static_cast<std::size_t>(i)] = table[i];
  }
  default_handler_ = default_handler;
}

void NativeCore::set_basepri(std::uint8_t value) {
  basepri_ = value;
  quiet_tick_reads_ = 0;
  if (nvic_.deliverable()) take_exceptions();
}

// ---------------------------------------------------------------- time

void NativeCore::advance_to(Time t) {
  if (CoreEngine::advance_to(t)) happened_ = true;
}

// Nothing the firmware reads changes before the next event: time goes
// there at once (or to the stop time, if that comes first).
void NativeCore::skip_idle() {
  nop_spins_ = 0;
  Time target = sched_.limit();  // the next event or the stop
  const Time earliest = sched_.now() + kWaitCost;
  if (target == kNever || target < earliest) target = earliest;  // nothing ahead: plain pace
  advance_to(target);
  if (nvic_.deliverable()) take_exceptions();
  if (sched_.now() >= stop_) reach_stop();
}

void NativeCore::nop() {
  quiet_tick_reads_ = 0;
  ++nop_spins_;
  if (primask_ || fatal_context()) {
    // Nothing but a fault takes the core out of a masked spin: time goes in
    // small steps until it is plainly endless.
    if (nop_spins_ >= kHaltSpins) {
      halt(primask_ ? "endless loop with interrupts disabled" : "endless loop in a fault handler");
    }
    step(kNopCost);
    return;
  }
  if (nop_spins_ >= kSpinLimit) {
    skip_idle();
    nop_spins_ = kSpinLimit;
    return;
  }
  step(kNopCost);
}

// ---------------------------------------------------------------- exceptions

// Each handler runs to its return; what then beats the interrupted code is
// tail-chained. The common case, the tick from thread mode (one system
// exception pending, nothing active, nothing masked), is taken with no
// arbitration, and on its return only something pending since needs any.
void NativeCore::take_exceptions() {
  int lone = 0;
  if (!nvic_.lone_system_exception(lone) || primask_ || basepri_ != 0 || halted_) {
    take_arbitrated();
    return;
  }
  nvic_.activate_lone(lone);
  enter_handler(lone);
  if (nvic_.complete_system(lone)) take_arbitrated();
}

void NativeCore::take_arbitrated() {
  int exc = arbitrate(masks());
  while (exc >= 0 && !halted_) {
    run_handler(exc);
    exc = exception_return(exc, masks());
  }
}

void NativeCore::run_handler(int exc) {
  nvic_.activate(exc);
  enter_handler(exc);
}

inline void NativeCore::enter_handler(int exc) {
  quiet_tick_reads_ = 0;
  nop_spins_ = 0;
  const Time entered = sched_.now() + kExceptionEntryCost;
  if (entered < horizon()) {
    sched_.set_now(entered);
  } else {
    advance_to(entered);
  }
  const Handler handler = vectors_[static_cast<std::size_t>(exc)];
  if (handler != nullptr) {
    handler();
  } else if (default_handler_ != nullptr) {
    default_handler_();
  }
  quiet_tick_reads_ = 0;
  happened_ = true;  // the interrupted code's last look is older than the handler's work
  nop_spins_ = 0;
}

bool NativeCore::fatal_context() const {
  const int exc = nvic_.active_exception();
  if (exc == 0) return false;
  if (exc >= Nvic::kNmi && exc <= Nvic::kUsageFault) return true;
  const Handler handler = vectors_[static_cast<std::size_t>(exc)];
  return handler == nullptr || handler == default_handler_;
}

void NativeCore::halt(const std::string& reason) {
  halted_ = true;
  halt_reason_ = reason;
  halt_exception_ = nvic_.active_exception();
  halt_time_ = sched_.now();
  if (coroutine_.running()) {
    final_state_ = CoreState::Stopped;
    coroutine_.yield();  // never resumed
  }
  // The firmware can never continue from here and the caller cannot unwind.
  std::fprintf(stderr,
               "vboard: the virtual core halted (%s) while called directly from the test; "
               "run such code with NativeBoard::start() to observe the halt\n",
               reason.c_str());
  std::abort();
}

void NativeCore::reset_request() {
  mcu_.take_reset_request();
  reset_halt_ = true;
  halt("system reset requested");
}

std::string NativeCore::halt_place() const {
  if (!halted_) return "";
  if (reset_halt_) return "SYSRESETREQ";
  static const char* const kFaultHandlers[] = {"NMI_Handler", "HardFault_Handler",
                                               "MemManage_Handler", "BusFault_Handler",
                                               "UsageFault_Handler"};
  const int exc = halt_exception_;
  if (exc == 0) return "Error_Handler";  // the firmware's only masked spin in thread mode
  if (exc >= Nvic::kNmi && exc <= Nvic::kUsageFault) return kFaultHandlers[exc - Nvic::kNmi];
  const Handler handler = vectors_[static_cast<std::size_t>(exc)];
  if (handler == nullptr || handler == default_handler_) return "Default_Handler";
  return "exception " + std::to_string(exc);
}

void NativeCore::reach_stop() {
  if (coroutine_.running()) coroutine_.yield();
}

// ---------------------------------------------------------------- running

void NativeCore::start(std::function<void()> entry) {
  started_ = true;
  coroutine_.start(std::move(entry));
}

CoreState NativeCore::run_until(Time t) {
  if (!started_ || final_state_ != CoreState::Running) {
    if (t > sched_.now()) idle_until(t);
    return final_state_;
  }
  stop_ = t;
  sched_.set_fence(t);
  coroutine_.resume();
  stop_ = kNever;
  sched_.set_fence(kNever);
  if (coroutine_.finished()) final_state_ = CoreState::Returned;
  if (final_state_ != CoreState::Running && t > sched_.now()) idle_until(t);
  return final_state_;
}

CoreStop NativeCore::stop() const {
  CoreStop stop;
  stop.state = final_state_;
  if (halted_) {
    stop.state = CoreState::Stopped;
    stop.time = halt_time_;
    stop.place = halt_place();
  }
  return stop;
}

void NativeCore::idle_until(Time until) {
  for (;;) {
    if (nvic_.deliverable() && !halted_) take_exceptions();
    const Time next = horizon();
    if (next > until) break;
    advance_to(next);
  }
  if (until > sched_.now()) advance_to(until);
  if (nvic_.deliverable() && !halted_) take_exceptions();
}

}  // namespace sim
