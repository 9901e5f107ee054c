// USART1's transmitter at the register level: reset values, TXE and TC
// around each character, the frame length for the data and stop bits at
// two clocks, the console's bytes and their times, and what keeps a
// character off the line (TE or UE off, PA9 not an alternate-function
// output, the clock gate).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mcu.h"
#include "tests/support/probes.h"
#include "scheduler.h"

namespace {

using sim::Flash;
using sim::Gpio;
using sim::kMs;
using sim::kNs;
using sim::kUs;
using sim::Rcc;
using sim::Time;
using sim::Usart;

constexpr std::uint32_t kApb2Enr = Rcc::kBase + Rcc::APB2ENR;
constexpr std::uint32_t kIopaEn = 1u << 2;
constexpr std::uint32_t kUsart1En = 1u << 14;
constexpr std::uint32_t kPaCrh = Gpio::kBaseA + Gpio::CRH;
constexpr std::uint32_t kTxAlternate = 0x444444B4u;  // PA9 alternate-function push-pull

constexpr std::uint32_t usart(std::uint32_t offset) { return Usart::kBase + offset; }

constexpr std::uint32_t kTxe = Usart::SR_TXE, kTc = Usart::SR_TC;
constexpr std::uint32_t kStopHalf = 1u << 12, kStopTwo = 2u << 12, kStopOneAndHalf = 3u << 12;

// Switches SYSCLK to the PLL: 8 MHz crystal x 6 = 48 MHz, APB1 / 2, APB2 / 1
// (or / 2 with `apb2_half`).
void run_at_48mhz(sim::Mcu& mcu, sim::Scheduler& sched, bool apb2_half = false) {
  constexpr std::uint32_t cr = Rcc::kBase + Rcc::CR;
  constexpr std::uint32_t cfgr = Rcc::kBase + Rcc::CFGR;
  mcu.write32(cr, mcu.read32(cr) | (1u << 16));  // HSEON
  sched.run_until(sched.now() + Rcc::kHseStartupTime);
  ASSERT_TRUE(mcu.read32(cr) & (1u << 17)) << "HSERDY";
  // PLLSRC HSE, PLLMUL x6, PPRE1 / 2, PPRE2 / 1 or / 2.
  mcu.write32(cfgr, (1u << 16) | (4u << 18) | (4u << 8) | (apb2_half ? 4u << 11 : 0u));
  mcu.write32(cr, mcu.read32(cr) | (1u << 24));  // PLLON
  sched.run_until(sched.now() + Rcc::kPllLockTime);
  ASSERT_TRUE(mcu.read32(cr) & (1u << 25)) << "PLLRDY";
  mcu.write32(Flash::kBase + Flash::ACR, 0x12u);  // prefetch on, one wait state
  mcu.write32(cfgr, mcu.read32(cfgr) | 0x2u);     // SW = PLL
  for (int i = 0; i < 100 && ((mcu.read32(cfgr) >> 2) & 0x3u) != 0x2u; ++i) {
    sched.run_until(sched.now() + 100 * kNs);
  }
  ASSERT_EQ((mcu.read32(cfgr) >> 2) & 0x3u, 0x2u) << "SWS";
  ASSERT_EQ(mcu.rcc().pclk2_hz(), apb2_half ? 24000000u : 48000000u);
}

// USART1 and port A clocked, PA9 the TX output.
class Usart1 : public ::testing::Test {
 protected:
  void SetUp() override {
    write(kApb2Enr, kIopaEn | kUsart1En);
    write(kPaCrh, kTxAlternate);
  }
  // Enables the transmitter, then lets the idle frame that follows TE pass so
  // that the next character starts at its DR write.
  void enable(std::uint32_t brr, std::uint32_t cr1_extra = 0, std::uint32_t cr2 = 0) {
    write(usart(Usart::BRR), brr);
    write(usart(Usart::CR2), cr2);
    write(usart(Usart::CR1), Usart::CR1_UE | Usart::CR1_TE | cr1_extra);
    wait_until(now() + 1 * kMs);
  }
  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }
  std::uint32_t sr() { return mcu.peek32(usart(Usart::SR)); }
  void wait_until(Time t) { sched.run_until(t); }
  Time now() const { return sched.now(); }

  // Two characters written at once: the second waits for the first and
  // follows it back to back. Checks TXE, TC and the console for a frame.
  void check_two_characters(Time frame) {
    const Time t0 = now();
    ASSERT_EQ(sr() & kTc, kTc);  // idle: the last transmission is complete
    EXPECT_TRUE(read(usart(Usart::SR)) & kTc);
    write(usart(Usart::DR), 'o');
    EXPECT_EQ(sr() & (kTxe | kTc), kTxe);  // straight into the shift register
    write(usart(Usart::DR), 'k');
    EXPECT_EQ(sr() & (kTxe | kTc), 0u);  // waits in the data register
    wait_until(t0 + frame - 1);
    EXPECT_EQ(sr() & (kTxe | kTc), 0u);
    EXPECT_EQ(console.text(), "o");
    wait_until(t0 + frame);
    EXPECT_EQ(sr() & (kTxe | kTc), kTxe);
    wait_until(t0 + 2 * frame - 1);
    EXPECT_EQ(sr() & (kTxe | kTc), kTxe);
    wait_until(t0 + 2 * frame);
    EXPECT_EQ(sr() & (kTxe | kTc), kTxe | kTc);
    EXPECT_EQ(console.text(), "ok");
    EXPECT_EQ(console.times(), (std::vector<Time>{t0, t0 + frame}));
  }

  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  probes::Console console{mcu};
};

TEST_F(Usart1, ResetValues) {
  struct {
    std::uint32_t offset;
    std::uint32_t value;
  } const registers[] = {{Usart::SR, 0x00C0}, {Usart::DR, 0},  {Usart::BRR, 0}, {Usart::CR1, 0},
                         {Usart::CR2, 0},     {Usart::CR3, 0}, {Usart::GTPR, 0}};
  for (const auto& r : registers) EXPECT_EQ(read(usart(r.offset)), r.value) << r.offset;
}

TEST_F(Usart1, TenBitFramesAt115200BaudFrom48MHz) {
  ASSERT_NO_FATAL_FAILURE(run_at_48mhz(mcu, sched));
  enable(0x1A1);  // 417 clocks a bit: 8.6875 us
  check_two_characters(86875 * kNs);
}

TEST_F(Usart1, BitRateFollowsPclk2NotTheSystemClock) {
  ASSERT_NO_FATAL_FAILURE(run_at_48mhz(mcu, sched, true));
  enable(0x1A1);  // 417 clocks of 24 MHz a bit
  check_two_characters(173750 * kNs);
}

struct FrameCase {
  const char* name;
  std::uint32_t cr1_extra;
  std::uint32_t cr2;
  Time frame;  // at 100 kbit/s: 10 us a bit
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameFormat : public Usart1, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameFormat, DataAndStopBitsSetTheFrameTime) {
  const FrameCase& c = GetParam();
  enable(80, c.cr1_extra, c.cr2);  // 8 MHz HSI / 80
  check_two_characters(c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFormat,
    ::testing::Values(FrameCase{"EightDataOneStop", 0, 0, 100 * kUs},
                      FrameCase{"NineDataOneStop", Usart::CR1_M, 0, 110 * kUs},
                      FrameCase{"EightDataTwoStop", 0, kStopTwo, 110 * kUs},
                      FrameCase{"NineDataTwoStop", Usart::CR1_M, kStopTwo, 120 * kUs},
                      FrameCase{"EightDataHalfStop", 0, kStopHalf, 95 * kUs},
                      FrameCase{"EightDataOneAndHalfStop", 0, kStopOneAndHalf, 105 * kUs}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST_F(Usart1, CharactersWrittenLaterStartAtTheirWrite) {
  enable(80);
  wait_until(now() + 3 * kUs);
  const Time first = now();
  write(usart(Usart::DR), 'a');
  wait_until(first + 250 * kUs);  // the line idle for a while
  write(usart(Usart::DR), 'b');
  EXPECT_EQ(console.text(), "ab");
  EXPECT_EQ(console.times(), (std::vector<Time>{first, first + 250 * kUs}));
}

// Setting TE sends an idle frame (a frame of ones) before the first data
// frame: a character written at once starts when that frame ends.
TEST_F(Usart1, FirstCharacterAfterTeFollowsTheIdleFrame) {
  write(usart(Usart::BRR), 80);
  write(usart(Usart::CR1), Usart::CR1_UE);
  wait_until(now() + 1 * kMs);
  const Time enabled = now();
  write(usart(Usart::CR1), Usart::CR1_UE | Usart::CR1_TE);
  write(usart(Usart::DR), 'i');
  EXPECT_EQ(sr() & kTxe, 0u);
  wait_until(enabled + 2 * 100 * kUs);
  EXPECT_EQ(console.times(), std::vector<Time>{enabled + 100 * kUs});
}

TEST_F(Usart1, TcClearsByWritingZeroOnly) {
  enable(80);
  write(usart(Usart::DR), 'x');
  wait_until(now() + 100 * kUs);
  ASSERT_EQ(sr() & (kTxe | kTc), kTxe | kTc);
  write(usart(Usart::SR), ~kTc);  // ones leave the other bits alone
  EXPECT_EQ(sr() & (kTxe | kTc), kTxe);
  write(usart(Usart::SR), 0xFFFFFFFFu);  // a one does not set it again
  EXPECT_EQ(sr() & kTc, 0u);
  write(usart(Usart::SR), 0);  // TXE is read-only
  EXPECT_EQ(sr() & kTxe, kTxe);
  // The next character's end sets it again.
  write(usart(Usart::DR), 'y');
  wait_until(now() + 100 * kUs);
  EXPECT_EQ(sr() & kTc, kTc);
}

struct OffCase {
  const char* name;
  std::uint32_t cr1;
};

void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class DisabledTransmitter : public Usart1, public ::testing::WithParamInterface<OffCase> {};

TEST_P(DisabledTransmitter, SendsNothing) {
  write(usart(Usart::BRR), 80);
  write(usart(Usart::CR1), GetParam().cr1);
  wait_until(now() + 1 * kMs);
  write(usart(Usart::DR), 'z');
  wait_until(now() + 1 * kMs);
  EXPECT_EQ(console.text(), "");
  EXPECT_TRUE(console.times().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DisabledTransmitter,
                         ::testing::Values(OffCase{"TransmitterOff", Usart::CR1_UE},
                                           OffCase{"UsartOff", Usart::CR1_TE},
                                           OffCase{"BothOff", 0}),
                         [](const ::testing::TestParamInfo<OffCase>& info) {
                           return info.param.name;
                         });

struct TxPinCase {
  const char* name;
  std::uint32_t crh;
};

void PrintTo(const TxPinCase& c, std::ostream* os) { *os << c.name; }

class TxPin : public Usart1, public ::testing::WithParamInterface<TxPinCase> {};

TEST_P(TxPin, NoConsoleByteWithoutAlternateFunctionOutput) {
  write(kPaCrh, GetParam().crh);
  const std::size_t warnings = mcu.warnings().size();
  enable(80);
  write(usart(Usart::DR), 'q');
  wait_until(now() + 1 * kMs);
  EXPECT_EQ(console.text(), "");
  EXPECT_GT(mcu.warnings().size(), warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, TxPin,
                         ::testing::Values(TxPinCase{"FloatingInput", 0x44444444u},
                                           TxPinCase{"GeneralPurposeOutput", 0x44444434u}),
                         [](const ::testing::TestParamInfo<TxPinCase>& info) {
                           return info.param.name;
                         });

TEST_F(Usart1, UnclockedUsartIgnoresWrites) {
  write(kApb2Enr, kIopaEn);  // USART1 clock off
  write(usart(Usart::BRR), 80);
  write(usart(Usart::CR1), Usart::CR1_UE | Usart::CR1_TE);
  write(usart(Usart::DR), 'u');
  wait_until(now() + 1 * kMs);
  EXPECT_FALSE(mcu.warnings().empty());
  EXPECT_EQ(read(usart(Usart::SR)), 0u);
  EXPECT_EQ(console.text(), "");
  write(kApb2Enr, kIopaEn | kUsart1En);
  EXPECT_EQ(read(usart(Usart::BRR)), 0u);
  EXPECT_EQ(read(usart(Usart::CR1)), 0u);
  EXPECT_EQ(read(usart(Usart::SR)), 0x00C0u);
}

}  // namespace
