// The emulated core's exceptions: execution priority, entry (stacking,
// tail-chaining), return, and the faults the core raises.
#include "emulated_core_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

namespace {

using emulated::hex32;
using emulated::kFlagsMask;
using emulated::kIpsrMask;
using emulated::kThumbBit;

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;  // to a handler, main stack
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;   // to thread mode, main stack
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFDu;  // to thread mode, process stack
constexpr std::uint32_t kFrameSize = 32;                  // r0-r3, r12, lr, pc, xPSR
constexpr std::uint32_t kStackAlignBit = 1u << 9;         // stacked xPSR: frame realigned
constexpr std::uint32_t kCcrStackAlign = 1u << 9;
constexpr std::uint32_t kScbVtor = 0xE000ED08u;
constexpr std::uint32_t kScbCcr = 0xE000ED14u;

// The xPSR in the handler of `exc`: the flags kept, Thumb state, IPSR = exc.
std::uint32_t EntryXpsr(std::uint32_t xpsr, int exc) {
  return (xpsr & kFlagsMask) | kThumbBit | static_cast<std::uint32_t>(exc);
}

}  // namespace

// ---------------------------------------------------------------- exceptions

const std::uint32_t* EmulatedCore::mask_regs() const {
  if (!masks_known_) {
    static constexpr int kRegs[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    engine_->get(kRegs, mask_regs_);
    masks_known_ = true;
  }
  return mask_regs_;
}

CoreEngine::Masks EmulatedCore::masks() const {
  const std::uint32_t* values = mask_regs();
  Masks m;
  m.primask = (values[0] & 1u) != 0;
  m.basepri = static_cast<std::uint8_t>(values[1] & 0xFFu);
  m.faultmask = (values[2] & 1u) != 0;
  return m;
}

bool EmulatedCore::unmasked_pending() const {
  return nvic_.deliverable() && arbitrate(masks()) >= 0;
}

void EmulatedCore::take_exceptions() {
  watch_mask_ = false;
  while (stop_.state == CoreState::Running && nvic_.deliverable()) {
    bool masked = false;
    const int exc = arbitrate(masks(), &masked);
    if (exc < 0) {
      // Held back by PRIMASK, BASEPRI or FAULTMASK: watch the instructions that change them.
      watch_mask_ = masked;
      return;
    }
    enter(exc, false);
  }
}

void EmulatedCore::enter(int exc, bool tail_chained) {
  Engine& e = *engine_;
  waiting_ = false;
  interrupt_watch();
  if (!tail_chained) {
    // What the frame holds, read in one go: r0-r3, r12, lr, xPSR; and SP.
    static constexpr int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                    UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                                    UC_ARM_REG_XPSR, UC_ARM_REG_SP};
    std::uint32_t regs[std::size(kRegs)];
    e.get(kRegs, regs);
    const std::uint32_t xpsr = regs[6];
    const std::uint32_t sp = regs[7];
    const bool force_align = (mcu_.peek32(kScbCcr) & kCcrStackAlign) != 0;
    const std::uint32_t realign = force_align ? (sp & 4u) : 0u;
    const std::uint32_t frame = (sp - kFrameSize) & ~(force_align ? 4u : 0u);
    if (!in_ram(frame, kFrameSize)) {
      stop_.pc = pc_;
      end(CoreState::Faulted, "lockup: exception entry with the stack pointer at " + hex32(sp) +
                                  ", outside RAM (stack overflow)");
      return;
    }
    const std::uint32_t words[8] = {regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], pc_,
                                    (xpsr & ~kStackAlignBit) | (realign ? kStackAlignBit : 0u)};
    std::memcpy(ram_.get() + (frame - kRamBase), words, sizeof words);
    if (frame < lowest_sp_) lowest_sp_ = frame;
    static constexpr int kEntryRegs[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    std::uint32_t entry[] = {frame, ipsr_ == 0 ? kExcReturnThread : kExcReturnHandler,
                             EntryXpsr(xpsr, exc)};
    e.set(kEntryRegs, entry);
  } else {
    e.set(UC_ARM_REG_XPSR, EntryXpsr(e.get(UC_ARM_REG_XPSR), exc));
  }
  nvic_.activate(exc);
  ipsr_ = exc;
  const std::uint32_t vtor = mcu_.peek32(kScbVtor);
  const std::uint32_t vector = read32(vtor + 4u * static_cast<std::uint32_t>(exc));
  cycles_ += tail_chained ? kTailChainCycles : kEntryCycles;
  if ((vector & 1u) == 0) {
    pc_ = vector;
    raise_fault("usage fault: vector " + std::to_string(exc) + " (" + hex32(vector) +
                ") is not a Thumb address");
    return;
  }
  pc_ = vector & ~1u;
}

void EmulatedCore::exception_return() {
  Engine& e = *engine_;
  const std::uint32_t exc_return = pc_ | 1u;
  if (ipsr_ == 0 || (exc_return != kExcReturnHandler && exc_return != kExcReturnThread)) {
    const std::string why = ipsr_ == 0 ? "a branch to " + hex32(exc_return) + " in thread mode"
                            : exc_return == kExcReturnProcess
                                ? "a return to the process stack, which this firmware never uses"
                                : "an invalid EXC_RETURN " + hex32(exc_return);
    pc_ = exc_return & ~1u;
    raise_fault("usage fault: " + why);
    return;
  }
  // What beats the priority of the context returned to is tail-chained:
  // the frame stays as it is. The masks are the engine's registers, read
  // only when something waits.
  nvic_.complete(ipsr_);
  const int next = nvic_.deliverable() ? arbitrate(masks()) : -1;
  if (next >= 0) {
    e.set(UC_ARM_REG_LR, exc_return);
    enter(next, true);
    return;
  }
  const std::uint32_t sp = e.get(UC_ARM_REG_SP);
  if (!in_ram(sp, kFrameSize)) {
    stop_.pc = exc_return;
    end(CoreState::Faulted,
        "lockup: exception return with the stack pointer at " + hex32(sp) + ", outside RAM");
    return;
  }
  std::uint32_t words[8];
  std::memcpy(words, ram_.get() + (sp - kRamBase), sizeof words);
  const std::uint32_t xpsr = words[7];
  static constexpr int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                  UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                                  UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  std::uint32_t regs[] = {words[0],
                          words[1],
                          words[2],
                          words[3],
                          words[4],
                          words[5],
                          sp + kFrameSize + ((xpsr & kStackAlignBit) ? 4u : 0u),
                          xpsr & ~kStackAlignBit};
  e.set(kRegs, regs);
  pc_ = words[6] & ~1u;
  ipsr_ = static_cast<int>(xpsr & kIpsrMask);
  const bool to_thread = exc_return == kExcReturnThread;
  if (to_thread != (ipsr_ == 0) || (xpsr & kThumbBit) == 0) {
    raise_fault("usage fault: the stacked xPSR " + hex32(xpsr) + " does not fit EXC_RETURN " +
                hex32(exc_return));
    return;
  }
  interrupt_watch();
}

// An exception return met inside the engine's run, with nothing due
// before it: carried out there, the engine going on at the return address
// (or at the vector of what it tail-chains to) without stopping. Leaving
// the engine and entering it again costs about a thousand host
// instructions, and every interrupt returns. What is done is what the run
// does between two chunks (the return, the time, the exceptions due, a new
// chunk), so the run is the same either way. False, with nothing done, when
// the run stops here anyway (halted or stepping for the debugger, a stand
// taken, something due); true otherwise, the engine stopping when what the
// return led to ends the chunk (a lockup, something due).
bool EmulatedCore::return_in_engine() {
  if (halted_ || stepping_ || stand_new_ || cycles_ >= limit_) return false;
  Engine& e = *engine_;
  pc_ = e.get(UC_ARM_REG_PC);
  exception_return();
  if (stop_.state == CoreState::Running && cycles_ < limit_) {
    catch_up();
    take_exceptions();
  }
  if (stop_.state != CoreState::Running || cycles_ >= cycle_limit()) {
    // The engine cannot go on at pc_ by a write of its PC (which would
    // cancel the stop): the next chunk starts there.
    pc_settled_ = true;
    uc_emu_stop(e.uc);
    return true;
  }
  begin_chunk();
  e.set(UC_ARM_REG_PC, pc_ | 1u);
  return true;
}

// A fault the core raises: the configurable faults are not enabled by this
// firmware, so it escalates to HardFault, taken at once (from a HardFault
// or NMI handler: lockup).
void EmulatedCore::raise_fault(const std::string& what) {
  const std::string located = what + " at " + hex32(pc_) + " (" + image_.describe(pc_) + ")";
  if (fault_.empty()) fault_ = located;
  if (ipsr_ == Nvic::kHardFault || ipsr_ == Nvic::kNmi) {
    stop_.pc = pc_;
    end(CoreState::Faulted, "lockup: " + located);
    return;
  }
  nvic_.set_pending(Nvic::kHardFault);
  int group = 0;
  if (nvic_.most_urgent(group) == Nvic::kHardFault) {
    enter(Nvic::kHardFault, false);
  }
}

void EmulatedCore::end(CoreState state, const std::string& fault) {
  if (stop_.state != CoreState::Running) return;
  stop_.state = state;
  stop_.time = time_of(cycles_);
  const std::uint32_t pc = stop_.pc.value_or(0);
  stop_.pc = pc;
  stop_.place = image_.describe(pc);
  const ElfSymbol* s = image_.symbol_at(pc);
  if (s != nullptr) stop_.place = s->name;
  stop_.fault = fault;
}

}  // namespace sim
