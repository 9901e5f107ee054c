// The Cortex-M3's nested vectored interrupt controller and system control
// block, as seen on the bus (NVIC at 0xE000E100, SCB at 0xE000ED00), and the
// exception state of the core that both share: which exceptions are pending
// and which are active.
//
// NVIC: ISER/ICER (enable set/clear, 60 device interrupts in two words),
// ISPR/ICPR (pending set/clear), IABR (active, read-only), IPR (one priority
// byte each, only the top 4 bits implemented). SCB: CPUID, ICSR (pend and
// clear SysTick and PendSV, pend NMI; the active and the pending vector),
// VTOR, AIRCR (written only with the key 0x05FA; PRIGROUP splits priorities
// into a group and a sub-priority), SCR, CCR, SHPR1..3 (priorities of the
// configurable system exceptions), SHCSR and the fault status registers.
//
// Device interrupts are level inputs here (the EXTI lines): an asserted
// input makes its interrupt pending; still asserted when its handler
// returns, it is pending again, and a pending bit cleared through ICPR comes
// back while the input stays asserted.
//
// The core works the exceptions through this interface: it asks for the
// most urgent pending exception, compares its group priority with its own
// execution priority (which also depends on PRIMASK and BASEPRI, the core's
// registers), activates it, and completes it on return. Exception numbers:
// 1 reset, 2 NMI, 3 HardFault, ..., 15 SysTick, 16 + n device interrupt n.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "peripheral.h"

namespace sim {

class Mcu;

class Nvic : public Peripheral {
 public:
  static constexpr std::uint32_t kNvicBase = 0xE000E100u;
  static constexpr std::uint32_t kScbBase = 0xE000ED00u;
  // Offsets from kNvicBase.
  static constexpr std::uint32_t ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180,
                                 IABR = 0x200, IPR = 0x300;
  // Offsets from kScbBase.
  static constexpr std::uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10,
                                 CCR = 0x14, SHPR1 = 0x18, SHPR2 = 0x1C, SHPR3 = 0x20,
                                 SHCSR = 0x24, CFSR = 0x28, HFSR = 0x2C;
  static constexpr std::uint32_t kCpuid = 0x411FC231u;  // Cortex-M3 r1p1

  static constexpr int kDeviceIrqs = 60;
  static constexpr int kSystemExceptions = 16;
  static constexpr int kExceptions = kSystemExceptions + kDeviceIrqs;
  static constexpr int kPriorityBits = 4;
  static constexpr int kThreadPriority = 256;  // execution priority with nothing active

  static constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                       kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
  static constexpr int exception_of_irq(int irq) { return kSystemExceptions + irq; }

  explicit Nvic(Mcu& mcu);

  // The SCB and the NVIC are two regions of one block: offsets below
  // 0x1000 are from kNvicBase, the SCB's are given as kScbOffset + offset.
  static constexpr std::uint32_t kScbOffset = kScbBase - kNvicBase;
  static std::span<const Register> table();

  // ------------------------------------------------------------ inputs
  // Level of device interrupt input `irq` (the EXTI's requests).
  void set_irq_input(int irq, bool asserted);
  // Sets exception `exc` pending (SysTick expiry, a fault raised by the model).
  void set_pending(int exc);
  void clear_pending(int exc);

  // ------------------------------------------------------------ the core's side
  // True when some exception is pending and enabled; cheap, for every access.
  bool deliverable() const { return deliverable_; }
  // The pending, enabled exception with the best group priority (ties: the
  // lowest number), or -1; its group priority in `group`.
  int most_urgent(int& group) const {
    if ((pending_ & enabled_) == 0 && sys_pending_ != 0 && (sys_pending_ & (sys_pending_ - 1)) == 0) {
      // One system exception pending, nothing else: the common tick.
      const int exc = __builtin_ctz(sys_pending_);
      group = group_[exc];
      return exc;
    }
    return most_urgent_of_several(group);
  }
  // Group priority of an exception under the current grouping: NMI -2,
  // HardFault -1, the others from their priority byte.
  int group_priority(int exc) const { return group_[exc]; }
  // Group priority of a BASEPRI value (0 = no masking: kThreadPriority).
  int basepri_group(std::uint8_t basepri) const;
  // Execution priority from the active exceptions alone.
  int active_priority() const { return active_group_[depth_]; }
  // Exception entry: `exc` stops being pending and becomes active. Inline:
  // the core enters an exception every millisecond of the tick.
  void activate(int exc) {
    if (exc < kSystemExceptions) {
      sys_pending_ = static_cast<std::uint16_t>(sys_pending_ & ~(1u << exc));
    } else {
      pending_ &= ~(std::uint64_t{1} << (exc - kSystemExceptions));
    }
    active_[exc] = true;
    const int group = group_[exc];
    const int outer = active_group_[depth_];
    if (depth_ == kExceptions) return;  // cannot happen: each exception is active once
    ++depth_;
    active_group_[depth_] = group < outer ? group : outer;
    active_stack_[depth_] = exc;
    ++taken_[exc];
    update_deliverable();
  }
  // True, with its number in `exc`, when one system exception is pending
  // and that is all: nothing active, no device interrupt pending and
  // enabled. From thread mode, unmasked, it is the one to take whatever its
  // priority (the tick, every millisecond).
  bool lone_system_exception(int& exc) const {
    const unsigned sys = sys_pending_;
    if (depth_ != 0 || (pending_ & enabled_) != 0 || sys == 0 || (sys & (sys - 1)) != 0) {
      return false;
    }
    exc = __builtin_ctz(sys);
    return true;
  }
  // activate() for the exception lone_system_exception() gave: the same
  // state with less to work out (nothing stays pending, thread mode below).
  void activate_lone(int exc) {
    sys_pending_ = 0;
    active_[exc] = true;
    depth_ = 1;
    active_group_[1] = group_[exc];
    active_stack_[1] = exc;
    ++taken_[exc];
    deliverable_ = false;
  }
  // Exception return from system exception `exc` (no input to pend it
  // again). Returns whether anything is pending to take.
  bool complete_system(int exc) {
    active_[exc] = false;
    // Handlers return in the reverse order of their entry.
    if (depth_ != 0 && active_stack_[depth_] == exc) --depth_;
    return deliverable_;
  }
  // Exception return from `exc`.
  void complete(int exc) {
    complete_system(exc);
    // A level input still asserted at exception return pends again.
    if (exc >= kSystemExceptions && ((asserted_ >> (exc - kSystemExceptions)) & 1u)) {
      pending_ |= std::uint64_t{1} << (exc - kSystemExceptions);
    }
    update_deliverable();
  }

  // ------------------------------------------------------------ state, for tests
  bool irq_enabled(int irqn) const;         // device interrupts, IRQn numbering
  bool pending_irqn(int irqn) const;        // any exception, IRQn numbering (SysTick -1)
  bool active_irqn(int irqn) const;
  int group_priority_irqn(int irqn) const { return group_[irqn + kSystemExceptions]; }
  std::uint8_t priority_byte(int exc) const { return prio_[exc]; }
  std::uint32_t priority_grouping() const { return prigroup_; }
  // Exceptions taken so far, per exception number.
  std::uint64_t taken(int exc) const { return taken_[exc]; }
  // Exception numbers of the handlers running, outermost first.
  std::vector<int> active_stack() const {
    return std::vector<int>(active_stack_.begin() + 1, active_stack_.begin() + 1 + depth_);
  }
  // The innermost handler running (0: none, thread mode) and how many run.
  int active_exception() const { return active_stack_[depth_]; }
  int active_depth() const { return depth_; }

 private:
  std::uint32_t on_read(std::uint8_t index, bool peek) override;
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  // The four priority bytes from exception `first` on, as one word.
  std::uint32_t priority_word(int first) const;
  void recompute_groups();
  void recompute_group_table();
  void update_deliverable() { deliverable_ = (sys_pending_ | (pending_ & enabled_)) != 0; }
  int most_urgent_of_several(int& group) const;
  bool is_pending(int exc) const;
  void repend_asserted();

  Mcu& mcu_;
  std::array<std::uint8_t, kExceptions> prio_{};
  std::array<int, kExceptions> group_{};
  std::uint32_t prigroup_ = 0;
  std::uint64_t enabled_ = 0;   // device interrupts
  std::uint64_t pending_ = 0;   // device interrupts
  std::uint64_t asserted_ = 0;  // device interrupt inputs
  std::uint16_t sys_pending_ = 0;  // bit = system exception number
  std::array<bool, kExceptions> active_{};
  std::array<std::uint64_t, kExceptions> taken_{};
  // The handlers running, from index 1 up to depth_ (index 0: thread
  // mode), and the execution priority inside each. An exception is active
  // once at most, so kExceptions entries always suffice.
  std::array<int, kExceptions + 1> active_stack_{};
  std::array<int, kExceptions + 1> active_group_{};
  int depth_ = 0;
  bool deliverable_ = false;
};

}  // namespace sim
