// The bus lines of the board's waveform, drawn from what SPI1 and USART1
// shift: SCK, MISO and MOSI in each clock polarity, phase and bit order of
// SPI1's CR1, at PCLK2 / 2^(BR+1); USART1's TX with its start bit, data bits
// LSB first, parity and stop bits at PCLK2 / BRR. Checked on the file itself
// (levels, edges and their spacing) and through sigrok-cli's SPI and UART
// decoders, which PulseView uses as well. No firmware: the registers are
// written as the firmware would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board_factory.h"
#include "channel.h"
#include "hardware.h"
#include "mcu.h"
#include "tests/traces/trace_test_util.h"

namespace {

using sim::Gpio;
using sim::kMs;
using sim::kUs;
using sim::Rcc;
using sim::Spi;
using sim::Time;
using sim::Usart;
using tracetest::Waveform;

constexpr std::uint32_t kPclk2 = Rcc::kHsiHz;  // SYSCLK from the HSI, APB2 undivided
constexpr std::uint32_t kGpioA = Gpio::kBaseA;
constexpr std::uint32_t kNssBit = 1u << 4;

// The bytes of one chip-select frame, out and in.
struct Exchanged {
  std::vector<std::uint8_t> mosi;
  std::vector<std::uint8_t> miso;
};

class BusLines : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tracetest::temp_path("bus.vcd");
    ASSERT_TRUE(board_.open_vcd(path_));
    // Port A, AFIO, SPI1 and USART1 clocked; NSS (PA4) high before it
    // becomes an output; SCK, MOSI (PA5, PA7) and TX (PA9) alternate-function
    // push-pull, MISO (PA6) a floating input.
    mcu_.write32(Rcc::kBase + Rcc::APB2ENR, (1u << 0) | (1u << 2) | (1u << 12) | (1u << 14));
    mcu_.write32(kGpioA + Gpio::BSRR, kNssBit);
    mcu_.write32(kGpioA + Gpio::CRL, 0xB4B34444u);
    mcu_.write32(kGpioA + Gpio::CRH, 0x444444B4u);
    ASSERT_EQ(mcu_.rcc().pclk2_hz(), kPclk2);
    advance(11 * kMs);  // the chip's power-on time
  }

  void advance(Time d) { sched_.run_until(sched_.now() + d); }

  // One frame with NSS low around it, each byte read back before the next.
  Exchanged exchange(const std::vector<std::uint8_t>& out) {
    Exchanged x;
    mcu_.write32(kGpioA + Gpio::BRR, kNssBit);
    advance(1 * kUs);
    for (std::uint8_t b : out) {
      mcu_.write32(Spi::kBase + Spi::DR, b);
      while (!(mcu_.read32(Spi::kBase + Spi::SR) & Spi::SR_RXNE)) advance(50);
      x.mosi.push_back(b);
      x.miso.push_back(static_cast<std::uint8_t>(mcu_.read32(Spi::kBase + Spi::DR)));
    }
    while (mcu_.read32(Spi::kBase + Spi::SR) & Spi::SR_BSY) advance(50);
    advance(1 * kUs);
    mcu_.write32(kGpioA + Gpio::BSRR, kNssBit);
    advance(5 * kUs);
    return x;
  }

  void send(const std::string& text) {
    for (char c : text) {
      while (!(mcu_.read32(Usart::kBase + Usart::SR) & Usart::SR_TXE)) advance(100);
      mcu_.write32(Usart::kBase + Usart::DR, static_cast<std::uint8_t>(c));
    }
    while (!(mcu_.read32(Usart::kBase + Usart::SR) & Usart::SR_TC)) advance(100);
    advance(100 * kUs);
  }

  Waveform close_and_read() {
    board_.close_traces();
    return tracetest::read_vcd(path_);
  }

  sim::BoardParts parts_ = sim::build_board(sim::BoardOptions{});
  sim::Scheduler& sched_ = *parts_.scheduler;
  sim::Hardware& board_ = *parts_.hardware;
  sim::Mcu& mcu_ = board_.mcu();
  std::string path_;
};

TEST_F(BusLines, DeclaredAfterThePinsWithTheIdleLevels) {
  const Waveform w = close_and_read();
  EXPECT_EQ(w.timescale, "1 ns");
  // The pins, the bus lines, then the radio state's seven lines.
  ASSERT_GE(w.names.size(), 12u);
  const std::vector<std::string> last(w.names.end() - 12, w.names.end() - 7);
  EXPECT_EQ(last, (std::vector<std::string>{"PA4_NSS", "PA5_SPI1_SCK", "PA6_SPI1_MISO",
                                            "PA7_SPI1_MOSI", "PA9_USART1_TX"}));
  EXPECT_EQ(w.names.back(), "RADIO_CAD");
  EXPECT_TRUE(w.level_at("PA9_USART1_TX", 0)) << "a UART line idles high";
  EXPECT_FALSE(w.level_at("PA5_SPI1_SCK", 0)) << "CR1 at reset: CPOL 0";
  EXPECT_TRUE(w.level_at("PA4_NSS", 0));
}

// ---------------------------------------------------------------- SPI1

struct SpiMode {
  const char* name;
  bool cpol;
  bool cpha;
  bool lsb_first;
  int br;  // SCK = PCLK2 / 2^(BR+1)
};
void PrintTo(const SpiMode& m, std::ostream* os) { *os << m.name; }

class SpiModes : public BusLines, public ::testing::WithParamInterface<SpiMode> {
 protected:
  std::vector<Exchanged> exchange_frames() {
    const SpiMode& m = GetParam();
    mcu_.write32(Spi::kBase + Spi::CR1, (m.cpol ? Spi::CR1_CPOL : 0u) |
                                            (m.cpha ? Spi::CR1_CPHA : 0u) |
                                            (m.lsb_first ? Spi::CR1_LSBFIRST : 0u) |
                                            (static_cast<std::uint32_t>(m.br) << Spi::CR1_BR_Pos) |
                                            Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SSI);
    mcu_.write32(Spi::kBase + Spi::CR1, mcu_.read32(Spi::kBase + Spi::CR1) | Spi::CR1_SPE);
    advance(10 * kUs);
    // RegVersion; FrfMsb and FrfMid written in one burst, then read back:
    // bytes that read differently in the other bit order, on both lines.
    std::vector<Exchanged> frames;
    frames.push_back(exchange({0x42, 0x00}));
    frames.push_back(exchange({0x86, 0xA7, 0x3D}));
    frames.push_back(exchange({0x06, 0x00, 0x00}));
    return frames;
  }
};

TEST_P(SpiModes, ClockIdlesAtCpolAndRunsAtTheConfiguredRate) {
  const SpiMode& m = GetParam();
  const std::vector<Exchanged> frames = exchange_frames();
  advance(10 * kUs);
  const Waveform w = close_and_read();
  ASSERT_TRUE(w.in_time_order);
  const std::vector<std::uint64_t> nss = w.edges("PA4_NSS", 0, sched_.now());
  ASSERT_EQ(nss.size(), 2 * frames.size());
  const Time period = (2ull << m.br) * sim::kSec / kPclk2;  // one SCK period
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::uint64_t select = nss[2 * f], deselect = nss[2 * f + 1];
    EXPECT_EQ(w.level_at("PA5_SPI1_SCK", select), m.cpol) << "idle at selection";
    EXPECT_EQ(w.level_at("PA5_SPI1_SCK", deselect), m.cpol) << "idle at deselection";
    const std::vector<std::uint64_t> sck = w.edges("PA5_SPI1_SCK", select, deselect);
    ASSERT_EQ(sck.size(), 16 * frames[f].mosi.size()) << "8 clock periods a byte";
    for (std::size_t byte = 0; byte < frames[f].mosi.size(); ++byte) {
      // Same-direction edges of one byte are one SCK period apart.
      for (std::size_t e = 16 * byte + 2; e < 16 * byte + 16; ++e) {
        const std::uint64_t gap = sck[e] - sck[e - 2];
        EXPECT_LE(gap > period ? gap - period : period - gap, 1u) << "edge " << e;
      }
    }
  }
}

TEST_P(SpiModes, SigrokDecodesTheExchangedBytes) {
  if (!tracetest::have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed (Debian sigrok-cli)";
  const SpiMode& m = GetParam();
  const std::vector<Exchanged> frames = exchange_frames();
  close_and_read();
  const std::string decoder =
      std::string("spi:clk=PA5_SPI1_SCK:miso=PA6_SPI1_MISO:mosi=PA7_SPI1_MOSI:cs=PA4_NSS") +
      ":cpol=" + (m.cpol ? "1" : "0") + ":cpha=" + (m.cpha ? "1" : "0") +
      ":bitorder=" + (m.lsb_first ? "lsb-first" : "msb-first");
  std::vector<std::string> want_mosi, want_miso;
  for (const Exchanged& x : frames) {
    want_mosi.push_back(tracetest::hex_bytes(x.mosi));
    want_miso.push_back(tracetest::hex_bytes(x.miso));
  }
  EXPECT_EQ(tracetest::sigrok_annotations(path_, decoder, "spi=mosi-transfer"), want_mosi);
  EXPECT_EQ(tracetest::sigrok_annotations(path_, decoder, "spi=miso-transfer"), want_miso);
  EXPECT_EQ(want_miso[0], "00 12") << "RegVersion read through the chip";
  EXPECT_EQ(want_miso[2], "00 A7 3D") << "the burst read back";
}

INSTANTIATE_TEST_SUITE_P(Cr1, SpiModes,
                         ::testing::Values(SpiMode{"Mode0MsbFirst", false, false, false, 0},
                                           SpiMode{"Mode1MsbFirst", false, true, false, 1},
                                           SpiMode{"Mode2LsbFirst", true, false, true, 2},
                                           SpiMode{"Mode3LsbFirst", true, true, true, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- USART1

struct UartFrame {
  const char* name;
  std::uint32_t brr;
  std::uint32_t cr1;  // M, PCE, PS besides UE and TE
  std::uint32_t cr2;  // STOP
  const char* sigrok_options;
  std::string sent;
  std::string decoded;  // as the receiver's data bits show it
};
void PrintTo(const UartFrame& f, std::ostream* os) { *os << f.name; }

constexpr std::uint32_t kM = 1u << 12, kPce = 1u << 10, kPs = 1u << 9;

class UartFrames : public BusLines, public ::testing::WithParamInterface<UartFrame> {
 protected:
  void transmit() {
    const UartFrame& f = GetParam();
    mcu_.write32(Usart::kBase + Usart::BRR, f.brr);
    mcu_.write32(Usart::kBase + Usart::CR2, f.cr2);
    mcu_.write32(Usart::kBase + Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | f.cr1);
    send(f.sent);
  }
};

TEST_P(UartFrames, BitsAtTheBaudRateAndTheLineIdleHigh) {
  transmit();
  const Waveform w = close_and_read();
  ASSERT_TRUE(w.in_time_order);
  const std::vector<std::uint64_t> tx = w.edges("PA9_USART1_TX", 0, sched_.now());
  ASSERT_FALSE(tx.empty());
  EXPECT_TRUE(w.level_at("PA9_USART1_TX", sched_.now()));
  // Every level lasts a whole number of bit times of BRR / PCLK2.
  const double bit = static_cast<double>(GetParam().brr) * sim::kSec / kPclk2;
  double shortest = 1e18;
  for (std::size_t i = 1; i < tx.size(); ++i) {
    const double gap = static_cast<double>(tx[i] - tx[i - 1]);
    shortest = std::min(shortest, gap);
    const double bits = gap / bit;
    EXPECT_NEAR(bits, std::round(bits), 0.01) << "edge " << i;
  }
  EXPECT_NEAR(shortest, bit, 1.0);
}

TEST_P(UartFrames, SigrokDecodesTheCharacters) {
  if (!tracetest::have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed (Debian sigrok-cli)";
  transmit();
  close_and_read();
  const UartFrame& f = GetParam();
  const std::string decoder = std::string("uart:rx=PA9_USART1_TX:") + f.sigrok_options;
  EXPECT_EQ(tracetest::sigrok_binary(path_, decoder, "uart=rx"), f.decoded);
  // No framing or parity complaint.
  const std::vector<std::string> problems =
      tracetest::sigrok_annotations(path_, decoder, "uart=rx-warnings:rx-parity-err");
  EXPECT_TRUE(problems.empty()) << problems.front();
}

const std::string kText = "Tavrel\r\n\xA5";

// Baud rates for PCLK2 8 MHz: 8e6 / 69 = 115942, 8e6 / 833 = 9604.
INSTANTIATE_TEST_SUITE_P(
    CrAndBrr, UartFrames,
    ::testing::Values(
        UartFrame{"EightN1At115200", 69, 0, 0, "baudrate=115942", kText, kText},
        UartFrame{"EightN2At9600", 833, 0, 2u << 12, "baudrate=9604:stop_bits=1.5", kText, kText},
        UartFrame{"EightEven1", 69, kM | kPce, 0, "baudrate=115942:parity=even", kText, kText},
        UartFrame{"SevenOdd1", 69, kPce | kPs, 0, "baudrate=115942:data_bits=7:parity=odd", kText,
                  "Tavrel\r\n%"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
