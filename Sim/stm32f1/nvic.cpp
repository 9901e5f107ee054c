#include "nvic.h"

#include <algorithm>

#include "mcu.h"

namespace sim {

namespace {

constexpr int kReset = 1;
constexpr std::uint32_t kWords = 2;  // 60 device interrupts: two words of enable/pending bits
constexpr std::uint64_t kDeviceMask = (std::uint64_t{1} << Nvic::kDeviceIrqs) - 1;
constexpr std::uint8_t kImplemented = static_cast<std::uint8_t>(0xFFu << (8 - Nvic::kPriorityBits));

// ICSR bits.
constexpr std::uint32_t NMIPENDSET = 1u << 31, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                        PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25, ISRPENDING = 1u << 22,
                        VECTPENDING_Pos = 12, RETTOBASE = 1u << 11;
// AIRCR.
constexpr std::uint32_t kVectKey = 0x05FAu, kVectKeyStat = 0xFA05u, PRIGROUP_Pos = 8,
                        PRIGROUP_Msk = 0x7u << PRIGROUP_Pos;

// Exception number of each priority byte of SHPR1..3 (bytes 0..11 of SHPR1).
constexpr int kShprFirstException = 4;

std::uint32_t word_of(std::uint64_t bits, std::uint32_t word) {
  return static_cast<std::uint32_t>(bits >> (32 * word));
}

std::uint64_t bits_of(std::uint32_t value, std::uint32_t word) {
  return (std::uint64_t{value} << (32 * word)) & kDeviceMask;
}

}  // namespace

Nvic::Nvic(Mcu& mcu) : mcu_(mcu) {
  // Deep enough for every priority level and the faults: no allocation
  // while exceptions come and go.
  active_stack_.reserve(kExceptions);
  active_group_.reserve(kExceptions);
  recompute_groups();
}

void Nvic::recompute_groups() {
  recompute_group_table();
  // A changed priority changes the execution priority of handlers running.
  int priority = kThreadPriority;
  for (std::size_t i = 0; i < active_stack_.size(); ++i) {
    priority = std::min(priority, group_[active_stack_[i]]);
    active_group_[i] = priority;
  }
}

void Nvic::recompute_group_table() {
  for (int exc = 0; exc < kExceptions; ++exc) {
    if (exc == kReset) {
      group_[exc] = -3;
    } else if (exc == kNmi) {
      group_[exc] = -2;
    } else if (exc == kHardFault) {
      group_[exc] = -1;
    } else {
      group_[exc] = prigroup_ >= 7 ? 0 : prio_[exc] >> (prigroup_ + 1);
    }
  }
}

int Nvic::basepri_group(std::uint8_t basepri) const {
  const std::uint8_t value = basepri & kImplemented;
  if (value == 0) return kThreadPriority;
  return prigroup_ >= 7 ? 0 : value >> (prigroup_ + 1);
}

bool Nvic::is_pending(int exc) const {
  if (exc < kSystemExceptions) return (sys_pending_ >> exc) & 1u;
  return (pending_ >> (exc - kSystemExceptions)) & 1u;
}

int Nvic::most_urgent_of_several(int& group) const {
  int best = -1;
  int best_group = kThreadPriority + 1;
  int best_prio = 256;
  const auto consider = [&](int exc) {
    const int g = group_[exc];
    // Group priority first, then the whole priority byte, then the number.
    if (g < best_group || (g == best_group && prio_[exc] < best_prio)) {
      best = exc;
      best_group = g;
      best_prio = prio_[exc];
    }
  };
  for (unsigned sys = sys_pending_; sys != 0; sys &= sys - 1) consider(__builtin_ctz(sys));
  for (std::uint64_t dev = pending_ & enabled_; dev != 0; dev &= dev - 1) {
    consider(kSystemExceptions + __builtin_ctzll(dev));
  }
  group = best_group;
  return best;
}

void Nvic::set_pending(int exc) {
  if (exc < kSystemExceptions) {
    sys_pending_ = static_cast<std::uint16_t>(sys_pending_ | (1u << exc));
  } else {
    pending_ |= std::uint64_t{1} << (exc - kSystemExceptions);
  }
  update_deliverable();
}

void Nvic::clear_pending(int exc) {
  if (exc < kSystemExceptions) {
    sys_pending_ = static_cast<std::uint16_t>(sys_pending_ & ~(1u << exc));
  } else {
    pending_ &= ~(std::uint64_t{1} << (exc - kSystemExceptions));
  }
  repend_asserted();
  update_deliverable();
}

void Nvic::set_irq_input(int irq, bool asserted) {
  const std::uint64_t bit = std::uint64_t{1} << irq;
  const bool was = (asserted_ & bit) != 0;
  asserted_ = asserted ? (asserted_ | bit) : (asserted_ & ~bit);
  if (asserted && !was && !active_[kSystemExceptions + irq]) {
    pending_ |= bit;
    update_deliverable();
  }
}

// An input still asserted keeps (or makes again) its interrupt pending
// unless it is being handled.
void Nvic::repend_asserted() {
  for (std::uint64_t dev = asserted_ & ~pending_; dev != 0; dev &= dev - 1) {
    const int irq = __builtin_ctzll(dev);
    if (!active_[kSystemExceptions + irq]) pending_ |= std::uint64_t{1} << irq;
  }
}

bool Nvic::irq_enabled(int irqn) const { return irqn >= 0 && ((enabled_ >> irqn) & 1u); }

bool Nvic::pending_irqn(int irqn) const { return is_pending(irqn + kSystemExceptions); }

bool Nvic::active_irqn(int irqn) const { return active_[irqn + kSystemExceptions]; }

// ---------------------------------------------------------------- registers

bool Nvic::read(std::uint32_t offset, bool, std::uint32_t& value) {
  if (offset < kScbOffset) {
    const std::uint32_t word = (offset & 0x7Fu) / 4;
    const std::uint32_t bank = offset & ~0x7Fu;
    if (bank <= IABR && word < 16) {
      if (word >= kWords) {
        value = 0;
        return true;
      }
      std::uint64_t bits = 0;
      switch (bank) {
        case ISER:
        case ICER:
          bits = enabled_;
          break;
        case ISPR:
        case ICPR:
          bits = pending_;
          break;
        case IABR:
          for (int irq = 0; irq < kDeviceIrqs; ++irq) {
            if (active_[kSystemExceptions + irq]) bits |= std::uint64_t{1} << irq;
          }
          break;
        default:
          return false;
      }
      value = word_of(bits, word);
      return true;
    }
    if (offset >= IPR && offset < IPR + kDeviceIrqs) {
      const int first = kSystemExceptions + static_cast<int>(offset - IPR);
      value = 0;
      for (int i = 0; i < 4; ++i) value |= std::uint32_t{prio_[first + i]} << (8 * i);
      return true;
    }
    return false;
  }
  switch (offset - kScbOffset) {
    case CPUID:
      value = kCpuid;
      return true;
    case ICSR: {
      int group = 0;
      const int next = most_urgent(group);
      value = (static_cast<std::uint32_t>(next < 0 ? 0 : next) << VECTPENDING_Pos) |
              (active_stack_.empty() ? 0u : static_cast<std::uint32_t>(active_stack_.back()));
      if ((pending_ & enabled_) != 0) value |= ISRPENDING;
      if (active_stack_.size() <= 1) value |= RETTOBASE;
      if (is_pending(kNmi)) value |= NMIPENDSET;
      if (is_pending(kPendSv)) value |= PENDSVSET;
      if (is_pending(kSysTick)) value |= PENDSTSET;
      return true;
    }
    case VTOR:
      value = vtor_;
      return true;
    case AIRCR:
      value = (kVectKeyStat << 16) | (prigroup_ << PRIGROUP_Pos);
      return true;
    case SCR:
      value = scr_;
      return true;
    case CCR:
      value = ccr_;
      return true;
    case SHPR1:
    case SHPR2:
    case SHPR3: {
      const int first = kShprFirstException + static_cast<int>(offset - kScbOffset - SHPR1);
      value = 0;
      for (int i = 0; i < 4; ++i) value |= std::uint32_t{prio_[first + i]} << (8 * i);
      return true;
    }
    case SHCSR:
      value = shcsr_;
      return true;
    case CFSR:
      value = cfsr_;
      return true;
    case HFSR:
      value = hfsr_;
      return true;
    default:
      return false;
  }
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  if (offset < kScbOffset) {
    const std::uint32_t word = (offset & 0x7Fu) / 4;
    const std::uint32_t bank = offset & ~0x7Fu;
    if (bank <= IABR && word < 16) {
      if (word >= kWords || bank == IABR) return true;  // unimplemented or read-only
      const std::uint64_t bits = bits_of(value, word);
      switch (bank) {
        case ISER:
          enabled_ |= bits;
          break;
        case ICER:
          enabled_ &= ~bits;
          break;
        case ISPR:
          pending_ |= bits;
          break;
        case ICPR:
          pending_ &= ~bits;
          repend_asserted();
          break;
        default:
          return false;
      }
      update_deliverable();
      return true;
    }
    if (offset >= IPR && offset < IPR + kDeviceIrqs) {
      const int first = kSystemExceptions + static_cast<int>(offset - IPR);
      for (int i = 0; i < 4; ++i) {
        if ((mask >> (8 * i)) & 0xFFu) {
          prio_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & kImplemented);
        }
      }
      recompute_groups();
      return true;
    }
    return false;
  }
  switch (offset - kScbOffset) {
    case CPUID:
      return true;  // read-only
    case ICSR:
      if (value & NMIPENDSET) set_pending(kNmi);
      if (value & PENDSVSET) set_pending(kPendSv);
      if (value & PENDSVCLR) clear_pending(kPendSv);
      if (value & PENDSTSET) set_pending(kSysTick);
      if (value & PENDSTCLR) clear_pending(kSysTick);
      return true;
    case VTOR:
      vtor_ = merge_lanes(vtor_, value, mask) & 0x3FFFFF80u;
      return true;
    case AIRCR:
      if (mask != 0xFFFFFFFFu || (value >> 16) != kVectKey) return true;  // no key: ignored
      prigroup_ = (value & PRIGROUP_Msk) >> PRIGROUP_Pos;
      recompute_groups();
      if (value & 0x4u) mcu_.warn("SYSRESETREQ: system reset requested (not modelled)");
      return true;
    case SCR:
      scr_ = merge_lanes(scr_, value, mask) & 0x16u;
      return true;
    case CCR:
      ccr_ = merge_lanes(ccr_, value, mask) & 0x31Bu;
      return true;
    case SHPR1:
    case SHPR2:
    case SHPR3: {
      const int first = kShprFirstException + static_cast<int>(offset - kScbOffset - SHPR1);
      for (int i = 0; i < 4; ++i) {
        const int exc = first + i;
        const bool settable = exc == kMemManage || exc == kBusFault || exc == kUsageFault ||
                              exc == kSvCall || exc == kDebugMonitor || exc == kPendSv ||
                              exc == kSysTick;
        if (settable && ((mask >> (8 * i)) & 0xFFu)) {
          prio_[exc] = static_cast<std::uint8_t>((value >> (8 * i)) & kImplemented);
        }
      }
      recompute_groups();
      return true;
    }
    case SHCSR:
      shcsr_ = merge_lanes(shcsr_, value, mask) & 0x00070000u;  // fault enables
      return true;
    case CFSR:
      cfsr_ &= ~value;  // write 1 to clear
      return true;
    case HFSR:
      hfsr_ &= ~value;
      return true;
    default:
      return false;
  }
}

}  // namespace sim
