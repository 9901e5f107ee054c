// The native core: the firmware compiled for the PC runs its main and its
// interrupt handlers here, against the register-level MCU model. The
// firmware's register accesses arrive through the register seam of the
// platform layer; this core is the CPU side behind it:
//  - every bus access costs kBusAccessCost of virtual time and is an
//    interrupt point;
//  - the wait points of the platform layer (one turn of a polling loop, a
//    read of the millisecond tick) cost kWaitCost and may skip idle time;
//  - PRIMASK and BASEPRI are the core's registers: changing them costs no
//    time, and unmasking takes what became pending at once;
//  - exceptions are taken with the NVIC's priorities: the handler from the
//    vector table runs right there, nested on the interrupted code's stack,
//    as on silicon; on its return the next pending one is tail-chained.
// Pure computation takes no virtual time on this core.
//
// Idle time is skipped only at a wait point, only up to the next scheduled
// event (a peripheral's, the chip's, the air's, the SysTick's or the run's
// stop time), so skipping never moves an event:
//  - one turn of a polling loop (the platform layer found its flag not yet
//    set) skips at once when nothing happened since that read (no event, no
//    SysTick expiry, no exception): nothing the loop reads changes before
//    the next event; otherwise it costs one wait and the loop looks again;
//  - a tick read skips when it is the kTickPollReads-th read of the tick in
//    a row with nothing in between (no bus access, no PRIMASK or BASEPRI
//    change, no exception): the firmware is polling the tick. Fewer reads
//    in a row (a time stamp, then one comparison) are no wait.
// What runs, and when, depends only on the sequence of accesses and wait
// points, so every build type of the firmware gives the same times.
//
// Halting: __NOP spun kHaltSpins times in a row with PRIMASK set
// (Error_Handler) or inside a fault handler or the default handler is a
// stopped core. A __NOP spin with interrupts open waits for an event.
//
// Two ways to run the firmware: start() prepares an entry (the reset
// handler) on a coroutine, run_until() runs it to a virtual time; or a test
// calls firmware functions directly, and their accesses take interrupts on
// the calling thread (idle_until() lets time pass with the core idle).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core_engine.h"
#include "core_stop.h"
#include "coroutine.h"
#include "mcu.h"
#include "scheduler.h"

namespace sim {

class NativeCore : public CoreEngine {
 public:
  using Handler = void (*)();

  static constexpr Time kBusAccessCost = 42 * kNs;        // about two bus cycles at 48 MHz
  static constexpr Time kWaitCost = 42 * kNs;             // one turn of a polling loop
  static constexpr Time kNopCost = 21 * kNs;              // one __NOP
  static constexpr Time kExceptionEntryCost = 250 * kNs;  // stacking and vector fetch
  static constexpr std::uint32_t kSpinLimit = 64;         // __NOPs in a row that make a spin
  static constexpr std::uint32_t kHaltSpins = 10000;      // masked __NOPs in a row: halted
  static constexpr std::uint32_t kTickPollReads = 3;      // tick reads in a row that make a poll

  explicit NativeCore(Mcu& mcu);
  ~NativeCore();
  NativeCore(const NativeCore&) = delete;
  NativeCore& operator=(const NativeCore&) = delete;

  // The core the register seam serves (the board's).
  static NativeCore* current() { return current_; }
  static void set_current(NativeCore* core) { current_ = core; }

  // Vector table indexed by exception number (entry 0, the initial stack
  // pointer, unused); `default_handler` is the shared handler of unused
  // interrupts (a core spinning in it is stopped).
  void set_vectors(const Handler* table, int count, Handler default_handler);
  Handler vector(int exc) const { return vectors_[exc]; }

  // ------------------------------------------------------------ the register seam
  std::uint32_t read32(std::uint32_t address) {
    access();
    return mcu_.read32(address);
  }
  std::uint8_t read8(std::uint32_t address) {
    access();
    return mcu_.read8(address);
  }
  void write32(std::uint32_t address, std::uint32_t value) {
    access();
    mcu_.write32(address, value);
    if (mcu_.reset_requested()) reset_request();
    if (nvic_.deliverable()) take_exceptions();
  }
  void write8(std::uint32_t address, std::uint8_t value) {
    access();
    mcu_.write8(address, value);
    if (mcu_.reset_requested()) reset_request();
    if (nvic_.deliverable()) take_exceptions();
  }
  // One turn of a polling loop whose flag was found not set.
  void poll_turn() {
    if (happened_) {
      step(kWaitCost);
    } else {
      skip_idle();
    }
  }
  // A read of the millisecond tick.
  void tick_read() {
    nop_spins_ = 0;
    if (++quiet_tick_reads_ >= kTickPollReads) {
      skip_idle();
    } else {
      step(kWaitCost);
    }
  }
  void nop();

  // ------------------------------------------------------------ core registers
  bool primask() const { return primask_; }
  void set_primask(bool masked) {
    primask_ = masked;
    quiet_tick_reads_ = 0;
    if (!masked && nvic_.deliverable()) take_exceptions();
  }
  std::uint8_t basepri() const { return basepri_; }
  void set_basepri(std::uint8_t value);
  // Execution priority: active exceptions, PRIMASK, BASEPRI.
  int execution_priority() const { return CoreEngine::execution_priority(masks()); }

  // ------------------------------------------------------------ running
  // Prepares `entry` (the reset handler) on a coroutine of its own; nothing
  // runs before run_until().
  void start(std::function<void()> entry);
  bool started() const { return started_; }
  // Runs the firmware until the first access or wait point at or after `t`,
  // until it halts (Stopped), or until the entry returns (Returned); a later
  // call resumes it. Once halted or returned, time still advances to `t`
  // with the core stopped and the same state is returned. Without start():
  // idle_until(t), and Running.
  CoreState run_until(Time t);
  // Core idle (nothing in thread mode): events and exceptions up to `t`.
  void idle_until(Time t);

  bool halted() const { return halted_; }
  // Why the core halted ("endless loop with interrupts disabled").
  const std::string& halt_reason() const { return halt_reason_; }
  // Exception number of the handler the core stopped in (0: thread mode).
  int halt_exception() const { return halt_exception_; }
  // How the run stands: Running, Stopped (halted) with its time and the
  // handler it stopped in, by the vector table's names ("Error_Handler" for
  // the masked spin in thread mode, the fault handlers, "Default_Handler", "SYSRESETREQ" at a system reset request),
  // or Returned. This core has no program counter to give.
  CoreStop stop() const;

 private:
  // The firmware requested a system reset. The firmware's own state lives
  // in the PC process here and cannot start again from the vector table,
  // so the core halts at the request, the hardware left as it was.
  void reset_request();
  Masks masks() const { return Masks{primask_, basepri_, false}; }
  void access() {
    quiet_tick_reads_ = 0;
    nop_spins_ = 0;
    step(kBusAccessCost);
    happened_ = false;  // the access sees the state after what came before it
  }
  // Time passes by `cost`; events and exceptions on the way; the stop.
  // The common case first: nothing falls due and the stop is not reached.
  // The scheduler's limit is the earlier of the next event and the stop.
  void step(Time cost) {
    const Time t = sched_.now() + cost;
    if (t < sched_.limit()) {
      sched_.set_now(t);
      if (!nvic_.deliverable()) return;
      take_exceptions();
    } else {
      advance_to(t);
      if (nvic_.deliverable()) take_exceptions();
    }
    if (sched_.now() >= stop_) reach_stop();
  }
  // Events and SysTick expiries up to `t`, in time order. Out of line:
  // the callers' common case passes no event.
  [[gnu::noinline]] void advance_to(Time t);
  void skip_idle();
  void take_exceptions();
  // take_exceptions() by arbitration, whatever the state.
  [[gnu::noinline]] void take_arbitrated();
  void run_handler(int exc);
  // Entry into an activated exception: its cost in time, then its handler
  // to its return.
  void enter_handler(int exc);
  bool fatal_context() const;
  void halt(const std::string& reason);
  void reach_stop();
  std::string halt_place() const;

  static inline NativeCore* current_ = nullptr;
  std::array<Handler, Nvic::kExceptions> vectors_{};
  Handler default_handler_ = nullptr;

  bool primask_ = false;
  std::uint8_t basepri_ = 0;
  std::uint32_t quiet_tick_reads_ = 0;  // tick reads in a row with nothing in between
  bool happened_ = false;  // an event, SysTick expiry or exception since the last access
  std::uint32_t nop_spins_ = 0;

  Coroutine coroutine_;
  bool started_ = false;
  CoreState final_state_ = CoreState::Running;
  Time stop_ = kNever;
  bool halted_ = false;
  bool reset_halt_ = false;  // halted at a system reset request
  std::string halt_reason_;
  int halt_exception_ = 0;
  Time halt_time_ = 0;
};

// The firmware a native build links in, registered by its platform layer:
// its vector table and default handler. Absent in a build without one.
struct NativeFirmware {
  const NativeCore::Handler* vectors = nullptr;
  int count = 0;
  NativeCore::Handler default_handler = nullptr;
};
void register_native_firmware(const NativeFirmware& firmware);
const NativeFirmware* native_firmware();

}  // namespace sim
