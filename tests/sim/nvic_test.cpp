// The NVIC and the system control block at the register level, and the
// exception handling of the native core over them: priorities and their
// grouping, pre-emption, tail-chaining, PRIMASK and BASEPRI, level inputs,
// and the fixed priorities of NMI and HardFault.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "native_core.h"

namespace {

using sim::kMs;
using sim::kUs;
using sim::NativeCore;
using sim::Nvic;
using sim::Time;

// Register addresses are the block base plus the offset. ISER, ICER, ISPR, ICPR and IABR hold one
// bit per interrupt, so the word for interrupts 32 and up lies 4 bytes further on; IPR holds one
// byte per interrupt. The register tests use these addresses on the Mcu, where no core exists to
// take anything. The core tests use them through NativeCore when the access should also let a
// pending exception in.
constexpr std::uint32_t kIser = Nvic::kNvicBase + Nvic::ISER;
constexpr std::uint32_t kIcer = Nvic::kNvicBase + Nvic::ICER;
constexpr std::uint32_t kIspr = Nvic::kNvicBase + Nvic::ISPR;
constexpr std::uint32_t kIcpr = Nvic::kNvicBase + Nvic::ICPR;
constexpr std::uint32_t kIabr = Nvic::kNvicBase + Nvic::IABR;
constexpr std::uint32_t kIpr = Nvic::kNvicBase + Nvic::IPR;
constexpr std::uint32_t kCpuid = Nvic::kScbBase + Nvic::CPUID;
constexpr std::uint32_t kIcsr = Nvic::kScbBase + Nvic::ICSR;
constexpr std::uint32_t kAircr = Nvic::kScbBase + Nvic::AIRCR;
constexpr std::uint32_t kShpr1 = Nvic::kScbBase + Nvic::SHPR1;
constexpr std::uint32_t kShpr2 = Nvic::kScbBase + Nvic::SHPR2;
constexpr std::uint32_t kShpr3 = Nvic::kScbBase + Nvic::SHPR3;

// ICSR.
constexpr std::uint32_t NMIPENDSET = 1u << 31, PENDSVSET = 1u << 28, PENDSVCLR = 1u << 27,
                        PENDSTSET = 1u << 26, PENDSTCLR = 1u << 25;
// Bits 8:0 hold an exception number, not an interrupt number: interrupt 5 shows as 21, and 0 means
// thread mode.
constexpr std::uint32_t vectactive(std::uint32_t icsr) { return icsr & 0x1FFu; }
// Bits 21:12, again an exception number; 0 when nothing that is pending could be taken.
constexpr std::uint32_t vectpending(std::uint32_t icsr) { return (icsr >> 12) & 0x3FFu; }
// PRIGROUP sits in bits 10:8 and the upper half carries the write key, without which the register
// ignores the write. aircr(5) is 0x05FA0500.
constexpr std::uint32_t aircr(std::uint32_t prigroup) { return 0x05FA0000u | (prigroup << 8); }

// Byte offset of the 32-bit word that holds an interrupt's bit. Interrupt 40 gives 4 * (40 / 32) =
// 4, and bit_of(40) is then 1 << 8 within that word. Both need a device interrupt number, 0 or
// more.
constexpr std::uint32_t word_of(int irq) { return 4u * static_cast<std::uint32_t>(irq / 32); }
constexpr std::uint32_t bit_of(int irq) { return 1u << (irq % 32); }
// The 16 system exceptions come first, so interrupt 0 is exception 16. Priorities, the handler
// table and the log use exception numbers, while the enable and pending bits use interrupt
// numbers; the two must not be mixed.
constexpr int irq_exc(int irq) { return Nvic::exception_of_irq(irq); }

// ---------------------------------------------------------------- registers, no core

class NvicRegisters : public ::testing::Test {
 protected:
  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }

  // Must stay declared before mcu, which is built from it and is destroyed first.
  sim::Scheduler sched;
  sim::Mcu mcu{sched};
};

// A set register and its clear register, seen through both.
struct SetClearCase {
  const char* name;
  std::uint32_t set, clear;
  // The Nvic query that has to agree with the register bits, called on the Nvic of the running
  // test.
  bool (Nvic::*state)(int) const;
};

// googletest finds this overload through the argument's namespace and prints the case name in
// messages instead of the bytes of the struct.
void PrintTo(const SetClearCase& c, std::ostream* os) { *os << c.name; }

class SetClearPair : public NvicRegisters, public ::testing::WithParamInterface<SetClearCase> {};

// A set and a clear register are two views of one state, so after each write both are read and
// compared with the Nvic's own answer. Writing 0 to either must change nothing; software relies on
// this to touch one interrupt without a read first.
TEST_P(SetClearPair, OnesSetAndClearZerosChangeNothing) {
  const SetClearCase& c = GetParam();
  // 0 and 31 are the ends of the first word, 32 and 59 the ends of the implemented part of the
  // second; 6 and 40 lie inside.
  for (int irq : {0, 6, 31, 32, 40, 59}) {
    SCOPED_TRACE(irq);
    const std::uint32_t word = word_of(irq), bit = bit_of(irq);
    write(c.set + word, bit);
    EXPECT_EQ(read(c.set + word), bit);
    EXPECT_EQ(read(c.clear + word), bit);
    EXPECT_TRUE((mcu.nvic().*c.state)(irq));
    write(c.set + word, 0);  // zeros leave the bit
    write(c.clear + word, 0);
    EXPECT_EQ(read(c.set + word), bit);
    write(c.clear + word, bit);
    EXPECT_EQ(read(c.set + word), 0u);
    EXPECT_EQ(read(c.clear + word), 0u);
    EXPECT_FALSE((mcu.nvic().*c.state)(irq));
  }
  // 60 interrupts: bits 28..31 of the second word are not implemented.
  write(c.set, 0xFFFFFFFFu);
  write(c.set + 4, 0xFFFFFFFFu);
  EXPECT_EQ(read(c.set), 0xFFFFFFFFu);
  EXPECT_EQ(read(c.set + 4), 0x0FFFFFFFu);
  // Clearing the second word must leave the first one full, which shows that the two words do not
  // share state.
  write(c.clear + 4, 0xFFFFFFFFu);
  EXPECT_EQ(read(c.set + 4), 0u);
  EXPECT_EQ(read(c.set), 0xFFFFFFFFu);
}

// The same body runs for the enable pair and for the pending pair. The last argument turns the
// case name into part of the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetClearPair,
    ::testing::Values(SetClearCase{"Enable", kIser, kIcer, &Nvic::irq_enabled},
                      SetClearCase{"Pending", kIspr, kIcpr, &Nvic::pending_irqn}),
    [](const ::testing::TestParamInfo<SetClearCase>& info) { return info.param.name; });

// Pending without enable, enable without pending, and disabling an interrupt that is already
// pending: in each case the other state has to stay as it was.
TEST_F(NvicRegisters, PendingAndEnableAreIndependent) {
  write(kIspr, bit_of(3));
  EXPECT_FALSE(mcu.nvic().irq_enabled(3));
  EXPECT_TRUE(mcu.nvic().pending_irqn(3));
  write(kIser, bit_of(4));
  EXPECT_FALSE(mcu.nvic().pending_irqn(4));
  write(kIcer, bit_of(3));
  EXPECT_TRUE(mcu.nvic().pending_irqn(3));
}

// Nothing can be active without a core, so a bit that read as 1 here could only have come from the
// write.
TEST_F(NvicRegisters, ActiveBitsAreReadOnly) {
  write(kIabr, 0xFFFFFFFFu);
  write(kIabr + 4, 0xFFFFFFFFu);
  EXPECT_EQ(read(kIabr), 0u);
  EXPECT_EQ(read(kIabr + 4), 0u);
}

// The low four bits of each byte are dropped: 0x12345678 reads back as 0x10305070. Byte 0 is the
// least significant one, so interrupt 0 has 0x70 and interrupt 1 has 0x50, until the byte write of
// 0xAB turns the latter into 0xA0.
TEST_F(NvicRegisters, PriorityBytesKeepTheirTopFourBits) {
  write(kIpr, 0xFFFFFFFFu);
  EXPECT_EQ(read(kIpr), 0xF0F0F0F0u);
  write(kIpr, 0x12345678u);
  EXPECT_EQ(read(kIpr), 0x10305070u);
  // A byte write reaches its interrupt alone.
  mcu.write8(kIpr + 1, 0xAB);
  EXPECT_EQ(read(kIpr), 0x1030A070u);
  EXPECT_EQ(mcu.read8(kIpr + 1), 0xA0u);
  EXPECT_EQ(mcu.nvic().priority_byte(irq_exc(1)), 0xA0u);
  EXPECT_EQ(mcu.nvic().priority_byte(irq_exc(0)), 0x70u);
  // The last interrupt, 59, is byte 3 of IPR14.
  mcu.write8(kIpr + 59, 0xC7);
  EXPECT_EQ(read(kIpr + 56), 0xC0000000u);
  EXPECT_EQ(mcu.nvic().priority_byte(irq_exc(59)), 0xC0u);
}

TEST_F(NvicRegisters, SystemHandlerPrioritiesKeepTheirTopFourBits) {
  // SysTick is byte 3 of SHPR3, PendSV byte 2.
  mcu.write8(kShpr3 + 3, 0x5F);
  // The mask limits the comparison to the PendSV and SysTick bytes; the lower half of SHPR3 is
  // left out of this check.
  EXPECT_EQ(read(kShpr3) & 0xFFFF0000u, 0x50000000u);
  EXPECT_EQ(mcu.nvic().priority_byte(Nvic::kSysTick), 0x50u);
  mcu.write8(kShpr3 + 2, 0xE1);
  EXPECT_EQ(read(kShpr3) & 0xFFFF0000u, 0x50E00000u);
  EXPECT_EQ(mcu.nvic().priority_byte(Nvic::kPendSv), 0xE0u);
  EXPECT_EQ(mcu.nvic().priority_byte(Nvic::kSysTick), 0x50u);
  // SHPR1: MemManage, BusFault, UsageFault; SHPR2: SVCall. Reserved bytes read 0.
  write(kShpr1, 0xFFFFFFFFu);
  EXPECT_EQ(read(kShpr1), 0x00F0F0F0u);
  write(kShpr2, 0xFFFFFFFFu);
  EXPECT_EQ(read(kShpr2), 0xF0000000u);
  EXPECT_EQ(mcu.nvic().priority_byte(Nvic::kSvCall), 0xF0u);
}

// Two writes have to be refused, one with no key and one whose key differs in its last bit. Both
// carry PRIGROUP 5, so a grouping still at 0 shows that the whole write was dropped.
TEST_F(NvicRegisters, AircrTakesWritesOnlyWithItsKey) {
  EXPECT_EQ(read(kAircr), 0xFA050000u);
  write(kAircr, 5u << 8);
  EXPECT_EQ(mcu.nvic().priority_grouping(), 0u);
  write(kAircr, 0x05FB0000u | (5u << 8));
  EXPECT_EQ(mcu.nvic().priority_grouping(), 0u);
  EXPECT_EQ(read(kAircr), 0xFA050000u);
  write(kAircr, aircr(5));
  EXPECT_EQ(mcu.nvic().priority_grouping(), 5u);
  EXPECT_EQ(read(kAircr), 0xFA050500u);  // the key reads back as its status
}

// PRIGROUP 5 leaves bits 7:6 as the group. 0x40 and 0x70 both have 01 there and share a group,
// while 0x80 has 10 and does not. PRIGROUP 7 leaves no group bits, so even 0x00 and 0xF0 are
// equal.
TEST_F(NvicRegisters, PriorityGroupingSplitsGroupFromSubPriority) {
  // With four priority bits, PRIGROUP n (n >= 3) makes bits 7..n+1 the group.
  struct Case {
    std::uint32_t prigroup;
    // Priority bytes of interrupts 0 and 1. In each case a is the smaller number and so the more
    // urgent, which is why different groups are checked as ga < gb.
    std::uint8_t a, b;
    bool same_group;
  };
  const Case cases[] = {
      {0, 0x40, 0x50, false}, {3, 0x40, 0x50, false}, {4, 0x40, 0x50, true},
      {4, 0x40, 0x60, false}, {5, 0x40, 0x70, true},  {5, 0x70, 0x80, false},
      {6, 0x00, 0x70, true},  {6, 0x70, 0x80, false}, {7, 0x00, 0xF0, true},
  };
  for (const Case& c : cases) {
    write(kAircr, aircr(c.prigroup));
    mcu.write8(kIpr + 0, c.a);
    mcu.write8(kIpr + 1, c.b);
    const int ga = mcu.nvic().group_priority(irq_exc(0));
    const int gb = mcu.nvic().group_priority(irq_exc(1));
    if (c.same_group) {
      // The int{} conversions make the stream print numbers; a std::uint8_t would come out as a
      // character.
      EXPECT_EQ(ga, gb) << "PRIGROUP " << c.prigroup << ", 0x" << std::hex << int{c.a} << " vs 0x"
                        << int{c.b};
    } else {
      EXPECT_LT(ga, gb) << "PRIGROUP " << c.prigroup << ", 0x" << std::hex << int{c.a} << " vs 0x"
                        << int{c.b};
    }
  }
}

// Smaller is more urgent, so -2 and -1 win even against an interrupt at priority 0. PRIGROUP 0 and
// 7 are the two ends of the grouping range and must not move these values.
TEST_F(NvicRegisters, NmiAndHardFaultHaveFixedPrioritiesAboveAllOthers) {
  for (std::uint32_t prigroup : {0u, 7u}) {
    write(kAircr, aircr(prigroup));
    mcu.write8(kIpr + 0, 0x00);
    EXPECT_EQ(mcu.nvic().group_priority(Nvic::kNmi), -2);
    EXPECT_EQ(mcu.nvic().group_priority(Nvic::kHardFault), -1);
    EXPECT_LT(mcu.nvic().group_priority(Nvic::kHardFault), mcu.nvic().group_priority(irq_exc(0)));
  }
}

// SysTick and PendSV have separate set and clear bits in ICSR, so one plain write acts on one of
// them. Neither needs an enable bit: once pending, it shows in VECTPENDING at once.
TEST_F(NvicRegisters, IcsrPendsAndClearsSysTickAndPendSv) {
  // Nothing pending, nothing active (RETTOBASE, bit 11, aside).
  EXPECT_EQ(read(kIcsr) & ~(1u << 11), 0u);
  write(kIcsr, PENDSTSET);
  EXPECT_TRUE(read(kIcsr) & PENDSTSET);
  // System exceptions are queried by a negative interrupt number, the exception number minus 16.
  // SysTick is exception 15, hence -1.
  EXPECT_TRUE(mcu.nvic().pending_irqn(-1));
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(Nvic::kSysTick));
  write(kIcsr, PENDSTCLR);
  EXPECT_FALSE(read(kIcsr) & PENDSTSET);
  EXPECT_FALSE(mcu.nvic().pending_irqn(-1));

  write(kIcsr, PENDSVSET);
  EXPECT_TRUE(read(kIcsr) & PENDSVSET);
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(Nvic::kPendSv));
  write(kIcsr, PENDSVCLR);
  EXPECT_FALSE(read(kIcsr) & PENDSVSET);
  EXPECT_EQ(vectpending(read(kIcsr)), 0u);

  // The active vector is not writable.
  write(kIcsr, 0x1FFu);
  EXPECT_EQ(vectactive(read(kIcsr)), 0u);
}

// Each step makes another exception the best candidate: interrupt 3 at 0x80 once it is enabled,
// then SysTick at 0x40, then interrupt 3 again at 0x20, and at last NMI with its fixed priority.
TEST_F(NvicRegisters, VectPendingIsTheMostUrgentEnabledOne) {
  mcu.write8(kShpr3 + 3, 0x40);  // SysTick
  mcu.write8(kIpr + 3, 0x80);
  write(kIspr, bit_of(3));
  EXPECT_EQ(vectpending(read(kIcsr)), 0u);  // pending but disabled
  write(kIser, bit_of(3));
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(irq_exc(3)));
  write(kIcsr, PENDSTSET);
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(Nvic::kSysTick));
  // A new priority counts for an interrupt that is already pending; it need not be pended again.
  mcu.write8(kIpr + 3, 0x20);
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(irq_exc(3)));
  write(kIcsr, NMIPENDSET);
  EXPECT_TRUE(read(kIcsr) & NMIPENDSET);
  EXPECT_EQ(vectpending(read(kIcsr)), static_cast<std::uint32_t>(Nvic::kNmi));
}

TEST_F(NvicRegisters, CpuidIsCortexM3R1p1) {
  EXPECT_EQ(read(kCpuid), 0x411FC231u);
  write(kCpuid, 0);
  EXPECT_EQ(read(kCpuid), 0x411FC231u);
}

// A high input sets the pending bit, but a low input does not clear it. Software therefore has to
// quiet the source first and clear the bit second; in the other order the bit comes straight back.
TEST_F(NvicRegisters, AssertedInputKeepsItsInterruptPending) {
  mcu.nvic().set_irq_input(6, true);
  EXPECT_TRUE(mcu.nvic().pending_irqn(6));
  write(kIcpr, bit_of(6));
  EXPECT_TRUE(mcu.nvic().pending_irqn(6));  // back at once: the input is still high
  EXPECT_EQ(read(kIspr), bit_of(6));
  mcu.nvic().set_irq_input(6, false);
  EXPECT_TRUE(mcu.nvic().pending_irqn(6));  // pending stays until cleared or taken
  write(kIcpr, bit_of(6));
  EXPECT_FALSE(mcu.nvic().pending_irqn(6));
}

// ---------------------------------------------------------------- exceptions on the core

// Every handler logs +exc on entry and -exc on exit, and runs the body a
// test gave it in between; thread code logs kThread.
constexpr int kThread = 1000;
// Both marks lie far above the largest exception number (interrupt 59 is exception 75), so they
// cannot be mistaken for an entry or an exit in the log.
constexpr int kDefault = 2000;
// Global because the handlers take no arguments and have no other way to reach the test. The
// fixture empties it before each test.
std::vector<int> g_log;
// Indexed by exception number; an empty slot means the handler just logs its entry and exit.
std::array<std::function<void()>, Nvic::kExceptions> g_body;

// One instance per exception number, so each handler knows which exception it serves. A nested
// exception shows up in the log between the +Exc and -Exc of the one it interrupted.
template <int Exc>
void logging_handler() {
  g_log.push_back(Exc);
  if (g_body[Exc]) g_body[Exc]();
  g_log.push_back(-Exc);
}

// Expands the indices 0, 1, 2 and so on into one handler each, so that entry n of the table is
// logging_handler<n>. The position in the table is the exception number and must stay so.
template <std::size_t... I>
constexpr std::array<NativeCore::Handler, sizeof...(I)> handler_table(std::index_sequence<I...>) {
  return {&logging_handler<static_cast<int>(I)>...};
}

// Has static storage, so the pointer handed to set_vectors stays valid for every test.
constexpr auto kHandlers = handler_table(std::make_index_sequence<Nvic::kExceptions>{});

// Leaves a mark of its own, so a call of it would break the exact log comparisons in these tests.
void default_handler() { g_log.push_back(kDefault); }

// Joins a core to the register model. googletest builds a new fixture for each test, so register
// state, active exceptions and virtual time start afresh; the globals do not, and the constructor
// resets them.
class Exceptions : public ::testing::Test {
 protected:
  Exceptions() {
    NativeCore::set_current(&core);
    g_log.clear();
    for (auto& body : g_body) body = nullptr;
    core.set_vectors(kHandlers.data(), static_cast<int>(kHandlers.size()), &default_handler);
  }
  ~Exceptions() override {
    // The destructor body runs before the members go away, so the core stops being the current one
    // while it still exists. The bodies are dropped because they capture locals of a test that has
    // ended.
    NativeCore::set_current(nullptr);
    for (auto& body : g_body) body = nullptr;
  }

  // Priority byte of a configurable exception (SHPR for system ones; NMI
  // and HardFault have none), device interrupts enabled too.
  void set_priority(int exc, std::uint8_t priority) {
    // NMI and HardFault have numbers below MemManage, so a case table may list a priority for them
    // and it is ignored.
    if (exc < Nvic::kMemManage) return;
    if (exc >= Nvic::kSystemExceptions) {
      // Set-up writes go to the Mcu and not through the core, so they are no interrupt point and
      // nothing is taken halfway through the preparation.
      mcu.write8(kIpr + static_cast<std::uint32_t>(exc - Nvic::kSystemExceptions), priority);
      mcu.write32(kIser + word_of(exc - Nvic::kSystemExceptions),
                  bit_of(exc - Nvic::kSystemExceptions));
    } else {
      // Byte 0 of SHPR1 belongs to exception 4. SysTick, exception 15, gets offset 11, which is
      // byte 3 of SHPR3.
      mcu.write8(kShpr1 + static_cast<std::uint32_t>(exc - 4), priority);
    }
  }
  // Pends an exception as software does, through the core (an interrupt point).
  void pend(int exc) {
    if (exc == Nvic::kSysTick) {
      core.write32(kIcsr, PENDSTSET);
    } else if (exc == Nvic::kPendSv) {
      core.write32(kIcsr, PENDSVSET);
    } else if (exc == Nvic::kNmi) {
      core.write32(kIcsr, NMIPENDSET);
    } else {
      // What remains must be a device interrupt. HardFault would give 3 - 16 = -13 and no valid
      // bit, so the tests that need it call nvic().set_pending instead.
      const int irq = exc - Nvic::kSystemExceptions;
      core.write32(kIspr + word_of(irq), bit_of(irq));
    }
  }
  void thread_mark() { g_log.push_back(kThread); }

  // Declaration order matters: the Mcu is built on the scheduler and the core on the Mcu, and they
  // are destroyed the other way round.
  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  NativeCore core{mcu};
};

// The handler's entry and exit stand before kThread in the log, so it ran to its end inside the
// call that pended it.
TEST_F(Exceptions, PendedInterruptIsTakenAtTheWriteAndReturnsToThreadCode) {
  set_priority(irq_exc(5), 0x80);
  pend(irq_exc(5));
  thread_mark();
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(5), -irq_exc(5), kThread}));
  EXPECT_FALSE(mcu.nvic().pending_irqn(5));
  EXPECT_EQ(mcu.nvic().taken(irq_exc(5)), 1u);
  EXPECT_TRUE(mcu.nvic().active_stack().empty());
}

TEST_F(Exceptions, DisabledInterruptStaysPending) {
  // Writes the priority byte alone, since set_priority would enable the interrupt as well.
  mcu.write8(kIpr + 5, 0x80);
  pend(irq_exc(5));
  core.idle_until(sched.now() + 1 * kMs);
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(mcu.nvic().pending_irqn(5));
  // The enable goes through the core, which makes this very write the point where the waiting
  // interrupt is taken.
  core.write32(kIser, bit_of(5));
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(5), -irq_exc(5)}));
}

// A first handler pends a second exception: nested when the second's group
// priority is higher, else taken after the first returns.
struct NestCase {
  const char* name;
  std::uint32_t prigroup;
  // Exception numbers, not interrupt numbers, so that system exceptions can take part.
  int first;
  std::uint8_t first_priority;
  int second;
  std::uint8_t second_priority;
  bool nests;
};

void PrintTo(const NestCase& c, std::ostream* os) { *os << c.name; }

class Nesting : public Exceptions, public ::testing::WithParamInterface<NestCase> {};

// The body of the first handler pends the second one, and the log order then tells nesting from
// waiting. At PRIGROUP 5, 0x70 and 0x40 are one group, so the second waits although its priority
// byte is better; at PRIGROUP 6, 0x80 and 0x70 differ in bit 7 and it nests.
TEST_P(Nesting, OnlyAHigherGroupPriorityPreempts) {
  const NestCase& c = GetParam();
  mcu.write32(kAircr, aircr(c.prigroup));
  set_priority(c.first, c.first_priority);
  set_priority(c.second, c.second_priority);
  std::vector<int> stack_in_second;
  g_body[c.first] = [&] { pend(c.second); };
  // The stack is copied while the second handler runs, outermost exception first. It holds both
  // numbers when nested, and the second alone when the first has already returned.
  g_body[c.second] = [&] { stack_in_second = mcu.nvic().active_stack(); };
  pend(c.first);
  thread_mark();
  if (c.nests) {
    EXPECT_EQ(g_log, (std::vector<int>{c.first, c.second, -c.second, -c.first, kThread}));
    EXPECT_EQ(stack_in_second, (std::vector<int>{c.first, c.second}));
  } else {
    EXPECT_EQ(g_log, (std::vector<int>{c.first, -c.first, c.second, -c.second, kThread}));
    EXPECT_EQ(stack_in_second, (std::vector<int>{c.second}));
  }
}

// In the same-group cases the second exception has both the better sub-priority and the lower
// number, and is still expected to wait: neither of them counts for pre-emption.
INSTANTIATE_TEST_SUITE_P(
    Cases, Nesting,
    ::testing::Values(
        NestCase{"HigherPriority", 0, irq_exc(1), 0x80, irq_exc(0), 0x40, true},
        NestCase{"EqualPriority", 0, irq_exc(0), 0x40, irq_exc(1), 0x40, false},
        NestCase{"LowerPriority", 0, irq_exc(0), 0x40, irq_exc(1), 0x80, false},
        NestCase{"AllBitsGroupAtPrigroup3", 3, irq_exc(1), 0x50, irq_exc(0), 0x40, true},
        NestCase{"SameGroupAtPrigroup4", 4, irq_exc(1), 0x50, irq_exc(0), 0x40, false},
        NestCase{"OtherGroupAtPrigroup4", 4, irq_exc(1), 0x60, irq_exc(0), 0x40, true},
        NestCase{"SameGroupAtPrigroup5", 5, irq_exc(1), 0x70, irq_exc(0), 0x40, false},
        NestCase{"OtherGroupAtPrigroup6", 6, irq_exc(1), 0x80, irq_exc(0), 0x70, true},
        NestCase{"NoGroupBitsAtPrigroup7", 7, irq_exc(1), 0xF0, irq_exc(0), 0x00, false},
        NestCase{"DeviceInterruptPreemptsSysTick", 0, Nvic::kSysTick, 0xF0, irq_exc(6), 0x00, true},
        NestCase{"SysTickPreemptsDeviceInterrupt", 0, irq_exc(40), 0xC0, Nvic::kSysTick, 0x40,
                 true},
        NestCase{"PendSvWaitsForSysTick", 0, Nvic::kSysTick, 0xF0, Nvic::kPendSv, 0xF0, false},
        NestCase{"NmiPreemptsThePriorityZeroInterrupt", 0, irq_exc(0), 0x00, Nvic::kNmi, 0x00,
                 true}),
    [](const ::testing::TestParamInfo<NestCase>& info) { return info.param.name; });

// Exceptions pending together while masked are taken, once unmasked, best
// group priority first, then best sub-priority, then lowest number; each
// tail-chains into the next without thread code between them.
struct OrderCase {
  const char* name;
  std::uint32_t prigroup;
  std::vector<std::pair<int, std::uint8_t>> exceptions;  // pended in this order
  std::vector<int> taken;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PendingOrder : public Exceptions, public ::testing::WithParamInterface<OrderCase> {};

// PRIMASK keeps the handlers out while the exceptions are pended one by one, so that the choice is
// made among all of them and not in the order of pending. Clearing it runs them all before the
// call returns, which puts kThread last.
TEST_P(PendingOrder, TakenByPriorityThenNumberBackToBack) {
  const OrderCase& c = GetParam();
  mcu.write32(kAircr, aircr(c.prigroup));
  for (const auto& [exc, priority] : c.exceptions) set_priority(exc, priority);
  core.set_primask(true);
  for (const auto& [exc, priority] : c.exceptions) pend(exc);
  ASSERT_TRUE(g_log.empty());
  core.set_primask(false);
  thread_mark();
  std::vector<int> expected;
  for (int exc : c.taken) {
    expected.push_back(exc);
    expected.push_back(-exc);
  }
  expected.push_back(kThread);
  EXPECT_EQ(g_log, expected);
}

// In SubPriorityWithinAGroup, PRIGROUP 5 puts 0x50 and 0x40 into one group with sub-priorities 1
// and 0, so interrupt 6 goes before interrupt 5 despite its higher number. At equal priority
// SysTick, exception 15, goes before interrupt 0, exception 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingOrder,
    ::testing::Values(OrderCase{"EqualPriorityLowestNumberFirst",
                                0,
                                {{irq_exc(8), 0x40}, {irq_exc(7), 0x40}},
                                {irq_exc(7), irq_exc(8)}},
                      OrderCase{"GroupPriorityBeforeNumber",
                                0,
                                {{irq_exc(9), 0x80}, {irq_exc(10), 0x40}},
                                {irq_exc(10), irq_exc(9)}},
                      OrderCase{"SubPriorityWithinAGroup",
                                5,
                                {{irq_exc(5), 0x50}, {irq_exc(6), 0x40}},
                                {irq_exc(6), irq_exc(5)}},
                      OrderCase{"SysTickBeforeADeviceInterruptOfEqualPriority",
                                0,
                                {{irq_exc(0), 0x40}, {Nvic::kSysTick, 0x40}},
                                {Nvic::kSysTick, irq_exc(0)}},
                      OrderCase{"ThreeLevels",
                                0,
                                {{irq_exc(33), 0xC0}, {irq_exc(2), 0x80}, {Nvic::kPendSv, 0x40}},
                                {Nvic::kPendSv, irq_exc(2), irq_exc(33)}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST_F(Exceptions, ExceptionPendedByAnEqualHandlerTailChains) {
  set_priority(irq_exc(3), 0x40);
  set_priority(irq_exc(4), 0x40);
  Time first_exit = 0, second_entry = 0;
  g_body[irq_exc(3)] = [&] {
    pend(irq_exc(4));
    // Read after the pend inside the first handler, so the second one's entry time must not lie
    // before it.
    first_exit = core.now();
  };
  g_body[irq_exc(4)] = [&] { second_entry = core.now(); };
  pend(irq_exc(3));
  thread_mark();
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(3), -irq_exc(3), irq_exc(4), -irq_exc(4), kThread}));
  EXPECT_GE(second_entry, first_exit);
}

// Interrupt 40 at 0x80 is interrupted by interrupt 2 at 0x40. The handlers read through the Mcu,
// so looking at the registers is not an interrupt point itself.
TEST_F(Exceptions, ActiveStateShowsInIabrAndIcsr) {
  set_priority(irq_exc(40), 0x80);
  set_priority(irq_exc(2), 0x40);
  std::uint32_t iabr1_in_40 = 0, icsr_in_40 = 0, iabr0_in_2 = 0, iabr1_in_2 = 0, icsr_in_2 = 0;
  g_body[irq_exc(40)] = [&] {
    iabr1_in_40 = mcu.read32(kIabr + 4);
    icsr_in_40 = mcu.read32(kIcsr);
    pend(irq_exc(2));
  };
  g_body[irq_exc(2)] = [&] {
    iabr0_in_2 = mcu.read32(kIabr);
    iabr1_in_2 = mcu.read32(kIabr + 4);
    icsr_in_2 = mcu.read32(kIcsr);
  };
  pend(irq_exc(40));
  EXPECT_EQ(iabr1_in_40, bit_of(40));
  EXPECT_EQ(vectactive(icsr_in_40), static_cast<std::uint32_t>(irq_exc(40)));
  // Nested: both active, the inner one is the active vector.
  EXPECT_EQ(iabr0_in_2, bit_of(2));
  // An interrupted handler stays active: bit 8 of the second word is still set while interrupt 2
  // runs.
  EXPECT_EQ(iabr1_in_2, bit_of(40));
  EXPECT_EQ(vectactive(icsr_in_2), static_cast<std::uint32_t>(irq_exc(2)));
  // Back in thread mode.
  EXPECT_EQ(mcu.read32(kIabr), 0u);
  EXPECT_EQ(mcu.read32(kIabr + 4), 0u);
  EXPECT_EQ(vectactive(mcu.read32(kIcsr)), 0u);
}

TEST_F(Exceptions, PrimaskHoldsOffEveryConfigurableExceptionUntilCleared) {
  set_priority(irq_exc(0), 0x00);
  set_priority(Nvic::kSysTick, 0x00);
  set_priority(Nvic::kPendSv, 0x00);
  core.set_primask(true);
  pend(irq_exc(0));
  pend(Nvic::kSysTick);
  pend(Nvic::kPendSv);
  // Three different chances to take an exception: a poll, a register read and an idle wait.
  // PRIMASK has to hold at each of them.
  core.poll_turn();
  core.read32(kIcsr);
  core.idle_until(sched.now() + 1 * kMs);
  EXPECT_TRUE(g_log.empty());
  // NMI and HardFault are not masked.
  pend(Nvic::kNmi);
  EXPECT_EQ(g_log, (std::vector<int>{Nvic::kNmi, -Nvic::kNmi}));
  g_log.clear();
  // Set directly on the Nvic, which takes nothing by itself; the core read after it gives the
  // interrupt point.
  mcu.nvic().set_pending(Nvic::kHardFault);
  core.read32(kIcsr);
  EXPECT_EQ(g_log, (std::vector<int>{Nvic::kHardFault, -Nvic::kHardFault}));
  g_log.clear();

  // All three have priority 0x00, so the number decides: PendSV 14, SysTick 15, interrupt 0 as 16.
  // The time limit allows three entries and 1 us, so a delay between them would show.
  const Time before = sched.now();
  core.set_primask(false);
  EXPECT_EQ(g_log, (std::vector<int>{Nvic::kPendSv, -Nvic::kPendSv, Nvic::kSysTick, -Nvic::kSysTick,
                                     irq_exc(0), -irq_exc(0)}));
  // Nothing but the three exception entries passed.
  EXPECT_LE(sched.now() - before, 3 * NativeCore::kExceptionEntryCost + 1 * kUs);
}

// BASEPRI masks the exceptions whose group priority is not better than its own.
struct BasepriCase {
  const char* name;
  std::uint32_t prigroup;
  // 0 turns the masking off; it does not mean a threshold at priority 0.
  std::uint8_t basepri;
  std::uint8_t priority;
  bool taken;
};

void PrintTo(const BasepriCase& c, std::ostream* os) { *os << c.name; }

class Basepri : public Exceptions, public ::testing::WithParamInterface<BasepriCase> {};

// The taken counter is 1 after the idle wait if BASEPRI let the interrupt through, else 0. After
// BASEPRI is cleared it must be 1 either way: a held interrupt comes in now, and one already
// served does not come twice.
TEST_P(Basepri, MasksOnlyPrioritiesAtOrBelowIt) {
  const BasepriCase& c = GetParam();
  mcu.write32(kAircr, aircr(c.prigroup));
  set_priority(irq_exc(12), c.priority);
  core.set_basepri(c.basepri);
  pend(irq_exc(12));
  core.idle_until(sched.now() + 1 * kMs);
  EXPECT_EQ(mcu.nvic().taken(irq_exc(12)), c.taken ? 1u : 0u);
  core.set_basepri(0);
  EXPECT_EQ(mcu.nvic().taken(irq_exc(12)), 1u);  // unmasking takes it at once
}

// With PRIGROUP 5 the comparison is by group: 0x90 and 0x80 both have 10 in bits 7:6, so 0x80 is
// masked, while 0x70 has 01 and is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, Basepri,
    ::testing::Values(BasepriCase{"Higher", 0, 0x80, 0x40, true},
                      BasepriCase{"Equal", 0, 0x80, 0x80, false},
                      BasepriCase{"Lower", 0, 0x80, 0xC0, false},
                      BasepriCase{"ZeroMasksNothing", 0, 0x00, 0xF0, true},
                      BasepriCase{"PriorityZeroAboveBasepri10", 0, 0x10, 0x00, true},
                      BasepriCase{"SameGroupAtPrigroup5", 5, 0x90, 0x80, false},
                      BasepriCase{"BetterGroupAtPrigroup5", 5, 0x90, 0x70, true}),
    [](const ::testing::TestParamInfo<BasepriCase>& info) { return info.param.name; });

TEST_F(Exceptions, BasepriReleasesWhatItHeldInPriorityOrder) {
  set_priority(irq_exc(0), 0x80);
  set_priority(irq_exc(1), 0xC0);
  set_priority(irq_exc(2), 0x40);
  core.set_basepri(0x80);
  // One write pends all three before any can be taken. Against BASEPRI 0x80, 0x40 passes, while
  // 0x80, being equal, and 0xC0 are held.
  core.write32(kIspr, bit_of(0) | bit_of(1) | bit_of(2));
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(2), -irq_exc(2)}));
  g_log.clear();
  core.set_basepri(0);
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(0), -irq_exc(0), irq_exc(1), -irq_exc(1)}));
}

TEST_F(Exceptions, LevelInputLeftAssertedByItsHandlerIsTakenAgain) {
  set_priority(irq_exc(9), 0x80);
  int entries = 0;
  g_body[irq_exc(9)] = [&] {
    // The first two runs leave the input high, which makes the interrupt pending again; the third
    // lowers it and so ends the chain. Without this the handler would be entered for ever.
    if (++entries == 3) mcu.nvic().set_irq_input(9, false);
  };
  mcu.nvic().set_irq_input(9, true);
  // Raising the input on the Nvic runs nothing; this read is the point where the core takes the
  // interrupt.
  core.read32(kIcsr);
  thread_mark();
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(9), -irq_exc(9), irq_exc(9), -irq_exc(9), irq_exc(9),
                                     -irq_exc(9), kThread}));
  EXPECT_FALSE(mcu.nvic().pending_irqn(9));
}

// Builds a nest three deep, priority 0, then -1, then -2, each level pended from the handler below
// it.
TEST_F(Exceptions, HardFaultAndNmiPreemptEverythingConfigurable) {
  set_priority(irq_exc(0), 0x00);
  g_body[irq_exc(0)] = [&] {
    mcu.nvic().set_pending(Nvic::kHardFault);
    core.read32(kIcsr);
  };
  g_body[Nvic::kHardFault] = [&] { pend(Nvic::kNmi); };
  pend(irq_exc(0));
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(0), Nvic::kHardFault, Nvic::kNmi, -Nvic::kNmi,
                                     -Nvic::kHardFault, -irq_exc(0)}));
}

// The reverse order: HardFault at -1 is no better than the running NMI at -2, so it tail-chains
// after it.
TEST_F(Exceptions, NmiIsNotPreemptedByHardFault) {
  g_body[Nvic::kNmi] = [&] {
    mcu.nvic().set_pending(Nvic::kHardFault);
    core.read32(kIcsr);
  };
  pend(Nvic::kNmi);
  EXPECT_EQ(g_log,
            (std::vector<int>{Nvic::kNmi, -Nvic::kNmi, Nvic::kHardFault, -Nvic::kHardFault}));
}

// An active handler's own priority is not better than itself, so the pending bit waits for the
// return and then causes exactly one more entry. The count keeps the second run from pending a
// third.
TEST_F(Exceptions, HandlerIsNotReenteredByItsOwnPendingBit) {
  set_priority(irq_exc(7), 0x40);
  int entries = 0;
  g_body[irq_exc(7)] = [&] {
    if (++entries == 1) pend(irq_exc(7));
  };
  pend(irq_exc(7));
  EXPECT_EQ(g_log, (std::vector<int>{irq_exc(7), -irq_exc(7), irq_exc(7), -irq_exc(7)}));
}

}  // namespace
