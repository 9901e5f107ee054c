// The emulated Cortex-M3 on tiny hand-assembled programs: exception entry and
// return as ARMv7-M describes them, preemption, tail-chaining, PRIMASK and
// BASEPRI, faults, stops, the cycle count and the idle skip, and what a
// debugger does with it (breakpoints, steps, memory).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulated_core.h"
#include "mcu.h"
#include "scheduler.h"
#include "tests/emulated/thumb.h"

namespace {

using thumb::Program;

constexpr std::uint32_t kCode = thumb::kFlash + 0x100;  // after the vector table
constexpr std::uint32_t kResults = 0x20008000u;
constexpr std::uint32_t kIser = 0xE000E100u, kIspr = 0xE000E200u, kIpr = 0xE000E400u;
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u, kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kThreadLr = 0xFFFFFFFFu;  // LR at reset
constexpr int kIrq0 = sim::Nvic::exception_of_irq(0);

struct Entry {
  std::uint32_t reset = 0, hard_fault = 0, irq0 = 0, irq1 = 0;
  std::uint32_t sp = 0x20001000u;
};

// A program, its vector table, and an MCU for it to run on.
struct Machine {
  sim::Scheduler scheduler;
  sim::Mcu mcu{scheduler};
  sim::EventSet stimuli{scheduler};  // interrupts raised at set times
  std::optional<sim::ElfImage> image;
  std::unique_ptr<sim::EmulatedCore> core;

  Machine(const Program& p, const Entry& e) {
    std::vector<std::uint8_t> flash(kCode - thumb::kFlash, 0);
    auto word = [&](int index, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) flash[static_cast<std::size_t>(index * 4 + i)] = v >> (8 * i);
    };
    word(0, e.sp);
    word(1, e.reset | 1);
    for (int exc = 2; exc < 16; ++exc) word(exc, (e.hard_fault ? e.hard_fault : e.reset) | 1);
    if (e.irq0) word(16, e.irq0 | 1);
    if (e.irq1) word(17, e.irq1 | 1);
    for (std::uint16_t h : p.code()) {
      flash.push_back(static_cast<std::uint8_t>(h));
      flash.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    std::string error;
    image = sim::ElfImage::parse(thumb::elf_file(flash), error);
    EXPECT_TRUE(image) << error;
    core = std::make_unique<sim::EmulatedCore>(mcu, *image);
  }
  std::uint32_t result(int index) const { return core->read32(kResults + 4u * index); }
  // Software pend of device interrupts (ISPR), as firmware or a test would.
  void pend(std::uint32_t irqs) { mcu.write32(kIspr, irqs); }
  void pend_at(std::uint64_t cycle, std::uint32_t irqs) {
    core->at_cycle(cycle, [this, irqs] { pend(irqs); });
  }
};

// A loop counting in r7 from 0, one count every two cycles; returns its head.
std::uint32_t counting_loop(Program& p) {
  p.movs(7, 0);
  const std::uint32_t loop = p.here();
  p.adds(7, 1);
  p.b(loop);
  return loop;
}

// Thread code: known values in r0-r3 and r12, then a counting loop in r7.
std::uint32_t counting_thread(Program& p) {
  const std::uint32_t start = p.here();
  p.mov32(0, 0x10101010);
  p.mov32(1, 0x11111111);
  p.mov32(2, 0x12121212);
  p.mov32(3, 0x13131313);
  p.mov32(12, 0xC0C0C0C0);
  counting_loop(p);
  return start;
}

// An interrupt handler that adds one to the word at kResults; returns its address.
std::uint32_t counting_handler(Program& p) {
  const std::uint32_t start = p.here();
  p.mov32(2, kResults);
  p.ldr(3, 2, 0);
  p.adds(3, 1);
  p.str(3, 2, 0);
  p.bx_lr();
  return start;
}

// A HardFault handler that spins (a nop and a branch back); returns its address.
std::uint32_t spinning_fault_handler(Program& p) {
  const std::uint32_t start = p.here();
  p.nop();
  p.b(start);
  return start;
}

// Whether the run stopped in the handler at `handler` (at either instruction of its spin).
bool stopped_in(const sim::CoreStop& stop, std::uint32_t handler) {
  return stop.pc == handler || stop.pc == handler + 2;
}

// ---------------------------------------------------------------- entry and return

class ExceptionEntry : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ExceptionEntry, StacksTheAlignedFrameSetsLrAndIpsrAndReturnRestores) {
  const std::uint32_t sp = GetParam();
  Program p(kCode);
  Entry e;
  e.sp = sp;
  e.reset = counting_thread(p);
  const std::uint32_t loop = p.here() - 4;
  e.irq0 = p.here();
  p.mov(4, thumb::SP);
  p.mov(5, thumb::LR);
  p.mrs(6, thumb::kIpsr);
  p.mov32(1, kResults);
  p.str(4, 1, 0);
  p.str(5, 1, 4);
  p.str(6, 1, 8);
  p.movs(0, 0);  // the handler clobbers what the frame saves
  p.movs(2, 0);
  p.movs(3, 0);
  p.mov(12, 0);
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 1);
  m.pend_at(100, 1);
  m.core->run_until(1 * sim::kMs);

  const bool realigned = (sp & 4) != 0;
  const std::uint32_t frame = sp - 32 - (realigned ? 4 : 0);
  EXPECT_EQ(m.result(0), frame);
  EXPECT_EQ(m.result(1), kExcReturnThread);
  EXPECT_EQ(m.result(2), static_cast<std::uint32_t>(kIrq0));
  const std::uint32_t expected[6] = {0x10101010, 0x11111111, 0x12121212,
                                     0x13131313, 0xC0C0C0C0, kThreadLr};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(m.core->read32(frame + 4u * i), expected[i]) << i;
  const std::uint32_t return_address = m.core->read32(frame + 24);
  EXPECT_TRUE(return_address == loop || return_address == loop + 2) << std::hex << return_address;
  const std::uint32_t xpsr = m.core->read32(frame + 28);
  EXPECT_EQ((xpsr >> 9) & 1, realigned ? 1u : 0u) << std::hex << xpsr;
  EXPECT_EQ(xpsr & (1u << 24), 1u << 24);  // Thumb
  EXPECT_EQ(xpsr & 0x1FF, 0u);             // from thread mode

  // Back in the thread: what the frame saved is restored, SP included.
  EXPECT_EQ(m.core->state(), sim::CoreState::Running);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
  EXPECT_EQ(m.core->reg(0), 0x10101010u);
  EXPECT_EQ(m.core->reg(2), 0x12121212u);
  EXPECT_EQ(m.core->reg(3), 0x13131313u);
  EXPECT_EQ(m.core->reg(12), 0xC0C0C0C0u);
  EXPECT_EQ(m.core->reg(13), sp);
  EXPECT_GT(m.core->reg(7), 1000u);  // the thread went on counting
  EXPECT_EQ(m.core->lowest_sp(), frame);
}

INSTANTIATE_TEST_SUITE_P(StackPointer, ExceptionEntry, ::testing::Values(0x20001000u, 0x20000FFCu),
                         [](const auto& info) {
                           return std::string(info.param & 4 ? "Misaligned" : "Aligned");
                         });

TEST(Exceptions, HigherPriorityPreemptsRightAfterThePendingStoreWithHandlerExcReturn) {
  Program p(kCode);
  Entry e;
  e.reset = counting_thread(p);
  e.irq0 = p.here();  // low priority: pends IRQ1 and reads what IRQ1 left
  p.mov(5, thumb::LR);
  p.mov32(1, kResults);
  p.str(5, 1, 0);
  p.mov32(2, kIspr);
  p.movs(3, 2);
  p.str(3, 2, 0);
  p.ldr(3, 1, 8);
  p.str(3, 1, 12);
  p.bx_lr();
  e.irq1 = p.here();  // high priority
  p.mov(5, thumb::LR);
  p.mrs(6, thumb::kIpsr);
  p.mov32(1, kResults);
  p.str(5, 1, 4);
  p.str(6, 1, 8);
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write8(kIpr + 0, 0x80);
  m.mcu.write8(kIpr + 1, 0x00);
  m.mcu.write32(kIser, 3);
  m.pend_at(50, 1);
  m.core->run_until(1 * sim::kMs);

  EXPECT_EQ(m.result(0), kExcReturnThread);
  EXPECT_EQ(m.result(1), kExcReturnHandler);
  EXPECT_EQ(m.result(2), static_cast<std::uint32_t>(kIrq0 + 1));
  EXPECT_EQ(m.result(3), static_cast<std::uint32_t>(kIrq0 + 1));  // IRQ1 ran before the next load
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0 + 1), 1u);
  EXPECT_EQ(m.core->reg(13), e.sp);
  EXPECT_TRUE(m.mcu.nvic().active_stack().empty());
}

TEST(Exceptions, EqualPriorityPendingTogetherTailChainsWithoutReturningToTheThread) {
  Program p(kCode);
  Entry e;
  e.reset = counting_thread(p);
  e.irq0 = p.here();
  p.mov(5, thumb::SP);
  p.mov32(1, kResults);
  p.str(5, 1, 0);
  p.str(7, 1, 4);
  p.bx_lr();
  e.irq1 = p.here();
  p.mov(5, thumb::SP);
  p.mov(6, thumb::LR);
  p.mov32(1, kResults);
  p.str(5, 1, 8);
  p.str(6, 1, 12);
  p.str(7, 1, 16);
  p.ldr(4, 1, 0);
  p.str(4, 1, 20);  // IRQ0's record, as IRQ1 found it
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 3);
  m.pend_at(60, 3);
  m.core->run_until(1 * sim::kMs);

  EXPECT_EQ(m.result(5), m.result(0));       // IRQ0 first (lower number)
  EXPECT_EQ(m.result(2), m.result(0));       // same frame: no unstacking in between
  EXPECT_EQ(m.result(3), kExcReturnThread);  // chained from IRQ0's return to the thread
  EXPECT_EQ(m.result(4), m.result(1));       // the thread ran no instruction in between
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0 + 1), 1u);
  EXPECT_EQ(m.core->reg(13), e.sp);
}

// ---------------------------------------------------------------- masking

struct MaskCase {
  const char* name;
  int mask;    // 0 PRIMASK, else the BASEPRI value
  bool holds;  // whether it holds back an interrupt of priority 0x80
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masking, HeldBackInterruptIsTakenRightAfterTheUnmaskingInstruction) {
  const MaskCase& c = GetParam();
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  auto set_mask = [&](bool on) {
    if (c.mask == 0) {
      on ? p.cpsid() : p.cpsie();
    } else {
      p.movs(0, on ? static_cast<std::uint8_t>(c.mask) : 0);
      p.msr(thumb::kBasepri, 0);
    }
  };
  set_mask(true);
  const std::uint64_t prelude = c.mask == 0 ? 1 : 2;
  p.movs(7, 0);
  for (int i = 0; i < 5; ++i) p.adds(7, 1);
  set_mask(false);
  for (int i = 0; i < 5; ++i) p.adds(7, 1);
  p.spin();
  e.irq0 = p.here();
  p.mov32(1, kResults);
  p.str(7, 1, 0);
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write8(kIpr, 0x80);
  m.mcu.write32(kIser, 1);
  m.pend_at(prelude + 2, 1);  // after movs r7 and one adds
  m.core->run_until(1 * sim::kMs);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
  EXPECT_EQ(m.result(0), c.holds ? 5u : 1u);
  EXPECT_EQ(m.core->reg(7), 10u);
}

// The core reads the masks when it takes an interrupt (PRIMASK clear then);
// the CPSID that follows must count for the next one.
TEST(MaskingAfterAnEntry, AnInterruptTakenBeforeCpsidLetsNoneThroughWhileMasked) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.movs(7, 0);
  p.cpsid();
  for (int i = 0; i < 5; ++i) p.adds(7, 1);
  p.cpsie();
  for (int i = 0; i < 5; ++i) p.adds(7, 1);
  p.spin();
  e.irq0 = p.here();
  p.bx_lr();
  e.irq1 = p.here();
  p.mov32(1, kResults);
  p.str(7, 1, 0);
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 3);
  m.pend(1);  // IRQ0, taken before the first instruction
  // IRQ0: entry, cycles 0-11, and its return, cycle 12; movs r7 at 13,
  // cpsid at 14, the adds at 15-19: IRQ1 comes after the second.
  m.pend_at(17, 2);
  m.core->run_until(1 * sim::kMs);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0 + 1), 1u);
  EXPECT_EQ(m.result(0), 5u);  // taken right after the cpsie
  EXPECT_EQ(m.core->reg(7), 10u);
}

INSTANTIATE_TEST_SUITE_P(Registers, Masking,
                         ::testing::Values(MaskCase{"Primask", 0, true},
                                           MaskCase{"BasepriAbove", 0x40, true},
                                           MaskCase{"BasepriEqual", 0x80, true},
                                           MaskCase{"BasepriBelow", 0xC0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- faults and stops

struct FaultCase {
  const char* name;
  void (*emit)(Program&);
  const char* text;
};

const FaultCase kFaults[] = {
    {"ReadOutsideMemory",
     [](Program& p) {
       p.mov32(0, 0x60000000);
       p.ldr(1, 0, 0);
     },
     "bus fault: a 4-byte read of 0x60000000, outside flash, RAM and the peripherals, by the "
     "instruction at 0x0800"},
    {"UnmodelledPeripheral",
     [](Program& p) {
       p.mov32(0, 0x40007000);  // PWR: not on this board's bus model
       p.ldr(1, 0, 0);
     },
     "bus fault: read of 0x40007000, where nothing is mapped"},
    {"WriteToFlash",
     [](Program& p) {
       p.mov32(0, thumb::kFlash);
       p.str(0, 0, 0);
     },
     "bus fault: a 4-byte write to 0x08000000, outside RAM and the peripherals, by the "
     "instruction at 0x0800"},
    {"UndefinedInstruction", [](Program& p) { p.udf(); }, "usage fault: undefined instruction"},
    {"ExceptionReturnInThreadMode",
     [](Program& p) {
       p.mov32(0, kExcReturnThread);
       p.mov(thumb::LR, 0);
       p.bx_lr();
     },
     "usage fault: a branch to 0xfffffff9 in thread mode"},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EscalateToHardFaultAndEndTheRunWithTheFaultingInstruction) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.movs(7, 1);
  GetParam().emit(p);
  const std::uint32_t faulting = p.here() - 2;
  p.spin();
  e.hard_fault = spinning_fault_handler(p);
  Machine m(p, e);
  EXPECT_EQ(m.core->run_until(10 * sim::kMs), sim::CoreState::Faulted);
  const sim::CoreStop& stop = m.core->stop();
  EXPECT_EQ(m.mcu.nvic().taken(sim::Nvic::kHardFault), 1u);
  EXPECT_TRUE(stopped_in(stop, e.hard_fault)) << std::hex << stop.pc.value_or(0);
  EXPECT_NE(stop.fault.find(GetParam().text), std::string::npos) << stop.fault;
  char at[16];
  std::snprintf(at, sizeof at, "0x%08x", faulting & ~1u);
  if (std::string(GetParam().name) != "ExceptionReturnInThreadMode") {
    EXPECT_NE(stop.fault.find(at), std::string::npos) << stop.fault;
  }
  EXPECT_LT(stop.time, 1 * sim::kMs);
  EXPECT_EQ(m.scheduler.now(), 10 * sim::kMs);  // time went on with the core stopped
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler's return that cannot be carried out: a fault taken from the
// handler, or a lockup when not even the frame can be read.
struct BadReturnCase {
  const char* name;
  void (*emit)(Program&);  // the handler's last instructions before its bx lr
  const char* text;
  bool hard_fault;  // escalates to HardFault (else a lockup)
};

const BadReturnCase kBadReturns[] = {
    {"ToTheProcessStack",
     [](Program& p) {
       p.mov32(0, 0xFFFFFFFDu);
       p.mov(thumb::LR, 0);
     },
     "usage fault: a return to the process stack, which this firmware never uses", true},
    {"StackedXpsrWithoutThumbState",
     [](Program& p) {
       p.movs(0, 0);
       p.mov(1, thumb::SP);
       p.str(0, 1, 28);
     },
     "usage fault: the stacked xPSR 0x00000000 does not fit EXC_RETURN 0xfffffff9", true},
    {"StackPointerOutsideRam",
     [](Program& p) {
       p.mov32(0, 0x30000000u);
       p.mov(thumb::SP, 0);
     },
     "lockup: exception return with the stack pointer at 0x30000000, outside RAM", false},
};

void PrintTo(const BadReturnCase& c, std::ostream* os) { *os << c.name; }

class BadReturns : public ::testing::TestWithParam<BadReturnCase> {};

TEST_P(BadReturns, EndTheRunAsFaultedWithTheReason) {
  const BadReturnCase& c = GetParam();
  Program p(kCode);
  Entry e;
  e.reset = counting_thread(p);
  e.irq0 = p.here();
  c.emit(p);
  p.bx_lr();
  e.hard_fault = spinning_fault_handler(p);
  Machine m(p, e);
  m.mcu.write32(kIser, 1);
  m.pend_at(20, 1);
  EXPECT_EQ(m.core->run_until(10 * sim::kMs), sim::CoreState::Faulted);
  const sim::CoreStop& stop = m.core->stop();
  EXPECT_NE(stop.fault.find(c.text), std::string::npos) << stop.fault;
  EXPECT_EQ(m.mcu.nvic().taken(sim::Nvic::kHardFault), c.hard_fault ? 1u : 0u);
  if (c.hard_fault) {
    EXPECT_TRUE(stopped_in(stop, e.hard_fault)) << std::hex << stop.pc.value_or(0);
  } else {
    EXPECT_EQ(stop.pc, kExcReturnThread);
  }
  EXPECT_LT(stop.time, 1 * sim::kMs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadReturns, ::testing::ValuesIn(kBadReturns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stops, SpinWithInterruptsDisabledIsAStopAndOneWithThemEnabledIsIdle) {
  for (const bool masked : {true, false}) {
    Program p(kCode);
    Entry e;
    e.reset = p.here();
    if (masked) p.cpsid();
    const std::uint32_t spin = p.here();
    p.spin();
    Machine m(p, e);
    const sim::CoreState state = m.core->run_until(100 * sim::kMs);
    if (masked) {
      EXPECT_EQ(state, sim::CoreState::Stopped);
      EXPECT_EQ(m.core->stop().pc, spin);
      // Declared at the spin's third arrival at its head: cpsid at cycle 0,
      // the spin from cycle 1, arrivals at 2, 3 and 4 (125 ns a cycle).
      EXPECT_EQ(m.core->stop().time, 4 * 125);
      EXPECT_TRUE(m.core->stop().fault.empty());
    } else {
      EXPECT_EQ(state, sim::CoreState::Running);
      EXPECT_EQ(m.core->cycles(), 800000u);  // 100 ms at 8 MHz
      EXPECT_LT(m.core->executed(), 1000u);  // skipped, not executed
    }
  }
}

// ---------------------------------------------------------------- time

TEST(Time, OneCyclePerInstructionAtTheCoreClock) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  counting_loop(p);
  Machine m(p, e);
  m.core->run_until(1 * sim::kMs);  // HSI: 8 MHz after reset
  EXPECT_EQ(m.core->cycles(), 8000u);
  EXPECT_EQ(m.core->reg(7), 4000u);  // adds at cycles 1, 3, ..., 7999
}

// A loop polling a RAM counter that an interrupt raises at scheduled times
// until it reaches their number, then a counting loop: the count after the
// exit tells the exit's cycle. Between the interrupts the poll is idle; after
// each the core returns into it, and the skip takes it up again. Quiet
// interrupts change nothing but the time: an iteration they cut proves
// nothing about the loop's period.
struct PollCase {
  const char* name;
  std::vector<sim::Time> interrupts;
  std::vector<sim::Time> quiet = {};
};

class IdleSkip : public ::testing::TestWithParam<PollCase> {};

TEST_P(IdleSkip, LeavesThePollingLoopAtTheSameCycle) {
  const PollCase& c = GetParam();
  std::uint64_t cycles[2], executed[2];
  std::uint32_t counted[2];
  for (const bool skip : {true, false}) {
    Program p(kCode);
    Entry e;
    e.reset = p.here();
    p.mov32(1, kResults);
    p.movs(0, 0);
    p.str(0, 1, 0);
    p.movs(7, 0);
    const std::uint32_t poll = p.here();
    p.ldr(0, 1, 0);
    p.cmp(0, static_cast<std::uint8_t>(c.interrupts.size()));
    p.bne(poll);
    const std::uint32_t count = p.here();
    p.adds(7, 1);
    p.b(count);
    e.irq0 = counting_handler(p);
    e.irq1 = p.here();
    p.bx_lr();
    Machine m(p, e);
    m.core->set_idle_skip(skip);
    m.mcu.write32(kIser, 3);
    for (const sim::Time t : c.interrupts) m.stimuli.at(t, [&m] { m.pend(1); });
    for (const sim::Time t : c.quiet) m.stimuli.at(t, [&m] { m.pend(2); });
    m.core->run_until(1 * sim::kMs);
    cycles[skip] = m.core->cycles();
    executed[skip] = m.core->executed();
    counted[skip] = m.core->reg(7);
    EXPECT_EQ(m.mcu.nvic().taken(kIrq0), c.interrupts.size());
    EXPECT_EQ(m.result(0), c.interrupts.size());
  }
  EXPECT_EQ(cycles[true], cycles[false]);
  EXPECT_EQ(counted[true], counted[false]);
  EXPECT_GT(counted[true], 0u);
  EXPECT_LT(executed[true] * 2, executed[false]);  // the waits were skipped
}

INSTANTIATE_TEST_SUITE_P(
    Interrupts, IdleSkip,
    ::testing::Values(PollCase{"One", {700 * sim::kUs + 3}},
                      PollCase{"ThreeAtOddTimes", {150 * sim::kUs + 1, 400 * sim::kUs + 77,
                                                   700 * sim::kUs + 3}},
                      PollCase{"TwoCyclesApart", {700 * sim::kUs, 700 * sim::kUs + 250}},
                      PollCase{"QuietOnesBetween",
                               {700 * sim::kUs + 3},
                               {100 * sim::kUs + 5, 200 * sim::kUs + 9, 300 * sim::kUs + 1,
                                450 * sim::kUs + 7}},
                      // 300 cycles apart, a multiple of the poll's three: each
                      // lands on the same instruction and stacks the same frame.
                      PollCase{"QuietOnesInStep",
                               {700 * sim::kUs + 3},
                               {100 * sim::kUs, 137500, 175 * sim::kUs, 212500}}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

// A loop with an IT block (ITE NE: the first instruction runs, the second
// not), run to the same instant in one go and in steps of every length: a
// run ends after the block, never in it, so where it is cut changes
// nothing (the engine resumes a block it stopped in without its conditions:
// r6 would end as 1).
TEST(Time, ARunCutAnywhereEndsAsOneRunAndKeepsItsItBlocks) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.movs(5, 0);
  p.movs(7, 0);
  const std::uint32_t loop = p.here();
  p.adds(7, 1);   // never 0: NE
  p.op(0xBF14);   // ITE NE
  p.op(0x2602);   // movne r6, #2
  p.op(0x2601);   // moveq r6, #1
  p.op(0x19AD);   // adds r5, r5, r6
  p.b(loop);
  struct State {
    std::uint64_t cycles;
    std::uint32_t r5, r6, r7, pc;
    bool operator==(const State&) const = default;
  };
  constexpr sim::Time kEnd = 200 * sim::kUs;
  const auto run = [&](sim::Time step) {
    Machine m(p, e);
    for (sim::Time t = step; t < kEnd; t += step) m.core->run_until(t);
    m.core->run_until(kEnd);
    return State{m.core->cycles(), m.core->reg(5), m.core->reg(6), m.core->reg(7),
                 m.core->reg(15)};
  };
  const State whole = run(kEnd);
  EXPECT_EQ(whole.r6, 2u);
  EXPECT_TRUE(whole.r5 == 2 * whole.r7 || whole.r5 + 2 == 2 * whole.r7) << whole.r5;
  for (const sim::Time step : {sim::Time{125}, sim::Time{250}, sim::Time{375}, sim::Time{500},
                               sim::Time{625}, sim::Time{10 * sim::kUs + 125}}) {
    SCOPED_TRACE(step);
    const State cut = run(step);
    EXPECT_EQ(cut.r6, 2u);
    EXPECT_TRUE(cut == whole) << cut.cycles << " " << cut.r5 << " " << cut.r7 << " vs "
                              << whole.cycles << " " << whole.r5 << " " << whole.r7;
  }
}

// Runs that may park (run_until_or_park, as several boards take turns) end
// in the proven polling loop less than an iteration short of their ends, at
// the point where the next interrupt will find it; they leave the loop at
// the cycle runs to the same ends leave it, and count the instructions those
// execute. Loops of every kind: a poll, one with an IT block (whose runs
// stand at its head), one calling two functions (its RAM differs between
// its head and the calls).
struct ParkCase {
  const char* name;
  int loop;               // 0 poll, 1 with an IT block, 2 calling two functions
  std::uint64_t period;   // of the poll
  sim::Time turn;         // the runs' length
};

class ParkingRuns : public ::testing::TestWithParam<ParkCase> {};

TEST_P(ParkingRuns, LeaveTheLoopAndCountAsRunsToTheirEnds) {
  const ParkCase& c = GetParam();
  const std::vector<sim::Time> interrupts = {150 * sim::kUs + 1, 400 * sim::kUs + 77,
                                             700 * sim::kUs + 3};
  Program p(kCode);
  Entry e;
  const std::uint32_t f = p.here();
  p.push_r4_lr();
  p.pop_r4_pc();
  const std::uint32_t g = p.here();
  p.push_r4_lr();
  p.pop_r4_pc();
  e.reset = p.here();
  p.mov32(1, kResults);
  p.mov32(2, f | 1);
  p.mov32(3, g | 1);
  p.movs(0, 0);
  p.str(0, 1, 0);
  p.movs(7, 0);
  const std::uint32_t poll = p.here();
  p.ldr(0, 1, 0);
  p.cmp(0, static_cast<std::uint8_t>(interrupts.size()));
  if (c.loop == 1) {
    p.op(0xBF14);  // ITE NE
    p.op(0x2602);  // movne r6, #2
    p.op(0x2601);  // moveq r6, #1
    p.bne(poll);
  } else if (c.loop == 2) {
    p.beq(poll + 12);  // past the loop
    p.blx(2);
    p.blx(3);
    p.b(poll);
  } else {
    p.bne(poll);
  }
  const std::uint32_t count = p.here();
  p.adds(7, 1);
  p.b(count);
  e.irq0 = counting_handler(p);
  struct State {
    std::uint64_t cycles, executed;
    std::uint32_t r7, pc;
    bool operator==(const State&) const = default;
  };
  constexpr sim::Time kEnd = 1 * sim::kMs;
  int parked = 0;
  const auto run = [&](bool may_park) {
    Machine m(p, e);
    m.mcu.write32(kIser, 1);
    for (const sim::Time t : interrupts) m.stimuli.at(t, [&m] { m.pend(1); });
    for (sim::Time t = c.turn; t < kEnd; t += c.turn) {
      if (!may_park) {
        m.core->run_until(t);
        continue;
      }
      m.core->run_until_or_park(t);
      if (!m.core->parked()) continue;
      ++parked;
      // Short of the end by less than an iteration, or at it when the point
      // it stands at falls there (8 MHz: 125 ns a cycle).
      const std::uint64_t end = static_cast<std::uint64_t>((t + 124) / 125);
      EXPECT_LE(m.core->cycles(), end);
      EXPECT_LT(end - m.core->cycles(), c.period);
    }
    m.core->run_until(kEnd);
    EXPECT_EQ(m.mcu.nvic().taken(kIrq0), interrupts.size());
    return State{m.core->cycles(), m.core->executed(), m.core->reg(7), m.core->reg(15)};
  };
  const State ends = run(false);
  const State parking = run(true);
  EXPECT_GE(parked, 3);  // between the interrupts at least
  EXPECT_GT(ends.r7, 0u);
  EXPECT_TRUE(parking == ends) << parking.cycles << " " << parking.executed << " " << parking.r7
                               << " vs " << ends.cycles << " " << ends.executed << " "
                               << ends.r7;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ParkingRuns,
    ::testing::Values(ParkCase{"Poll", 0, 3, 37 * sim::kUs + 125},
                      ParkCase{"PollLongTurns", 0, 3, 100 * sim::kUs + 1},
                      ParkCase{"PollWithItBlock", 1, 6, 37 * sim::kUs + 125},
                      ParkCase{"PollCallingTwoFunctions", 2, 10, 37 * sim::kUs + 125},
                      ParkCase{"PollCallingTwoFunctionsLongTurns", 2, 10, 100 * sim::kUs + 1}),
    [](const ::testing::TestParamInfo<ParkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- debugger

// A debugger's step: one instruction, then halted.
bool step(Machine& m) {
  m.core->request_step();
  m.core->run_until(1 * sim::kMs);
  return m.core->halted();
}

TEST(Debugger, BreakpointHaltsBeforeItsInstructionStepsRunOneAndTheCountIsUnchanged) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  const std::uint32_t loop = counting_loop(p);
  Machine m(p, e);
  m.core->set_breakpoint(loop);
  m.core->run_until(1 * sim::kMs);
  EXPECT_TRUE(m.core->halted());
  EXPECT_EQ(m.core->reg(15), loop);
  EXPECT_EQ(m.core->reg(7), 0u);  // not executed
  EXPECT_LT(m.scheduler.now(), 1 * sim::kUs);
  m.core->run_until(1 * sim::kMs);  // the breakpoint at the PC halts again
  EXPECT_TRUE(m.core->halted());
  EXPECT_EQ(m.core->reg(7), 0u);
  EXPECT_TRUE(step(m));
  EXPECT_EQ(m.core->reg(15), loop + 2);
  EXPECT_EQ(m.core->reg(7), 1u);
  m.core->run_until(1 * sim::kMs);  // the branch back, to the breakpoint
  EXPECT_TRUE(m.core->halted());
  EXPECT_EQ(m.core->reg(15), loop);
  EXPECT_EQ(m.core->reg(7), 1u);
  m.core->clear_breakpoint(loop);
  m.core->run_until(1 * sim::kMs);
  EXPECT_FALSE(m.core->halted());
  // The halts took no time: the same count as without a debugger.
  EXPECT_EQ(m.core->cycles(), 8000u);
  EXPECT_EQ(m.core->reg(7), 4000u);
}

TEST(Debugger, BreakpointInAHandlerIsHitWhenTheInterruptComesNotSkippedOver) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.spin();  // idle: skipped up to the next event
  e.irq0 = p.here();
  p.nop();
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 1);
  m.stimuli.at(700 * sim::kUs, [&m] { m.pend(1); });
  m.core->set_breakpoint(e.irq0);
  m.core->run_until(1 * sim::kMs);
  EXPECT_TRUE(m.core->halted());
  EXPECT_EQ(m.core->reg(15), e.irq0);
  EXPECT_EQ(m.core->xpsr() & 0x1FFu, static_cast<std::uint32_t>(kIrq0));
  // At the interrupt's time, after the 12 cycles of its entry at 8 MHz.
  EXPECT_EQ(m.scheduler.now(), 700 * sim::kUs + 1500);
}

// A debugger stepping over a breakpoint stays where it is: the step takes
// no pending interrupt, running on does.
TEST(Debugger, StepTakesNoPendingInterruptAndRunningOnDoes) {
  Program p(kCode);
  Entry e;
  e.reset = counting_thread(p);
  const std::uint32_t loop = p.here() - 4;
  e.irq0 = p.here();
  p.nop();
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 1);
  m.core->set_breakpoint(loop);
  m.core->run_until(1 * sim::kMs);
  ASSERT_TRUE(m.core->halted());
  m.pend(1);
  EXPECT_TRUE(step(m));
  EXPECT_EQ(m.core->reg(15), loop + 2);
  EXPECT_EQ(m.core->xpsr() & 0x1FFu, 0u);  // thread mode
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 0u);
  m.core->clear_breakpoint(loop);
  m.core->run_until(1 * sim::kMs);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 1u);
}

// A step over a WFI halts after it; the next step sleeps (across runs that
// reach their time) until an interrupt is pending, then runs one instruction.
TEST(Debugger, StepAfterWfiSleepsUntilAnInterruptIsPending) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.movs(7, 0);
  const std::uint32_t wfi = p.here();
  p.op(0xBF30);  // WFI
  p.adds(7, 1);
  p.spin();
  e.irq0 = p.here();
  p.nop();
  p.bx_lr();
  Machine m(p, e);
  m.mcu.write32(kIser, 1);
  m.stimuli.at(500 * sim::kUs, [&m] { m.pend(1); });
  m.core->set_breakpoint(wfi);
  m.core->run_until(1 * sim::kMs);
  ASSERT_TRUE(m.core->halted());
  m.core->clear_breakpoint(wfi);
  EXPECT_TRUE(step(m));
  EXPECT_EQ(m.core->reg(15), wfi + 2);
  m.core->request_step();
  m.core->run_until(100 * sim::kUs);
  EXPECT_FALSE(m.core->halted());  // asleep
  EXPECT_EQ(m.core->reg(7), 0u);
  m.core->run_until(1 * sim::kMs);
  EXPECT_TRUE(m.core->halted());
  EXPECT_EQ(m.core->reg(7), 1u);
  EXPECT_EQ(m.core->reg(15), wfi + 4);
  EXPECT_GE(m.scheduler.now(), 500 * sim::kUs);
  EXPECT_LT(m.scheduler.now(), 501 * sim::kUs);
  EXPECT_EQ(m.mcu.nvic().taken(kIrq0), 0u);
}

TEST(Debugger, BkptHaltsWithADebuggerAttachedAndFaultsWithout) {
  for (const bool attached : {true, false}) {
    Program p(kCode);
    Entry e;
    e.reset = p.here();
    p.movs(7, 1);
    const std::uint32_t bkpt = p.here();
    p.op(0xBE00);  // BKPT #0
    p.spin();
    Machine m(p, e);
    m.core->set_debugger_attached(attached);
    const sim::CoreState state = m.core->run_until(1 * sim::kMs);
    if (attached) {
      EXPECT_EQ(state, sim::CoreState::Running);
      EXPECT_TRUE(m.core->halted());
      EXPECT_EQ(m.core->reg(15), bkpt);
    } else {
      EXPECT_EQ(state, sim::CoreState::Faulted);
      EXPECT_NE(m.core->stop().fault.find("BKPT with no debugger"), std::string::npos);
    }
  }
}

TEST(Debugger, MemoryReadsUpToWhatIsMappedAndWritesOnlyFlashAndRam) {
  Program p(kCode);
  Entry e;
  e.reset = p.here();
  p.spin();
  Machine m(p, e);
  std::uint8_t bytes[8] = {};
  const std::uint32_t ram_end = sim::EmulatedCore::kRamBase + sim::EmulatedCore::kRamSize;
  EXPECT_EQ(m.core->debug_read(ram_end - 2, bytes, 8), 2u);  // nothing after RAM
  EXPECT_EQ(m.core->debug_read(0x60000000u, bytes, 4), 0u);
  // The vector table through the boot alias at 0: SP, then the reset vector.
  ASSERT_EQ(m.core->debug_read(0, bytes, 8), 8u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, 0x20001000);
  EXPECT_EQ(bytes[4], (e.reset | 1) & 0xFF);
  // SCB CPUID (0xE000ED00), a system register, byte by byte.
  ASSERT_EQ(m.core->debug_read(0xE000ED00u, bytes, 4), 4u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24,
            m.mcu.peek32(0xE000ED00u));
  EXPECT_TRUE(m.core->debug_write(kResults, {1, 2, 3, 4}));
  EXPECT_EQ(m.result(0), 0x04030201u);
  EXPECT_TRUE(m.core->debug_write(kCode, {0x00, 0xBF}));  // a NOP into flash
  EXPECT_EQ(m.core->read32(kCode) & 0xFFFFu, 0xBF00u);
  EXPECT_FALSE(m.core->debug_write(0xE000E100u, {1, 0, 0, 0}));  // ISER: a register
  EXPECT_FALSE(m.core->debug_write(ram_end - 2, {1, 2, 3, 4}));
  EXPECT_EQ(m.mcu.peek32(0xE000E100u), 0u);
}

}  // namespace
