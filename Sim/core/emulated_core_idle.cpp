// The emulated core's idle-loop detection (see emulated_core.h): a loop whose
// iteration changes nothing is skipped up to the next event, or ends the run
// when nothing can ever leave it.
#include "emulated_core_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// The engine's ids of the watched registers, in the order of WatchedReg.
constexpr int kWatchedRegIds[] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,     UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,    UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};

}  // namespace

// ---------------------------------------------------------------- polling loops


void EmulatedCore::read_watched(std::uint32_t* out) const {
  static_assert(std::size(kWatchedRegIds) == kWatchedRegs);
  static_assert(kWatchedRegIds[kWatchSp] == UC_ARM_REG_SP);
  static_assert(kWatchedRegIds[kWatchPrimask] == UC_ARM_REG_PRIMASK);
  static_assert(kWatchedRegIds[kWatchBasepri] == UC_ARM_REG_BASEPRI);
  // On the stack: the cores of several boards run on several threads.
  int ids[kWatchedRegs];
  void* ptrs[kWatchedRegs];
  for (int i = 0; i < kWatchedRegs; ++i) {
    ids[i] = kWatchedRegIds[i];
    ptrs[i] = &out[i];
  }
  uc_reg_read_batch(engine_->uc, ids, ptrs, kWatchedRegs);
}

bool EmulatedCore::reads_stable() const {
  if (watch_.unstable) return false;
  for (const Watch::Read& r : watch_.reads) {
    const std::uint32_t aligned = r.address & ~3u;
    std::uint32_t now = mcu_.peek32(aligned) >> (8 * (r.address & 3u));
    if (r.size == 1) now &= 0xFFu;
    if (r.size == 2) now &= 0xFFFFu;
    if (now != r.value) return false;
  }
  return true;
}

// A fixed-point loop reading no peripheral that no exception can leave.
bool EmulatedCore::loop_is_dead() const {
  if (!watch_.reads.empty()) return false;
  const std::uint32_t primask = watch_.regs[kWatchPrimask];
  if (primask & 1u) return true;
  if (engine_->get(UC_ARM_REG_FAULTMASK) & 1u) return true;
  if (ipsr_ >= Nvic::kNmi && ipsr_ <= Nvic::kUsageFault) return true;
  // The symbol's name, looked up once per head: the head changes seldom.
  if (watch_.named_head != watch_.head) {
    const ElfSymbol* s = image_.symbol_at(watch_.head);
    watch_.named_head = watch_.head;
    watch_.head_in_default_handler = s != nullptr && s->name == "Default_Handler";
  }
  return watch_.head_in_default_handler;
}

// An exception is entered or returns: the iteration under test, if any, is
// cut short and proves nothing. The head stays under watch (another loop's
// head does not take its place for a while), so that the loop the core
// returns to is taken up again at its next arrival.
void EmulatedCore::interrupt_watch() {
  Watch& w = watch_;
  w.quiet_heads.clear();
  w.proven = false;
  standing_ = false;
  if (w.phase == WatchPhase::NoHead) return;
  w.phase = WatchPhase::HeadNoted;
  w.head_cycle = cycles_;
}

// The PC went backwards: a loop may be running, `address` being its head.
// Each arrival at the head notes the registers and the RAM; an arrival that
// finds them as the previous one left them, after an iteration that wrote
// no peripheral and read only registers that still hold what it read, is at
// a fixed point.
void EmulatedCore::watch_backward(std::uint32_t address) {
  constexpr std::uint64_t kPatience = 2048;  // cycles to wait for the head to come round
  Watch& w = watch_;
  if (!w.quiet_heads.empty() &&
      std::find(w.quiet_heads.begin(), w.quiet_heads.end(), address) != w.quiet_heads.end()) {
    return;
  }
  if (w.phase != WatchPhase::NoHead && address != w.head) {
    if (cycles_ - w.head_cycle < kPatience) return;
    w.phase = WatchPhase::NoHead;
  }
  w.proven = false;
  std::uint32_t regs[kWatchedRegs];
  read_watched(regs);
  const bool same_regs =
      w.phase == WatchPhase::Iterating && std::memcmp(regs, w.regs, sizeof regs) == 0;
  bool fixed = same_regs && !w.wrote && reads_stable() &&
               std::memcmp(w.ram.data(), ram_.get(), watched_ram_) == 0;
  // A loop nothing can leave is declared stopped only after an iteration
  // that started from the registers of the arrival before it: at the same
  // arrival whatever the history of the watch, so that the stop's time
  // depends on the loop alone.
  if (fixed && !w.confirmed && loop_is_dead()) fixed = false;
  if (!fixed) {
    // The next iteration starts from these registers and this RAM.
    w.head = address;
    std::memcpy(w.regs, regs, sizeof regs);
    std::memcpy(w.ram.data(), ram_.get(), watched_ram_);
    w.phase = WatchPhase::Iterating;
    w.confirmed = same_regs;
    w.head_cycle = cycles_;
    w.iteration_start = cycles_;
    w.reads.clear();
    w.wrote = false;
    w.unstable = false;
    return;
  }
  // A fixed point: every further iteration repeats this one until an event.
  const std::uint64_t period = cycles_ - w.iteration_start;
  if (loop_is_dead()) {
    stop_.pc = address;
    const bool in_fault_handler = ipsr_ >= Nvic::kHardFault && ipsr_ <= Nvic::kUsageFault;
    end(in_fault_handler || !fault_.empty() ? CoreState::Faulted : CoreState::Stopped, fault_);
    limit_ = cycles_;
    return;
  }
  if (!idle_skip_ || stepping_) {
    // Stepping through: within this chunk (no event) and without an
    // exception (which resets the watch) this head stays what it is, so it
    // is not tested again meanwhile.
    w.phase = WatchPhase::NoHead;
    w.quiet_heads.push_back(address);
    return;
  }
  if (period > 0 && limit_ > cycles_) {
    const std::uint64_t skipped = (limit_ - cycles_) / period * period;
    cycles_ += skipped;
  }
  // The loop as it spins, for park_until: its period and all its reads.
  w.proven = period > 0;
  if (w.proven) {
    w.period = period;
    w.loop_reads = w.reads;
  }
  w.head_cycle = cycles_;
  w.iteration_start = cycles_;
  w.reads.clear();
  // The run may end here, at the head (run_until_or_park).
  if (w.proven && cycles_ < limit_ && may_stand(address, limit_)) {
    standing_ = true;
    limit_ = cycles_;
  }
}

bool EmulatedCore::loop_stable() const {
  for (const Watch::Read& r : watch_.loop_reads) {
    std::uint32_t now = mcu_.peek32(r.address & ~3u) >> (8 * (r.address & 3u));
    if (r.size == 1) now &= 0xFFu;
    if (r.size == 2) now &= 0xFFFFu;
    if (now != r.value) return false;
  }
  return true;
}

// Whole iterations: after each the core is as it was (its registers, RAM,
// what its reads give), so it stands where the run would have brought it at
// that cycle. What is left to the run's end (less than an iteration) is run
// by the next run_until, exactly as the run would have, as long as nothing
// reaches the core meanwhile.
bool EmulatedCore::park_until(Time t) {
  if (!parkable()) return false;
  Watch& w = watch_;
  const std::uint64_t end = first_cycle_at(t);
  if (end <= cycles_ || idle_until() <= time_of(end)) return false;
  if (std::memcmp(w.ram.data(), ram_.get(), watched_ram_) != 0) return false;
  const std::uint64_t skipped = (end - cycles_) / w.period * w.period;
  cycles_ += skipped;
  w.iteration_start += skipped;
  w.head_cycle += skipped;
  stop_time_ = t;
  halted_ = false;
  watch_hit_.reset();
  const Time reached = time_of(cycles_);
  if (reached > sched_.now()) sched_.set_now(reached);
  return true;
}

// Whether a run that stands at the proven loop's `head` may end there,
// short of the chunk's `limit`: the run's end, not an event, sets the
// limit, nothing is due up to it, and the core is parkable (park_until).
bool EmulatedCore::may_stand(std::uint32_t head, std::uint64_t limit) const {
  return may_park_ && !in_it_block(head) && limit == first_cycle_at(stop_time_) && parkable() &&
         idle_until() > time_of(limit);
}

// A core that stands at its loop's head goes on by the whole iterations
// that fit before the chunk's limit, as the idle skip would take them after
// executing one, provided nothing reached it (the registers, RAM and reads
// of the proven loop unchanged). The run that left it there would have
// executed on to its end, and the next run from there to the head: together
// one iteration, which executed() counts when this one passes the head.
// False when the core is to stand on, the run ending here.
bool EmulatedCore::resume_standing() {
  standing_ = false;
  Watch& w = watch_;
  if (pc_ != w.head || cycles_ != w.iteration_start || !parkable()) return true;
  if (std::memcmp(w.ram.data(), ram_.get(), watched_ram_) != 0) return true;
  const std::uint64_t limit = cycle_limit();
  if (limit > cycles_) {
    const std::uint64_t skipped = (limit - cycles_) / w.period * w.period;
    if (skipped > 0) {
      cycles_ += skipped;
      w.iteration_start += skipped;
      w.head_cycle += skipped;
      executed_ += w.period;
    }
  }
  if (cycles_ < limit && may_stand(w.head, limit)) {
    standing_ = true;
    return false;
  }
  return true;
}

CoreState EmulatedCore::run_until_or_park(Time t) {
  may_park_ = true;
  run_until(t);
  may_park_ = false;
  return stop_.state;
}

}  // namespace sim
