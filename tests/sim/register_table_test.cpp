// The MCU blocks' register tables and what they drive: the write masking
// (writable, write-1-to-clear, write-0-to-clear bits, byte lanes), the
// tables' consistency, the reset values after power-on and after a system
// reset, the system reset request in SCB AIRCR, and the two kinds of
// warnings.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mcu.h"
#include "scheduler.h"
#include "tests/support/probes.h"

namespace {

using sim::Gpio;
using sim::kMs;
using sim::kUs;
using sim::Mcu;
using sim::Nvic;
using sim::Port;
using sim::Rcc;
using sim::Register;
using sim::Usart;
using sim::Warning;

// The SCB's registers are reached through Nvic too, which holds two bases: kNvicBase for ISER and
// IPR, kScbBase for AIRCR, CPUID, CCR and SHPR3.
constexpr std::uint32_t kAircr = Nvic::kScbBase + Nvic::AIRCR;
constexpr std::uint32_t kApb2Enr = Rcc::kBase + Rcc::APB2ENR;
constexpr std::uint32_t kCsr = Rcc::kBase + Rcc::CSR;
constexpr std::uint32_t kBdcr = Rcc::kBase + Rcc::BDCR;
constexpr std::uint32_t kSftrstf = 1u << 28;

// One write in numbers: the three masks describe the register, old is its content before, value is
// what the bus carries, and lanes has 0xFF in each byte the write reaches. For example, lanes
// 0x0000FF00 lets value 0x0000AA00 turn 0x11223344 into 0x1122AA44.
struct WriteCase {
  const char* name;
  std::uint32_t writable, clear_on_one, clear_on_zero;
  std::uint32_t old, value, lanes;
  std::uint32_t expected;
};

TEST(RegisterTable, AWriteChangesOnlyWhatItsMasksAllow) {
  // The write-0-to-clear case traced: old 0x3E0 has bits 5 to 9 set, the mask 0x360 covers 5, 6, 8
  // and 9, and the value 0x40 holds a 1 only in bit 6. Bits 5, 8 and 9 are cleared, bit 6 is
  // spared by its 1, and bit 7 stays because it is outside the mask, which leaves 0xC0.
  const WriteCase cases[] = {
      {"writable bits take the value", 0x0000FFFFu, 0, 0, 0xABCD0000u, 0x12345678u, 0xFFFFFFFFu,
       0xABCD5678u},
      {"read-only bits keep theirs", 0x000000F0u, 0, 0, 0x0000000Fu, 0xFFFFFF00u, 0xFFFFFFFFu,
       0x0000000Fu},
      {"a byte lane leaves the others", 0xFFFFFFFFu, 0, 0, 0x11223344u, 0x0000AA00u, 0x0000FF00u,
       0x1122AA44u},
      {"1 clears a write-1-to-clear bit", 0, 0x0000000Fu, 0, 0x0000000Fu, 0x00000005u,
       0xFFFFFFFFu, 0x0000000Au},
      {"0 leaves a write-1-to-clear bit", 0, 0x0000000Fu, 0, 0x0000000Fu, 0, 0xFFFFFFFFu,
       0x0000000Fu},
      {"0 clears a write-0-to-clear bit", 0, 0, 0x00000360u, 0x000003E0u, 0x00000040u,
       0xFFFFFFFFu, 0x000000C0u},
      {"a lane not written clears nothing", 0, 0x0000FF00u, 0x000000FFu, 0x0000FFFFu, 0,
       0xFFFF0000u, 0x0000FFFFu},
  };
  for (const WriteCase& c : cases) {
    // The initializer goes by position, with the three masks in the fourth to sixth places, so it
    // has to follow any change in the order of Register's members.
    const Register reg{0, "R", 0, c.writable, c.clear_on_one, c.clear_on_zero, 0, "", {}};
    EXPECT_EQ(sim::masked_write(reg, c.old, c.value, c.lanes), c.expected) << c.name;
  }
}

// Every register at a word offset of its own inside its block, every field
// inside 32 bits and apart from the others, with a name.
TEST(RegisterTable, TablesAreConsistent) {
  sim::Scheduler sched;
  Mcu mcu(sched);
  int described = 0;
  for (const sim::Peripheral* block : mcu.peripherals()) {
    // A new set for each block, since different blocks may use the same offset.
    std::set<std::uint32_t> offsets;
    for (const Register& reg : block->registers()) {
      EXPECT_EQ(reg.offset % 4, 0u) << block->name() << " " << reg.name;
      // insert() reports false in second when the offset is already there, so a duplicate fails
      // here. Reserved entries are counted too, because they are skipped only after this check.
      EXPECT_TRUE(offsets.insert(reg.offset).second) << block->name() << " " << reg.name;
      if (reg.hooks & sim::kReserved) continue;
      ++described;
      EXPECT_NE(std::string(reg.name), "") << block->name();
      // No bit both stored and cleared by a write.
      EXPECT_EQ(reg.writable & (reg.clear_on_one | reg.clear_on_zero), 0u) << reg.name;
      // Collects the bits claimed by the fields so far; a field that shares even one bit with an
      // earlier one fails the test against it.
      std::uint32_t used = 0;
      for (const sim::Field& f : reg.fields) {
        EXPECT_GE(f.width, 1) << reg.name << "." << f.name;
        EXPECT_LE(f.position + f.width, 32) << reg.name << "." << f.name;
        EXPECT_EQ(used & f.mask(), 0u) << block->name() << " " << reg.name << "." << f.name;
        used |= f.mask();
      }
    }
  }
  // Guards against a pass without work: with empty tables the loops above would check nothing and
  // still succeed.
  EXPECT_GT(described, 100);
}

// The reference manual's reset values, written out here, after power-on and
// after a system reset that follows writes to every register named.
struct ResetCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t reset;
};
// These are read while APB2ENR is still 0, so a register that needs an APB2 clock belongs in the
// other table. AIRCR reads 0xFA05 in its upper half, which is not the key 0x05FA that a write must
// carry.
constexpr ResetCase kResetValues[] = {
    {"RCC CR", Rcc::kBase + Rcc::CR, 0x00005A83u},
    {"RCC CFGR", Rcc::kBase + Rcc::CFGR, 0},
    {"RCC AHBENR", Rcc::kBase + Rcc::AHBENR, 0x00000014u},
    {"RCC APB2ENR", kApb2Enr, 0},
    {"FLASH ACR", sim::Flash::kBase + sim::Flash::ACR, 0x00000030u},
    {"SysTick CTRL", sim::SysTick::kBase + sim::SysTick::CTRL, 0},
    {"SysTick LOAD", sim::SysTick::kBase + sim::SysTick::LOAD, 0},
    {"SysTick CALIB", sim::SysTick::kBase + sim::SysTick::CALIB, 0x00002328u},
    {"NVIC ISER0", Nvic::kNvicBase + Nvic::ISER, 0},
    {"NVIC IPR1", Nvic::kNvicBase + Nvic::IPR + 4, 0},
    {"SCB CPUID", Nvic::kScbBase + Nvic::CPUID, 0x411FC231u},
    {"SCB AIRCR", kAircr, 0xFA050000u},
    {"SCB CCR", Nvic::kScbBase + Nvic::CCR, 0x00000200u},
    {"SCB SHPR3", Nvic::kScbBase + Nvic::SHPR3, 0},
};
// Enabled afterwards, with the clocks, for the blocks behind the gate.
constexpr ResetCase kGatedResetValues[] = {
    {"SPI1 CR1", sim::Spi::kBase + sim::Spi::CR1, 0},
    {"SPI1 SR", sim::Spi::kBase + sim::Spi::SR, 0x00000002u},
    {"SPI1 CRCPR", sim::Spi::kBase + sim::Spi::CRCPR, 0x00000007u},
    {"SPI1 I2SPR", sim::Spi::kBase + sim::Spi::I2SPR, 0x00000002u},
    {"USART1 SR", Usart::kBase + Usart::SR, 0x000000C0u},
    {"USART1 BRR", Usart::kBase + Usart::BRR, 0},
    {"USART1 CR1", Usart::kBase + Usart::CR1, 0},
    {"AFIO EXTICR1", sim::Afio::kBase + sim::Afio::EXTICR1, 0},
    {"GPIOF CRL", Gpio::kBaseA + 5 * Gpio::kStride + Gpio::CRL, 0x44444444u},
    {"GPIOF ODR", Gpio::kBaseA + 5 * Gpio::kStride + Gpio::ODR, 0},
};
constexpr std::uint32_t kAllClocks = 0x0000FFFFu;

// The ungated table has to come first: it expects APB2ENR itself to be 0, which would fail once
// the clocks are turned on for the second table.
void expect_reset_values(Mcu& mcu, const char* when) {
  for (const ResetCase& c : kResetValues) EXPECT_EQ(mcu.peek32(c.address), c.reset) << c.name << when;
  // Saved and written back at the end, so that the check leaves the clock gates as the caller had
  // them.
  const std::uint32_t clocks = mcu.peek32(kApb2Enr);
  mcu.write32(kApb2Enr, kAllClocks);
  for (const ResetCase& c : kGatedResetValues) {
    EXPECT_EQ(mcu.peek32(c.address), c.reset) << c.name << when;
  }
  mcu.write32(kApb2Enr, clocks);
}

TEST(SystemReset, EveryBlockReturnsToItsResetValues) {
  sim::Scheduler sched;
  Mcu mcu(sched);
  expect_reset_values(mcu, " after power-on");
  mcu.write32(kApb2Enr, kAllClocks);
  // Change what can be changed (PLL configuration, clocks, pins, priorities, ...).
  mcu.write32(Rcc::kBase + Rcc::CFGR, 0x001D0400u);
  mcu.write32(Rcc::kBase + Rcc::CR, 0x00010081u);  // HSEON too
  for (const ResetCase& c : kResetValues) mcu.write32(c.address, 0x5A5A5A5Au);
  for (const ResetCase& c : kGatedResetValues) mcu.write32(c.address, 0x5A5A5A5Au);
  // The pattern written above carries 0x5A5A where AIRCR wants the key 0x05FA, so the priority
  // grouping needs a write of its own. Bits 8 to 10 hold it: 0x0300 gives 3. Bit 2 stays 0, so
  // this requests no reset.
  mcu.write32(kAircr, 0x05FA0300u);  // PRIGROUP 3
  sched.run_until(2 * kMs);
  mcu.system_reset();
  expect_reset_values(mcu, " after a system reset");
  // The last three checks ask the blocks through their accessors, because a value derived from a
  // register could stay stale although the register itself reads back correctly.
  EXPECT_EQ(mcu.rcc().sysclk_hz(), Rcc::kHsiHz);
  EXPECT_EQ(mcu.nvic().priority_grouping(), 0u);
  EXPECT_EQ(mcu.systick().next_expiry(), sim::kNever);
}

TEST(SystemReset, RccKeepsTheResetFlagsAndTheBackupDomainAndMarksTheSoftwareReset) {
  sim::Scheduler sched;
  Mcu mcu(sched);
  // The flag has to be clear beforehand, or finding it set later would not show that
  // system_reset() set it.
  EXPECT_EQ(mcu.peek32(kCsr) & kSftrstf, 0u);
  mcu.write32(kBdcr, 0x00000101u);  // LSEON, RTCSEL LSE
  mcu.system_reset();
  // The whole register is compared, so no other flag may appear: bits 26 and 27 with bit 28 make
  // 0x1C000000.
  EXPECT_EQ(mcu.peek32(kCsr), 0x0C000000u | kSftrstf);  // PINRSTF, PORRSTF kept
  EXPECT_EQ(mcu.peek32(kBdcr), 0x00000101u);
}

TEST(SystemReset, CancelsWhatTheBlocksHadScheduled) {
  sim::Scheduler sched;
  Mcu mcu(sched);
  const probes::Console console(mcu);
  // A character on its way out of USART1 (PA9 alternate function).
  mcu.write32(kApb2Enr, (1u << 2) | (1u << 14));
  // One nibble per pin from PA8 up: B makes PA9 an alternate function push-pull output, and 4
  // leaves the others floating inputs.
  mcu.write32(Gpio::kBaseA + Gpio::CRH, 0x444444B4u);
  // 0x45 is 69 clocks per bit, so a frame of ten bits lasts 690 clocks, about 86 us at 8 MHz.
  mcu.write32(Usart::kBase + Usart::BRR, 0x45u);
  mcu.write32(Usart::kBase + Usart::CR1, 0x2008u);  // UE, TE
  sched.run_until(1 * kMs);
  mcu.write32(Usart::kBase + Usart::DR, 'x');
  // The console has the character although no time has passed since the write to DR, so the reset
  // below falls within its frame. ASSERT ends the test here if nothing was sent, as the later
  // checks would then mean little.
  ASSERT_EQ(console.text(), "x");
  // And the crystal starting.
  mcu.write32(Rcc::kBase + Rcc::CR, mcu.read32(Rcc::kBase + Rcc::CR) | (1u << 16));
  mcu.system_reset();
  // The scheduler is shared and is not reset itself, so an empty queue means that the blocks
  // cancelled their own events.
  EXPECT_EQ(sched.next_event_time(), sim::kNever) << "an event of the blocks is left";
  EXPECT_FALSE(mcu.level(Port::A, 9)) << "TX floats after the reset";
  // Gives an event that had survived the time to show itself, as HSERDY or as a second character.
  sched.run_until(sched.now() + 5 * kMs);
  EXPECT_EQ(mcu.peek32(Rcc::kBase + Rcc::CR) & (1u << 17), 0u) << "HSERDY after the reset";
  // The reset has turned the clocks off again, and USART1 is behind the gate.
  mcu.write32(kApb2Enr, (1u << 2) | (1u << 14));
  EXPECT_EQ(mcu.peek32(Usart::kBase + Usart::SR), 0x000000C0u);
  EXPECT_EQ(console.text(), "x");
}

struct RequestCase {
  const char* name;
  std::uint32_t value;
  bool byte_write;
  bool requests;
};

TEST(SystemReset, AircrRequestsItOnlyWithTheKeyInAWordWrite) {
  const RequestCase cases[] = {
      {"key and SYSRESETREQ", 0x05FA0004u, false, true},
      {"key, SYSRESETREQ and PRIGROUP", 0x05FA0304u, false, true},
      {"no key", 0x00000004u, false, false},
      {"wrong key", 0x05FB0004u, false, false},
      {"key without SYSRESETREQ", 0x05FA0000u, false, false},
      {"a byte write", 0x05FA0004u, true, false},
  };
  for (const RequestCase& c : cases) {
    // A new Mcu for each case, so that neither a request nor a warning carries over into the next.
    sim::Scheduler sched;
    Mcu mcu(sched);
    if (c.byte_write) {
      // The cast keeps the low byte, 0x04: SYSRESETREQ is set, but the key in the upper half is
      // not part of the write.
      mcu.write8(kAircr, static_cast<std::uint8_t>(c.value));
    } else {
      mcu.write32(kAircr, c.value);
    }
    EXPECT_EQ(mcu.reset_requested(), c.requests) << c.name;
    // Taking the request returns it and clears it, which the next line checks; reset_requested()
    // before it only looks, or this would already be false.
    EXPECT_EQ(mcu.take_reset_request(), c.requests) << c.name;
    EXPECT_FALSE(mcu.reset_requested()) << c.name;
    // The message is evaluated only when the check fails, and then there is a warning; front() on
    // an empty list would be undefined.
    EXPECT_TRUE(mcu.warnings().empty()) << c.name << ": " << mcu.warnings().front();
  }
}

// ---------------------------------------------------------------- warnings

struct WarningCase {
  const char* name;
  std::uint32_t address;
  Warning kind;
  const char* text;
};

TEST(Warnings, TellTheModelsLimitFromTheFirmwaresMisuse) {
  const WarningCase cases[] = {
      {"a write to an unclocked block", sim::Spi::kBase + sim::Spi::CR1, Warning::Misuse,
       "SPI1 written while its clock is off: ignored"},
      {"a write where nothing is mapped", 0x40005000u, Warning::Misuse,
       "write to unmapped address 0x40005000: ignored"},
      {"an unmodelled register", Rcc::kBase + 0x28u, Warning::NotModelled,
       "RCC: write to unmodelled register 0x40021028: ignored"},
      {"the flash programming registers", sim::Flash::kBase + sim::Flash::KEYR,
       Warning::NotModelled, "FLASH programming registers are not modelled: write ignored"},
  };
  for (const WarningCase& c : cases) {
    // The first case depends on a new Mcu: APB2ENR starts at 0, so SPI1 has no clock.
    sim::Scheduler sched;
    Mcu mcu(sched);
    // Capturing begins after the Mcu is built and ends right after the write, so err holds the
    // output of that write alone.
    testing::internal::CaptureStderr();
    mcu.write32(c.address, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const Warning other = c.kind == Warning::Misuse ? Warning::NotModelled : Warning::Misuse;
    // Compares the whole list, so a second warning of the same kind fails as well as a wrong text.
    EXPECT_EQ(mcu.warnings(c.kind), std::vector<std::string>{c.text}) << c.name;
    EXPECT_TRUE(mcu.warnings(other).empty()) << c.name;
    EXPECT_EQ(err, std::string("vboard warning (") + sim::warning_kind_name(c.kind) + "): " +
                       c.text + "\n")
        << c.name;
  }
}

}  // namespace
