// The emulated core's idle-loop detection (see emulated_core.h): a loop whose
// iteration changes nothing is skipped up to the next event, or ends the run
// when nothing can ever leave it.
#include "emulated_core_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

// The engine's ids of the watched registers up to the masks, in the order
// of WatchedReg.
constexpr int kWatchedRegIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_XPSR};

}  // namespace

// ---------------------------------------------------------------- polling loops


void EmulatedCore::read_watched(std::uint32_t (&out)[kWatchedRegs]) const {
  static_assert(std::size(kWatchedRegIds) == kWatchPrimask);
  static_assert(kWatchedRegIds[kWatchSp] == UC_ARM_REG_SP);
  static_assert(kWatchBasepri == kWatchPrimask + 1 && kWatchedRegs == kWatchBasepri + 1);
  std::uint32_t regs[std::size(kWatchedRegIds)];
  engine_->get(kWatchedRegIds, regs);
  std::memcpy(out, regs, sizeof regs);
  const std::uint32_t* masks = mask_regs();
  out[kWatchPrimask] = masks[0];
  out[kWatchBasepri] = masks[1];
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
  if (mask_regs()[2] & 1u) return true;  // FAULTMASK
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
  const bool dead = fixed && loop_is_dead();
  if (dead && !w.confirmed) fixed = false;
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
    w.it_block = false;
    return;
  }
  // A fixed point: every further iteration repeats this one until an event.
  const std::uint64_t period = cycles_ - w.iteration_start;
  if (dead) {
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
  // The loop as it spins, for park_until: its period and all its reads.
  w.proven = period > 0;
  if (w.proven) {
    w.period = period;
    w.loop_reads = w.reads;
    w.loop_it_block = w.it_block;
  }
  w.head_cycle = cycles_;
  w.iteration_start = cycles_;
  w.reads.clear();
  w.it_block = false;
  if (w.proven && cycles_ < limit_) {
    const std::uint64_t due = stand_until(address, limit_, false);
    if (due != 0) {
      stand(address, period, due);  // the run ends in the loop (run_until_or_park)
      return;
    }
  }
  if (period > 0 && limit_ > cycles_) {
    const std::uint64_t skipped = (limit_ - cycles_) / period * period;
    cycles_ += skipped;
    w.head_cycle = cycles_;
    w.iteration_start = cycles_;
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
  if (standing_ && end > shadow_at_) shadow_at_ += (end - shadow_at_) / w.period * w.period;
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

// When a run may end at `pc` in the proven loop, short of the chunk's
// `limit`: the run's end, not an event, sets the limit, the core is
// parkable (park_until; `parkable` when known already) and nothing is due
// up to the end. Returns the cycle of the next event or SysTick expiry
// then, 0 otherwise.
std::uint64_t EmulatedCore::stand_until(std::uint32_t pc, std::uint64_t limit,
                                        bool parkable_known) const {
  if (!may_park_ || in_it_block(pc) || limit != first_cycle_at(stop_time_)) return 0;
  if (!parkable_known && !parkable()) return 0;
  const std::uint64_t due =
      first_cycle_at(std::min(sched_.next_event_time(), mcu_.systick().next_expiry()));
  return due > limit ? due : 0;
}

// The proven loop at `head` has just come round, the chunk's limit being
// the run's end: the run ends in the loop. It skips whole iterations to
// where it stands at the phase of the loop (the cycles after an arrival at
// the head) at which the next event or SysTick expiry will find it, and
// executes up to there: the last such point at or before the end. (At the
// head itself when the loop holds an IT block, whose conditions the engine
// would not resume, or when no such point fits.) A run ending exactly at
// its end would have skipped to the last arrival before it and executed the
// rest: what the count of executed instructions follows from here on.
void EmulatedCore::stand(std::uint32_t head, std::uint64_t period, std::uint64_t due) {
  Watch& w = watch_;
  const std::uint64_t arrival = cycles_;
  const std::uint64_t end = limit_;
  const std::uint64_t rest = (end - arrival) % period;
  std::uint64_t phase = 0;
  if (!w.loop_it_block) {
    phase = (due - arrival) % period;
    if (end - arrival < phase) phase = 0;
  }
  const std::uint64_t target = arrival + phase + (end - arrival - phase) / period * period;
  cycles_ = target - phase;
  w.iteration_start = cycles_;
  w.head_cycle = cycles_;
  executed_ += rest;
  executed_ -= phase;  // executed from here to the target
  shadow_at_ = end;
  shadow_to_head_ = period - rest;
  stand_pc_ = head;
  stand_phase_ = phase;
  stand_target_ = target;
  stand_new_ = true;
  stand_disturbed_ = false;
  standing_ = true;
  limit_ = target;
}

// After the chunk of a run that stood: where it stands, and the RAM there.
void EmulatedCore::settle_stand() {
  stand_new_ = false;
  if (!standing_) return;
  if (cycles_ != stand_target_) {
    // Not where the loop would have brought it (cannot happen without an
    // exception, which ends the stand): it runs on as the run would.
    standing_ = false;
    return;
  }
  stand_pc_ = pc_;
}

// A core that stands in its loop goes on by the whole iterations that fit
// before the chunk's limit, as the idle skip would take them, provided
// nothing reached it (its place in the loop, no write to its memory from
// outside, the loop's reads and no exception to take: parkable). False when it is to stand on,
// the run ending there. The count of executed instructions follows the run
// ending at its ends: from where that stands, on to the next arrival at the
// head, whose test skips whole iterations, and executed to the limit.
bool EmulatedCore::resume_standing() {
  standing_ = false;
  Watch& w = watch_;
  if (stand_disturbed_ || pc_ != stand_pc_ || cycles_ - w.iteration_start != stand_phase_ ||
      !parkable()) {
    // Something reached the core: it runs on from here, as the other run
    // would have from where it stands.
    if (shadow_at_ > cycles_) executed_ -= shadow_at_ - cycles_;
    return true;
  }
  const std::uint64_t period = w.period;
  const std::uint64_t limit = cycle_limit();
  if (limit > shadow_at_) {
    const std::uint64_t budget = limit - shadow_at_;
    if (shadow_to_head_ < budget) {
      const std::uint64_t rest = (budget - shadow_to_head_) % period;
      executed_ += shadow_to_head_ + rest;
      shadow_to_head_ = period - rest;
    } else {
      executed_ += budget;
      shadow_to_head_ -= budget;
      if (shadow_to_head_ == 0) shadow_to_head_ = period;
    }
    shadow_at_ = limit;
  }
  if (limit > cycles_) {
    const std::uint64_t skipped = (limit - cycles_) / period * period;
    cycles_ += skipped;
    w.iteration_start += skipped;
    w.head_cycle += skipped;
  }
  if (cycles_ < limit && stand_until(pc_, limit, true) != 0) {
    standing_ = true;
    return false;
  }
  executed_ -= limit - cycles_;  // executed from here to the limit
  return true;
}

CoreState EmulatedCore::run_until_or_park(Time t) {
  may_park_ = true;
  run_until(t);
  may_park_ = false;
  return stop_.state;
}

}  // namespace sim
