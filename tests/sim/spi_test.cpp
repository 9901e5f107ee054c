// SPI1 at the register level in master mode: reset values, the TXE, BSY
// and RXNE sequence of a byte and its length at two clocks and prescalers,
// the receive buffer and its overrun, back-to-back bytes, the frames of the
// device behind the chip select, the mode fault, the pins and the clock gate.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mcu.h"
#include "scheduler.h"
#include "spi_device.h"
#include "tests/support/probes.h"

namespace {

using sim::Flash;
using sim::Gpio;
using sim::kNs;
using sim::kUs;
using sim::Port;
using sim::Rcc;
using sim::Spi;
using sim::Time;

constexpr std::uint32_t kApb2Enr = Rcc::kBase + Rcc::APB2ENR;
constexpr std::uint32_t kIopaEn = 1u << 2;
constexpr std::uint32_t kSpi1En = 1u << 12;
constexpr std::uint32_t kGpioA = Gpio::kBaseA;

constexpr std::uint32_t spi(std::uint32_t offset) { return Spi::kBase + offset; }

// PA4 general-purpose push-pull (the chip select), PA5 (SCK) and PA7 (MOSI)
// alternate-function push-pull, PA6 (MISO) floating input, as the reference
// manual gives them for a full-duplex master.
constexpr std::uint32_t kSpiPinsCrl = 0xB4B34444u;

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

// Answers each byte with its complement and logs what it sees.
class RecordingDevice : public sim::SpiDevice {
 public:
  void select() override { log.push_back("select"); }
  std::uint8_t transfer(std::uint8_t mosi) override {
    log.push_back("byte");
    bytes.push_back(mosi);
    return static_cast<std::uint8_t>(~mosi);
  }
  void deselect() override { log.push_back("deselect"); }

  std::vector<std::string> log;
  std::vector<std::uint8_t> bytes;
};

constexpr std::uint32_t kMaster = Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_SPE;

// SPI1 and port A clocked, the pins set for a master, the chip select high,
// a device on PA4.
class Spi1 : public ::testing::Test {
 protected:
  void SetUp() override {
    write(kApb2Enr, kIopaEn | kSpi1En);
    write(kGpioA + Gpio::BSRR, 1u << 4);  // chip select high before it becomes an output
    write(kGpioA + Gpio::CRL, kSpiPinsCrl);
    mcu.attach_spi_device(&device, Port::A, 4);
  }
  std::uint32_t read(std::uint32_t address) { return mcu.read32(address); }
  void write(std::uint32_t address, std::uint32_t value) { mcu.write32(address, value); }
  void start_master(std::uint32_t br) { write(spi(Spi::CR1), kMaster | (br << Spi::CR1_BR_Pos)); }
  void select(bool selected) { write(kGpioA + Gpio::BSRR, selected ? 1u << 20 : 1u << 4); }
  std::uint32_t sr() { return mcu.peek32(spi(Spi::SR)); }  // no side effect
  void wait_until(Time t) { sched.run_until(t); }
  Time now() const { return sched.now(); }

  sim::Scheduler sched;
  sim::Mcu mcu{sched};
  RecordingDevice device;
  probes::BusFrames frames{mcu};
};

constexpr std::uint32_t kTxe = Spi::SR_TXE, kRxne = Spi::SR_RXNE, kBsy = Spi::SR_BSY,
                        kOvr = Spi::SR_OVR, kModf = Spi::SR_MODF;

TEST_F(Spi1, ResetValues) {
  struct {
    std::uint32_t offset;
    std::uint32_t value;
  } const registers[] = {{Spi::CR1, 0},    {Spi::CR2, 0},     {Spi::SR, 0x0002},
                         {Spi::DR, 0},     {Spi::CRCPR, 7},   {Spi::RXCRCR, 0},
                         {Spi::TXCRCR, 0}, {Spi::I2SCFGR, 0}, {Spi::I2SPR, 2}};
  for (const auto& r : registers) EXPECT_EQ(read(spi(r.offset)), r.value) << r.offset;
}

enum class Clock { Hsi8MHz, Pll48MHz, Pll48MHzApb2Half };

struct ByteTimeCase {
  const char* name;
  Clock clock;
  std::uint32_t br;
  Time byte_time;  // 8 clocks of PCLK2 / 2^(BR+1)
};

void PrintTo(const ByteTimeCase& c, std::ostream* os) { *os << c.name; }

class ByteTime : public Spi1, public ::testing::WithParamInterface<ByteTimeCase> {};

TEST_P(ByteTime, TxeBsyRxneFollowTheByteOnTheWire) {
  const ByteTimeCase& c = GetParam();
  if (c.clock != Clock::Hsi8MHz) {
    ASSERT_NO_FATAL_FAILURE(run_at_48mhz(mcu, sched, c.clock == Clock::Pll48MHzApb2Half));
  }
  start_master(c.br);
  select(true);
  wait_until(now() + 1 * kUs);
  const Time t0 = now();
  write(spi(Spi::DR), 0x3C);
  // The byte moved into the idle shift register at once.
  EXPECT_EQ(sr(), kTxe | kBsy);
  wait_until(t0 + c.byte_time - 1);
  EXPECT_EQ(sr(), kTxe | kBsy);
  wait_until(t0 + c.byte_time);
  EXPECT_EQ(sr(), kTxe | kRxne);
  EXPECT_EQ(read(spi(Spi::DR)), 0xC3u);
  EXPECT_EQ(sr(), kTxe);  // the read emptied the receive buffer
  select(false);
  ASSERT_EQ(frames.all().size(), 1u);
  EXPECT_EQ(frames.all()[0].byte_times, std::vector<Time>{t0});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteTime,
    ::testing::Values(ByteTimeCase{"Hsi8MHzDiv2", Clock::Hsi8MHz, 0, 2000 * kNs},
                      ByteTimeCase{"Hsi8MHzDiv256", Clock::Hsi8MHz, 7, 256 * kUs},
                      ByteTimeCase{"Pll48MHzDiv2", Clock::Pll48MHz, 0, 333 * kNs},
                      ByteTimeCase{"Pll48MHzDiv8", Clock::Pll48MHz, 2, 1333 * kNs},
                      ByteTimeCase{"Apb2At24MHzDiv4", Clock::Pll48MHzApb2Half, 1, 1333 * kNs}),
    [](const ::testing::TestParamInfo<ByteTimeCase>& info) { return info.param.name; });

constexpr Time kByte = 2000 * kNs;  // BR = 0 on the 8 MHz HSI

TEST_F(Spi1, SecondByteIntoAFullReceiveBufferIsAnOverrun) {
  start_master(0);
  select(true);
  const Time t0 = now();
  write(spi(Spi::DR), 0x11);
  wait_until(t0 + kByte);
  ASSERT_EQ(sr(), kTxe | kRxne);
  write(spi(Spi::DR), 0x22);
  wait_until(t0 + 2 * kByte);
  EXPECT_EQ(sr(), kTxe | kRxne | kOvr);
  EXPECT_EQ(device.bytes, (std::vector<std::uint8_t>{0x11, 0x22}));  // both went out

  // A read of SR alone does not clear OVR.
  EXPECT_TRUE(read(spi(Spi::SR)) & kOvr);
  EXPECT_TRUE(sr() & kOvr);
  // The receive buffer kept the first byte's answer.
  EXPECT_EQ(read(spi(Spi::DR)), 0xEEu);
  EXPECT_EQ(sr(), kTxe | kOvr);
  // DR read, then SR read: that read still shows OVR, and clears it.
  EXPECT_TRUE(read(spi(Spi::SR)) & kOvr);
  EXPECT_EQ(sr(), kTxe);
}

TEST_F(Spi1, ByteWrittenWhileShiftingFollowsBackToBack) {
  start_master(0);
  select(true);
  const Time t0 = now();
  write(spi(Spi::DR), 0xA1);
  EXPECT_EQ(sr(), kTxe | kBsy);
  wait_until(t0 + 500 * kNs);
  write(spi(Spi::DR), 0xA2);
  EXPECT_EQ(sr(), kBsy);  // waits in the transmit buffer
  wait_until(t0 + kByte - 1);
  EXPECT_EQ(sr(), kBsy);
  wait_until(t0 + kByte);
  EXPECT_EQ(sr(), kTxe | kBsy | kRxne);  // taken by the shift register
  EXPECT_EQ(read(spi(Spi::DR)), 0x5Eu);
  wait_until(t0 + 2 * kByte - 1);
  EXPECT_EQ(sr(), kTxe | kBsy);
  wait_until(t0 + 2 * kByte);
  EXPECT_EQ(sr(), kTxe | kRxne);
  EXPECT_EQ(read(spi(Spi::DR)), 0x5Du);
  select(false);
  ASSERT_EQ(frames.all().size(), 1u);
  EXPECT_EQ(frames.all()[0].byte_times, (std::vector<Time>{t0, t0 + kByte}));
}

TEST_F(Spi1, DeviceExchangesBytesOnlyWhileItsChipSelectIsLow) {
  start_master(0);
  auto exchange = [&](std::uint8_t mosi) {
    write(spi(Spi::DR), mosi);
    wait_until(now() + kByte);
    return read(spi(Spi::DR));
  };
  wait_until(1000 * kNs);
  exchange(0x01);  // nobody selected
  wait_until(5000 * kNs);
  select(true);
  wait_until(6000 * kNs);
  EXPECT_EQ(exchange(0x80), 0x7Fu);
  EXPECT_EQ(exchange(0x00), 0xFFu);
  wait_until(12000 * kNs);
  EXPECT_TRUE(frames.all().empty());  // still open
  ASSERT_NE(mcu.spi1().open_frame(), nullptr);
  EXPECT_EQ(mcu.spi1().open_frame()->end, sim::kNever);
  EXPECT_EQ(mcu.spi1().open_frame()->mosi, (std::vector<std::uint8_t>{0x80, 0x00}));
  select(false);
  wait_until(13000 * kNs);
  exchange(0x02);

  EXPECT_EQ(device.log, (std::vector<std::string>{"select", "byte", "byte", "deselect"}));
  EXPECT_EQ(device.bytes, (std::vector<std::uint8_t>{0x80, 0x00}));
  EXPECT_EQ(mcu.spi1().stray_bytes(), 2u);
  ASSERT_EQ(frames.all().size(), 1u);
  const sim::BusFrame& frame = frames.all()[0];
  EXPECT_EQ(frame.start, 5000 * kNs);
  EXPECT_EQ(frame.end, 12000 * kNs);
  EXPECT_EQ(frame.mosi, (std::vector<std::uint8_t>{0x80, 0x00}));
  EXPECT_EQ(frame.miso, (std::vector<std::uint8_t>{0x7F, 0xFF}));
  EXPECT_EQ(frame.byte_times, (std::vector<Time>{6000 * kNs, 8000 * kNs}));
}

TEST_F(Spi1, SsiLowInSoftwareSlaveManagementIsAModeFault) {
  write(spi(Spi::CR1), Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SPE);  // SSI low
  EXPECT_TRUE(sr() & kModf);
  const std::uint32_t cr1 = read(spi(Spi::CR1));
  EXPECT_EQ(cr1 & (Spi::CR1_MSTR | Spi::CR1_SPE), 0u);
  EXPECT_TRUE(cr1 & Spi::CR1_SSM);
  select(true);
  write(spi(Spi::DR), 0x55);
  wait_until(now() + 10 * kUs);
  EXPECT_TRUE(device.bytes.empty());
  EXPECT_EQ(mcu.spi1().stray_bytes(), 0u);
  EXPECT_FALSE(sr() & kBsy);
}

TEST_F(Spi1, ModeFaultClearsOnSrAccessThenCr1Write) {
  write(spi(Spi::CR1), Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SPE);
  ASSERT_TRUE(sr() & kModf);
  EXPECT_TRUE(read(spi(Spi::SR)) & kModf);
  write(spi(Spi::CR1), Spi::CR1_SSM | Spi::CR1_SSI);  // SSI high now
  EXPECT_FALSE(sr() & kModf);
  // Then SPE and MSTR can be set again.
  start_master(0);
  EXPECT_EQ(read(spi(Spi::CR1)), kMaster);
  select(true);
  write(spi(Spi::DR), 0x66);
  wait_until(now() + kByte);
  EXPECT_EQ(device.bytes, std::vector<std::uint8_t>{0x66});
}

struct PinCase {
  const char* name;
  std::uint32_t crl;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class SpiPins : public Spi1, public ::testing::WithParamInterface<PinCase> {};

TEST_P(SpiPins, BytesDoNotReachTheBusWithoutAlternateFunctionOutputs) {
  write(kGpioA + Gpio::CRL, GetParam().crl);
  const std::size_t warnings = mcu.warnings().size();
  start_master(0);
  select(true);
  write(spi(Spi::DR), 0x42);
  wait_until(now() + 2 * kByte);
  select(false);
  EXPECT_TRUE(device.bytes.empty());
  EXPECT_GT(mcu.warnings().size(), warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpiPins,
                         ::testing::Values(PinCase{"SckGeneralPurposeOutput", 0xB4334444u},
                                           PinCase{"MosiFloatingInput", 0x44B34444u},
                                           PinCase{"BothResetInputs", 0x44434444u}),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                           return info.param.name;
                         });

TEST_F(Spi1, MisoAsPullUpInputWorksToo) {
  write(kGpioA + Gpio::BSRR, 1u << 6);     // pull-up
  write(kGpioA + Gpio::CRL, 0xB8B34444u);  // PA6 input with pull
  const std::size_t warnings = mcu.warnings().size();
  start_master(0);
  select(true);
  write(spi(Spi::DR), 0x42);
  wait_until(now() + kByte);
  EXPECT_EQ(device.bytes, std::vector<std::uint8_t>{0x42});
  EXPECT_EQ(read(spi(Spi::DR)), 0xBDu);
  EXPECT_EQ(mcu.warnings().size(), warnings);
}

TEST_F(Spi1, UnclockedSpiIgnoresWrites) {
  write(kApb2Enr, kIopaEn);  // SPI1 clock off
  start_master(0);
  select(true);
  write(spi(Spi::DR), 0x42);
  wait_until(now() + 10 * kUs);
  EXPECT_FALSE(mcu.warnings().empty());
  EXPECT_TRUE(device.bytes.empty());
  EXPECT_EQ(read(spi(Spi::SR)), 0u);
  write(kApb2Enr, kIopaEn | kSpi1En);
  EXPECT_EQ(read(spi(Spi::CR1)), 0u);
  EXPECT_EQ(sr(), kTxe);
}

}  // namespace
