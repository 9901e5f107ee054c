/*
 * Holds the interrupt state of the core as bit sets and small arrays (enabled, pending, input
 * level, active, priority) and presents it as the NVIC and SCB registers. Register writes and the
 * inputs from other blocks change the pending and enabled sets, then call update_deliverable so
 * that what can be delivered follows. Priority bytes and PRIGROUP are turned into group numbers
 * ahead of time, where a lower number is more urgent, and most_urgent_of_several picks a winner
 * from those. A register's table entry names the hooks it needs; on_read and on_write then decode
 * it by its offset.
 */
#include "nvic.h"

#include <algorithm>
#include <deque>
#include <string>

#include "mcu.h"

namespace sim {

namespace {

constexpr int kReset = 1;
constexpr std::uint32_t kWords = 2;  // 60 device interrupts: two words of enable/pending bits
// Keeps bits above the last device interrupt out of the 64-bit sets.
constexpr std::uint64_t kDeviceMask = (std::uint64_t{1} << Nvic::kDeviceIrqs) - 1;
// With 4 priority bits this is 0xF0: the low half of a priority byte is dropped on write and reads
// back as 0.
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

constexpr Section kSections[] = {
    {"NVIC", 0, Nvic::IPR + Nvic::kDeviceIrqs, "nested vectored interrupt controller"},
    {"SCB", Nvic::kScbOffset, Nvic::HFSR + 4, "system control block"},
};

std::uint32_t word_of(std::uint64_t bits, std::uint32_t word) {
  return static_cast<std::uint32_t>(bits >> (32 * word));
}

// Shifts a register word to its place in the 64-bit set. For word 1, value bit 0 is interrupt 32,
// and bits 28..31 fall to the mask because there are 60 interrupts.
std::uint64_t bits_of(std::uint32_t value, std::uint32_t word) {
  return (std::uint64_t{value} << (32 * word)) & kDeviceMask;
}

}  // namespace

Nvic::Nvic(Mcu& mcu) : Peripheral("NVIC/SCB", kNvicBase, table()), mcu_(mcu) {
  set_sections(kSections);
  // Entry 0 of the stack stands for thread mode, below the handlers. recompute_groups starts at
  // entry 1 and never rewrites it, so setting it once is enough.
  active_group_[0] = kThreadPriority;
  recompute_groups();
}

// Has to run after a change to prio_ or prigroup_, since group_ and active_group_ are both derived
// from them.
void Nvic::recompute_groups() {
  recompute_group_table();
  // A changed priority changes the execution priority of handlers running.
  int priority = kThreadPriority;
  // Each level gets the most urgent group from the bottom of the stack up to itself. If handlers
  // with groups 4 and then 6 are nested, both levels run at 4: a nested handler never lowers the
  // execution priority.
  for (int i = 1; i <= depth_; ++i) {
    priority = std::min(priority, group_[active_stack_[static_cast<std::size_t>(i)]]);
    active_group_[static_cast<std::size_t>(i)] = priority;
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
      // PRIGROUP sets how many low bits are only sub-priority. With PRIGROUP 5 the shift is 6, so
      // 0x40 and 0x50 both land in group 1 and cannot preempt each other. With 7 no group bits are
      // left and the configurable exceptions share group 0. The three fixed ones above stay
      // negative, ahead of them all.
      group_[exc] = prigroup_ >= 7 ? 0 : prio_[exc] >> (prigroup_ + 1);
    }
  }
}

// Puts a BASEPRI value on the same scale as group_. Zero means no masking and gives the thread
// level; so does 0x0F, whose implemented bits are all 0. With PRIGROUP 3, 0x45 becomes 0x40 and
// then group 4.
int Nvic::basepri_group(std::uint8_t basepri) const {
  const std::uint8_t value = basepri & kImplemented;
  if (value == 0) return kThreadPriority;
  return prigroup_ >= 7 ? 0 : value >> (prigroup_ + 1);
}

// Pending state lives in two sets: system exceptions in sys_pending_ by exception number, device
// interrupts in pending_ by interrupt number, hence the subtraction.
bool Nvic::is_pending(int exc) const {
  if (exc < kSystemExceptions) return (sys_pending_ >> exc) & 1u;
  return (pending_ >> (exc - kSystemExceptions)) & 1u;
}

// Scans the pending exceptions and returns the winner, with its group in the out parameter. With
// nothing pending it returns -1 and a group one past the thread level, which is less urgent than
// thread mode itself. Device interrupts must also be enabled to take part; system exceptions are
// not filtered here.
int Nvic::most_urgent_of_several(int& group) const {
  int best = -1;
  // The start values lie beyond the real ones (a priority byte ends at 255), so the first
  // candidate wins.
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
  // Each step clears the lowest set bit, so candidates come in rising exception number. The
  // comparison is strict, so on a full tie the earlier one stays, which is the lower number.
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

// For a device interrupt the clear may not last: if its input is still asserted and its handler is
// not active, repend_asserted sets the bit again before the deliverable state is updated.
void Nvic::clear_pending(int exc) {
  if (exc < kSystemExceptions) {
    sys_pending_ = static_cast<std::uint16_t>(sys_pending_ & ~(1u << exc));
  } else {
    pending_ &= ~(std::uint64_t{1} << (exc - kSystemExceptions));
  }
  repend_asserted();
  update_deliverable();
}

// Models a level input whose rise latches the pending bit. Holding the input high does not latch
// it again, and dropping it leaves the bit set. A rise while the handler is active is only
// recorded in asserted_, where repend_asserted can find it once the handler is no longer active.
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

// System exceptions have negative interrupt numbers and give false here, which also avoids a shift
// by a negative count.
bool Nvic::irq_enabled(int irqn) const { return irqn >= 0 && ((enabled_ >> irqn) & 1u); }

// Accepts negative numbers too: SysTick is -1, which maps to exception 15.
bool Nvic::pending_irqn(int irqn) const { return is_pending(irqn + kSystemExceptions); }

bool Nvic::active_irqn(int irqn) const { return active_[irqn + kSystemExceptions]; }

// ---------------------------------------------------------------- registers

namespace {

// AIRCR's reset request (the firmware writes the key with it).
constexpr std::uint32_t SYSRESETREQ = 1u << 2;

// Each entry gives a field's name, lowest bit, width and meaning. on_read and on_write use the
// mask constants instead, so a changed position has to be changed in both places.
constexpr Field kCpuidFields[] = {
    {"REVISION", 0, 4, "revision (p1)"},  {"PARTNO", 4, 12, "part number (Cortex-M3)"},
    {"CONSTANT", 16, 4, "architecture"}, {"VARIANT", 20, 4, "variant (r1)"},
    {"IMPLEMENTER", 24, 8, "implementer (ARM)"},
};
constexpr Field kIcsrFields[] = {
    {"VECTACTIVE", 0, 9, "active exception number"},
    {"RETTOBASE", 11, 1, "no other exception active"},
    {"VECTPENDING", 12, 10, "highest-priority pending exception"},
    {"ISRPENDING", 22, 1, "a device interrupt is pending"},
    {"PENDSTCLR", 25, 1, "clear SysTick pending"},
    {"PENDSTSET", 26, 1, "set SysTick pending"},
    {"PENDSVCLR", 27, 1, "clear PendSV pending"},
    {"PENDSVSET", 28, 1, "set PendSV pending"},
    {"NMIPENDSET", 31, 1, "set NMI pending"},
};
constexpr Field kVtorFields[] = {
    {"TBLOFF", 7, 22, "vector table offset"},
    {"TBLBASE", 29, 1, "vector table in SRAM"},
};
constexpr Field kAircrFields[] = {
    {"VECTRESET", 0, 1, "local reset (debug only)"},
    {"VECTCLRACTIVE", 1, 1, "clear active state (debug only)"},
    {"SYSRESETREQ", 2, 1, "system reset request"},
    {"PRIGROUP", 8, 3, "priority grouping"},
    {"ENDIANESS", 15, 1, "big endian"},
    {"VECTKEY", 16, 16, "key 0x05FA on write, 0xFA05 on read"},
};
constexpr Field kScrFields[] = {
    {"SLEEPONEXIT", 1, 1, "sleep on return to thread mode"},
    {"SLEEPDEEP", 2, 1, "deep sleep"},
    {"SEVONPEND", 4, 1, "wake on pending"},
};
constexpr Field kCcrFields[] = {
    {"NONBASETHRDENA", 0, 1, "thread mode from any level"},
    {"USERSETMPEND", 1, 1, "unprivileged STIR"},
    {"UNALIGN_TRP", 3, 1, "trap unaligned accesses"},
    {"DIV_0_TRP", 4, 1, "trap division by zero"},
    {"BFHFNMIGN", 8, 1, "ignore bus faults in HardFault and NMI"},
    {"STKALIGN", 9, 1, "8-byte stack alignment on exception entry"},
};
constexpr Field kShcsrFields[] = {
    {"MEMFAULTENA", 16, 1, "MemManage enable"},
    {"BUSFAULTENA", 17, 1, "BusFault enable"},
    {"USGFAULTENA", 18, 1, "UsageFault enable"},
};
constexpr Field kCfsrFields[] = {
    {"MMFSR", 0, 8, "MemManage fault status"},
    {"BFSR", 8, 8, "BusFault status"},
    {"UFSR", 16, 16, "UsageFault status"},
};
constexpr Field kHfsrFields[] = {
    {"VECTTBL", 1, 1, "vector table read fault"},
    {"FORCED", 30, 1, "escalated fault"},
    {"DEBUGEVT", 31, 1, "debug event"},
};

constexpr std::uint32_t kAll = 0xFFFFFFFFu;
constexpr std::uint32_t kBankWords = 16;  // each enable/pending/active bank spans 16 words

// One group of registers that hold a bit per interrupt. The hooks decide whether on_read and
// on_write take part.
struct Bank {
  std::uint32_t offset;
  const char* name;
  const char* description;
  const char* field;
  std::uint8_t hooks;
};
// IABR has no write hook, which is why the default case of the bank switch in on_write can stand
// for ICPR alone.
constexpr Bank kBanks[] = {
    {Nvic::ISER, "ISER", "interrupt set-enable", "SETENA", kReadHook | kWriteHook},
    {Nvic::ICER, "ICER", "interrupt clear-enable", "CLRENA", kReadHook | kWriteHook},
    {Nvic::ISPR, "ISPR", "interrupt set-pending", "SETPEND", kReadHook | kWriteHook},
    {Nvic::ICPR, "ICPR", "interrupt clear-pending", "CLRPEND", kReadHook | kWriteHook},
    {Nvic::IABR, "IABR", "interrupt active", "ACTIVE", kReadHook},
};

// The NVIC's banks and priority registers, then the SCB: built once, with
// names numbered as the reference manual numbers them.
struct Tables {
  // Deques, because growing one at the end does not move its elements. The pointers from name()
  // and the references to field lists stay good; in a vector, short strings would move together
  // with their characters.
  std::deque<std::string> names;
  std::deque<std::vector<Field>> fields;
  std::vector<Register> registers;

  const char* name(std::string text) { return names.emplace_back(std::move(text)).c_str(); }

  Tables() {
    for (const Bank& bank : kBanks) {
      for (std::uint32_t word = 0; word < kBankWords; ++word) {
        const std::uint32_t offset = bank.offset + 4 * word;
        // Words 2..15 of a bank have no interrupts behind them and get a nameless entry marked
        // kReserved.
        if (word >= kWords) {
          registers.push_back({offset, "", 0, 0, 0, 0, kReserved, "", {}});
          continue;
        }
        const auto& f = fields.emplace_back(std::vector<Field>{
            {bank.field, 0, 32,
             name("interrupts " + std::to_string(32 * word) + ".." + std::to_string(32 * word + 31))}});
        registers.push_back({offset, name(bank.name + std::to_string(word)), 0, 0, 0, 0,
                             bank.hooks, bank.description, f});
      }
    }
    // One priority byte per interrupt, four to a register: 60 / 4 = 15 registers, and IPR2 holds
    // interrupts 8..11.
    for (std::uint32_t word = 0; word < Nvic::kDeviceIrqs / 4; ++word) {
      auto& f = fields.emplace_back();
      for (std::uint32_t i = 0; i < 4; ++i) {
        f.push_back({name("PRI_" + std::to_string(4 * word + i)), static_cast<std::uint8_t>(8 * i),
                     8, "priority (top 4 bits implemented)"});
      }
      registers.push_back({Nvic::IPR + 4 * word, name("IPR" + std::to_string(word)), 0, 0, 0, 0,
                           kReadHook | kWriteHook, "interrupt priority", f});
    }
    const std::uint32_t scb = Nvic::kScbOffset;
    registers.push_back({scb + Nvic::CPUID, "CPUID", Nvic::kCpuid, 0, 0, 0, kNoHooks, "CPU ID base",
                         kCpuidFields});
    registers.push_back({scb + Nvic::ICSR, "ICSR", 0, 0, 0, 0, kReadHook | kWriteHook,
                         "interrupt control and state", kIcsrFields});
    registers.push_back({scb + Nvic::VTOR, "VTOR", 0, 0x3FFFFF80u, 0, 0, kNoHooks,
                         "vector table offset", kVtorFields});
    registers.push_back({scb + Nvic::AIRCR, "AIRCR", kVectKeyStat << 16, 0, 0, 0,
                         kReadHook | kWriteHook, "application interrupt and reset control",
                         kAircrFields});
    registers.push_back({scb + Nvic::SCR, "SCR", 0, 0x16u, 0, 0, kNoHooks, "system control",
                         kScrFields});
    // 0x200 is the reset value, with STKALIGN set. 0x31B has a bit for each field in kCcrFields
    // (0, 1, 3, 4, 8 and 9), so a field added there needs its bit here.
    registers.push_back({scb + Nvic::CCR, "CCR", 0x200u, 0x31Bu, 0, 0, kNoHooks,
                         "configuration and control", kCcrFields});
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto& f = fields.emplace_back();
      for (std::uint32_t i = 0; i < 4; ++i) {
        // SHPR3 has k = 2, so its last byte is 4 + 8 + 3 = 15, the SysTick.
        f.push_back({name("PRI_" + std::to_string(kShprFirstException + 4 * k + i)),
                     static_cast<std::uint8_t>(8 * i), 8, "system exception priority"});
      }
      registers.push_back({scb + Nvic::SHPR1 + 4 * k, name("SHPR" + std::to_string(k + 1)), 0, 0,
                           0, 0, kReadHook | kWriteHook, "system handler priority", f});
    }
    registers.push_back({scb + Nvic::SHCSR, "SHCSR", 0, 0x00070000u, 0, 0, kNoHooks,
                         "system handler control and state (fault enables)", kShcsrFields});
    // kAll stands in a different column from the masks above: Cortex-M fault status flags are
    // cleared by writing ones to them.
    registers.push_back({scb + Nvic::CFSR, "CFSR", 0, 0, kAll, 0, kNoHooks,
                         "configurable fault status", kCfsrFields});
    registers.push_back({scb + Nvic::HFSR, "HFSR", 0, 0, kAll, 0, kNoHooks, "HardFault status",
                         kHfsrFields});
  }
};

// Built on the first call and kept until the program ends, so the span that table() hands to
// Peripheral stays valid for each Nvic.
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::span<const Register> Nvic::table() { return tables().registers; }

std::uint32_t Nvic::on_read(std::uint8_t index, bool) {
  const std::uint32_t offset = registers()[index].offset;
  if (offset < kScbOffset) {
    // Priority registers are byte-indexed, so the distance from IPR is the number of the first
    // interrupt in the word.
    if (offset >= IPR) return priority_word(kSystemExceptions + static_cast<int>(offset - IPR));
    // A bank covers 0x80 bytes: the low 7 bits of the offset give the word, the rest the bank.
    // Offset 4 is word 1 of ISER, interrupts 32..63.
    const std::uint32_t word = (offset & 0x7Fu) / 4;
    std::uint64_t bits = 0;
    // The set and clear registers of a pair read back the same state.
    switch (offset & ~0x7Fu) {
      case ISER:
      case ICER:
        bits = enabled_;
        break;
      case ISPR:
      case ICPR:
        bits = pending_;
        break;
      default:  // IABR
        for (int irq = 0; irq < kDeviceIrqs; ++irq) {
          if (active_[kSystemExceptions + irq]) bits |= std::uint64_t{1} << irq;
        }
        break;
    }
    return word_of(bits, word);
  }
  switch (offset - kScbOffset) {
    case ICSR: {
      int group = 0;
      const int next = most_urgent(group);
      // With none pending, next is -1 and the field reads 0. A pending SysTick as the winner gives
      // 15 << 12 = 0xF000.
      std::uint32_t value = (static_cast<std::uint32_t>(next < 0 ? 0 : next) << VECTPENDING_Pos) |
                            static_cast<std::uint32_t>(active_exception());
      // Counts only enabled device interrupts, while the NMI, PendSV and SysTick bits below show
      // those exceptions' own pending state.
      if ((pending_ & enabled_) != 0) value |= ISRPENDING;
      if (depth_ <= 1) value |= RETTOBASE;
      if (is_pending(kNmi)) value |= NMIPENDSET;
      if (is_pending(kPendSv)) value |= PENDSVSET;
      if (is_pending(kSysTick)) value |= PENDSTSET;
      return value;
    }
    case AIRCR:
      // The key reads back as a different value from the one a write needs. PRIGROUP 3 reads as
      // 0xFA050300.
      return (kVectKeyStat << 16) | (prigroup_ << PRIGROUP_Pos);
    default:  // SHPR1..3
      return priority_word(kShprFirstException + static_cast<int>(offset - kScbOffset - SHPR1));
  }
}

// The lowest exception number goes into the lowest byte, matching the lanes that on_write unpacks.
std::uint32_t Nvic::priority_word(int first) const {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{prio_[first + i]} << (8 * i);
  return value;
}

// Works from the raw value and the lane mask, since a write here is often a command and not new
// content. Bus writes narrower than a word arrive with zeros in the other lanes, which the set and
// clear banks ignore.
void Nvic::on_write(std::uint8_t index, std::uint32_t, std::uint32_t, std::uint32_t value,
                    std::uint32_t mask) {
  const std::uint32_t offset = registers()[index].offset;
  if (offset < kScbOffset) {
    if (offset >= IPR) {
      const int first = kSystemExceptions + static_cast<int>(offset - IPR);
      for (int i = 0; i < 4; ++i) {
        // The mask is needed because 0 is a real priority: without it a byte write would reset the
        // three neighbours. Writing 0x57 to byte 1 of IPR0 gives interrupt 1 priority 0x50 and
        // leaves 0, 2 and 3 alone.
        if ((mask >> (8 * i)) & 0xFFu) {
          prio_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & kImplemented);
        }
      }
      recompute_groups();
      return;
    }
    const std::uint64_t bits = bits_of(value, (offset & 0x7Fu) / 4);
    // Only the one bits act, so firmware can switch one interrupt without reading the register
    // first.
    switch (offset & ~0x7Fu) {
      case ISER:
        enabled_ |= bits;
        break;
      case ICER:
        enabled_ &= ~bits;
        break;
      case ISPR:
        pending_ |= bits;
        break;
      default:  // ICPR
        pending_ &= ~bits;
        // An interrupt whose input is still asserted comes straight back unless its handler is
        // active.
        repend_asserted();
        break;
    }
    update_deliverable();
    return;
  }
  switch (offset - kScbOffset) {
    case ICSR:
      // Zero bits do nothing. If set and clear are written together for PendSV or SysTick, the
      // clear runs last and wins, apart from the order of the bits.
      if (value & NMIPENDSET) set_pending(kNmi);
      if (value & PENDSVSET) set_pending(kPendSv);
      if (value & PENDSVCLR) clear_pending(kPendSv);
      if (value & PENDSTSET) set_pending(kSysTick);
      if (value & PENDSTCLR) clear_pending(kSysTick);
      return;
    case AIRCR:
      // Needs a full-word write with 0x05FA on top; a byte or halfword write is dropped even when
      // it carries the key. 0x05FA0304 sets PRIGROUP 3 and asks for a reset.
      if (mask != 0xFFFFFFFFu || (value >> 16) != kVectKey) return;  // no key: ignored
      prigroup_ = (value & PRIGROUP_Msk) >> PRIGROUP_Pos;
      recompute_groups();
      if (value & SYSRESETREQ) mcu_.request_system_reset();
      return;
    default: {  // SHPR1..3
      const int first = kShprFirstException + static_cast<int>(offset - kScbOffset - SHPR1);
      for (int i = 0; i < 4; ++i) {
        const int exc = first + i;
        // Numbers 7 to 10 and 13 are reserved on this core; their bytes ignore writes and keep
        // reading 0.
        const bool settable = exc == kMemManage || exc == kBusFault || exc == kUsageFault ||
                              exc == kSvCall || exc == kDebugMonitor || exc == kPendSv ||
                              exc == kSysTick;
        if (settable && ((mask >> (8 * i)) & 0xFFu)) {
          prio_[exc] = static_cast<std::uint8_t>((value >> (8 * i)) & kImplemented);
        }
      }
      recompute_groups();
      return;
    }
  }
}

// Clearing asserted_ too means an input that is high after the reset counts as a new rise when its
// block reports it again.
void Nvic::on_reset() {
  prio_.fill(0);
  prigroup_ = 0;
  enabled_ = 0;
  pending_ = 0;
  asserted_ = 0;
  sys_pending_ = 0;
  active_.fill(false);
  depth_ = 0;
  // Comes after the priorities, PRIGROUP and depth are cleared, as it derives the groups from all
  // three.
  recompute_groups();
  update_deliverable();
}

}  // namespace sim
