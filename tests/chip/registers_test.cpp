// The chip's register file, SPI framing, FIFOs, reset line, mode timing,
// image calibration and frame log, checked against the chip's register map.
#include <gtest/gtest.h>

#include <string>

#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

using sim::Sx1276;

// Drives one simulated radio through its register interface and compares what the registers return
// with the chip object's own view: frequency, FIFO contents, DIO level and counters. The fixture
// adds the radio and runs the simulated clock to the end of power-on before each test body,
// because registers read 0x00 until then. Tests then move time explicitly with advance and run_to,
// and the exact timing checks look one tick before a deadline and again on it. LoRa tests first
// call enter_lora and wait 1 ms, so that the chip has left sleep before its FIFO is used.
class RegistersTest : public testing::Test {
 protected:
  void SetUp() override { b.run_to(Sx1276::kPowerOnTime); }
  Bench b;
  // Must stay declared after b: members are initialised in declaration order, and this reference
  // comes from the bench.
  Radio& r = b.add_radio();
};

struct ResetCase {
  // Selects the pass that checks the row. Shared registers carry false, so they are read before
  // the chip enters LoRa mode.
  bool lora_page;
  std::uint8_t addr;
  std::uint8_t value;
};

TEST_F(RegistersTest, EveryPageReadsItsResetValues) {
  const ResetCase cases[] = {
      // Shared registers.
      {false, reg::kOpMode, 0x09},
      {false, reg::kVersion, 0x12},
      {false, 0x06, 0x6C},
      {false, 0x07, 0x80},
      {false, 0x08, 0x00},
      {false, reg::kPaConfig, 0x4F},
      {false, 0x0B, 0x2B},
      {false, 0x0C, 0x20},
      {false, reg::kDioMapping1, 0x00},
      {false, reg::kDioMapping2, 0x00},
      {false, 0x44, 0x2D},
      {false, 0x4B, 0x09},
      {false, reg::kPaDac, 0x84},
      // FSK page.
      {false, reg::kBitrateMsb, 0x1A},
      {false, reg::kBitrateLsb, 0x0B},
      {false, 0x04, 0x00},
      {false, 0x05, 0x52},
      {false, reg::kRxBw, 0x15},
      {false, reg::kSyncConfig, 0x93},
      {false, reg::kPacketConfig1, 0x90},
      {false, reg::kPacketConfig2, 0x40},
      {false, reg::kPayloadLength, 0x40},
      {false, reg::kFifoThresh, 0x8F},
      {false, reg::kImageCal, 0x82},
      {false, reg::kIrqFlags1, 0x80},
      {false, reg::kIrqFlags2, 0x40},
      // LoRa page.
      {true, reg::kFifoAddrPtr, 0x00},
      {true, reg::kFifoTxBaseAddr, 0x80},
      {true, reg::kFifoRxBaseAddr, 0x00},
      {true, reg::kIrqFlags, 0x00},
      {true, reg::kModemConfig1, 0x72},
      {true, reg::kModemConfig2, 0x70},
      {true, reg::kModemConfig3, 0x00},
      {true, reg::kSymbTimeoutLsb, 0x64},
      {true, reg::kLrPreambleLsb, 0x08},
      {true, reg::kLrPayloadLength, 0x01},
      {true, reg::kMaxPayloadLength, 0xFF},
      {true, reg::kSyncWord, 0x12},
      {true, reg::kInvertIq, 0x27},
  };
  // The FSK rows must come first: enter_lora changes RegOpMode, which would no longer read its
  // reset value 0x09.
  for (const auto& c : cases) {
    if (!c.lora_page) {
      // The unary plus promotes the byte to int, so a failure prints a hex number and not a
      // character.
      EXPECT_EQ(r.read(c.addr), c.value) << "FSK 0x" << std::hex << +c.addr;
    }
  }
  r.enter_lora();
  b.advance(1 * kMs);
  for (const auto& c : cases) {
    if (c.lora_page) {
      EXPECT_EQ(r.read(c.addr), c.value) << "LoRa 0x" << std::hex << +c.addr;
    }
  }
}

TEST_F(RegistersTest, LongRangeModeChangesOnlyInSleep) {
  r.write(reg::kOpMode, 0x81);  // standby: the LoRa bit is ignored, the rest taken
  EXPECT_EQ(r.read(reg::kOpMode), 0x01);
  EXPECT_FALSE(r.chip.lora());
  r.write(reg::kOpMode, 0x00);  // sleep
  // Sleep and the LoRa bit need two writes, since the bit is taken only when the chip is already
  // asleep.
  r.write(reg::kOpMode, 0x80);
  EXPECT_EQ(r.read(reg::kOpMode), 0x80);
  EXPECT_TRUE(r.chip.lora());
  r.write(reg::kOpMode, 0x81);
  b.advance(1 * kMs);
  r.write(reg::kOpMode, 0x01);  // back to FSK refused outside sleep
  EXPECT_EQ(r.read(reg::kOpMode), 0x81);
}

TEST_F(RegistersTest, PagedWindowKeepsTwoRegisterSets) {
  r.write(reg::kRssiConfig, 0xD2);  // FSK page 0x0E
  r.enter_lora();
  b.advance(1 * kMs);
  // 0x80 is the LoRa page's own reset value, so the 0xD2 written to the same address on the FSK
  // page did not reach it.
  EXPECT_EQ(r.read(0x0E), 0x80);  // LoRa RegFifoTxBaseAddr
  r.write(0x0E, 0x40);
  // AccessSharedReg opens the FSK page while in LoRa mode.
  r.write(reg::kOpMode, 0xC1);
  // 0xC1 is 0x81 plus bit 0x40, which swaps the page seen through the window while the chip stays
  // in LoRa mode.
  EXPECT_EQ(r.read(0x0E), 0xD2);
  r.write(reg::kOpMode, 0x81);
  EXPECT_EQ(r.read(0x0E), 0x40);
  // Registers outside the window are shared.
  r.write(reg::kDioMapping1, 0x40);
  // The write was made with the LoRa page open, and peeking at the FSK page finds the same value.
  EXPECT_EQ(r.chip.peek(Sx1276::Page::Fsk, reg::kDioMapping1), 0x40);
}

TEST_F(RegistersTest, ReadOnlyRegistersIgnoreWrites) {
  r.write(reg::kVersion, 0x00);
  EXPECT_EQ(r.read(reg::kVersion), 0x12);
  r.enter_lora();
  b.advance(1 * kMs);
  const std::uint8_t read_only[] = {reg::kFifoRxCurrentAddr, reg::kRxNbBytes,
                                    reg::kPktSnrValue,       reg::kPktRssiValue,
                                    reg::kHopChannel,        reg::kFifoRxByteAddr};
  for (const auto a : read_only) {
    const auto before = r.read(a);
    // The complement differs from the old value in all eight bits, so even a partly stored write
    // would show.
    r.write(a, static_cast<std::uint8_t>(~before));
    EXPECT_EQ(r.read(a), before) << std::hex << +a;
  }
}

TEST_F(RegistersTest, BurstsWalkTheRegistersButStayOnTheFifo) {
  r.write_burst(reg::kFrfMsb, {0x75, 0x80, 0x00});
  // 0x758000 is 7700480 steps of 32 MHz / 2^19 (about 61.035 Hz), which gives exactly 470 MHz.
  EXPECT_EQ(r.chip.frequency_hz(), 470000000u);
  EXPECT_EQ(r.read_burst(reg::kFrfMsb, 3), (std::vector<std::uint8_t>{0x75, 0x80, 0x00}));

  r.enter_lora();
  b.advance(1 * kMs);
  r.write(reg::kFifoAddrPtr, 0xFE);
  r.write_burst(reg::kFifo, {0xA1, 0xA2, 0xA3});  // wraps past the end of the buffer
  // Three bytes from 0xFE land at 0xFE, 0xFF and 0x00, leaving the 8-bit pointer at 0x01.
  EXPECT_EQ(r.read(reg::kFifoAddrPtr), 0x01);
  EXPECT_EQ(r.chip.lora_fifo()[0xFE], 0xA1);
  EXPECT_EQ(r.chip.lora_fifo()[0xFF], 0xA2);
  EXPECT_EQ(r.chip.lora_fifo()[0x00], 0xA3);
  // Reads and writes move the same pointer, so it is set back before reading.
  r.write(reg::kFifoAddrPtr, 0xFE);
  EXPECT_EQ(r.read_burst(reg::kFifo, 3), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
}

TEST_F(RegistersTest, LoraFifoIsClosedInSleep) {
  r.enter_lora();
  b.advance(1 * kMs);
  r.write_burst(reg::kFifo, {0x11, 0x22});
  r.write(reg::kOpMode, 0x80);  // sleep
  r.write(reg::kFifoAddrPtr, 0x00);
  r.write_burst(reg::kFifo, {0x33});
  EXPECT_EQ(r.read_burst(reg::kFifo, 2), (std::vector<std::uint8_t>{0x00, 0x00}));
  // Neither the write nor the two-byte read in sleep moved the pointer.
  EXPECT_EQ(r.read(reg::kFifoAddrPtr), 0x00);
  EXPECT_EQ(r.chip.lora_fifo()[0], 0x00);  // and what it held is gone
}

TEST_F(RegistersTest, FskFifoFlagsFollowItsFill) {
  constexpr std::uint8_t kFull = 0x80, kEmpty = 0x40, kLevel = 0x20, kOverrun = 0x10;
  // The low bits 0x0A hold the threshold; 0x80 is kept as in the reset value 0x8F.
  r.write(reg::kFifoThresh, 0x8A);  // threshold 10
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kFull | kEmpty | kLevel), kEmpty);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  r.write_burst(reg::kFifo, bytes);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kFull | kEmpty | kLevel), 0);  // 10 is not above 10
  r.write(reg::kFifo, 10);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kFull | kEmpty | kLevel), kLevel);
  // Eleven bytes are already in, so these 53 fill the FIFO to exactly 64 without an overrun.
  for (int i = 11; i < 64; ++i) r.write(reg::kFifo, static_cast<std::uint8_t>(i));
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kFull | kLevel | kOverrun), kFull | kLevel);
  r.write(reg::kFifo, 0xEE);  // the 65th byte is lost
  EXPECT_TRUE(r.read(reg::kIrqFlags2) & kOverrun);
  EXPECT_EQ(r.chip.fsk_fifo().size(), 64u);
  // The oldest bytes come out first and intact: the lost byte displaced nothing.
  EXPECT_EQ(r.read_burst(reg::kFifo, 3), (std::vector<std::uint8_t>{0, 1, 2}));
  r.write(reg::kIrqFlags2, kOverrun);  // clearing the overrun empties the FIFO
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kEmpty | kOverrun), kEmpty);
  EXPECT_TRUE(r.chip.fsk_fifo().empty());
}

TEST_F(RegistersTest, ResetLineHoldsThenRestoresTheChip) {
  r.write(reg::kDioMapping2, 0x30);  // DIO5 = ModeReady: high while the chip runs
  r.write(reg::kPaConfig, 0xFF);
  // Seeing the pin high first gives the low level during reset its meaning.
  EXPECT_TRUE(r.chip.dio(5));
  r.chip.set_reset_line(false);
  EXPECT_EQ(r.read(reg::kVersion), 0x00);
  EXPECT_FALSE(r.chip.dio(5));
  b.advance(1 * kMs);
  r.chip.set_reset_line(true);
  // Recovery is timed from the release of the line, not from the moment it was pulled low.
  const Time released = b.now();
  b.run_to(released + Sx1276::kResetRecoveryTime - 1);
  EXPECT_EQ(r.read(reg::kVersion), 0x00);
  r.write(reg::kPaConfig, 0x80);  // lost: the chip does not listen yet
  b.run_to(released + Sx1276::kResetRecoveryTime);
  EXPECT_EQ(r.read(reg::kVersion), 0x12);
  // The reset value rules out both the 0xFF from before the reset and the 0x80 sent during
  // recovery.
  EXPECT_EQ(r.read(reg::kPaConfig), 0x4F);
  EXPECT_EQ(r.read(reg::kDioMapping2), 0x00);
  EXPECT_EQ(r.read(reg::kOpMode), 0x09);
  EXPECT_EQ(r.chip.counters().resets, 1u);
}

TEST(ChipPowerTest, SilentUntilPowerOnResetEndsAndWhenAbsent) {
  // Builds its own bench because the fixture would already have run past power-on.
  Bench b;
  Radio& r = b.add_radio();
  EXPECT_EQ(r.read(reg::kVersion), 0x00);
  b.run_to(Sx1276::kPowerOnTime);
  EXPECT_EQ(r.read(reg::kVersion), 0x12);
  r.chip.set_present(false);
  EXPECT_EQ(r.read(reg::kVersion), 0x00);
  r.write(reg::kOpMode, 0x03);  // transmit: nothing happens
  b.advance(100 * kMs);
  EXPECT_TRUE(b.air.all().empty());
}

struct ModeTimingCase {
  const char* name;
  std::uint8_t from;  // RegOpMode before
  std::uint8_t to;
  // Zero means ready at once, with no waiting phase to check.
  Time ready_after;
};

TEST_F(RegistersTest, ModesBecomeReadyAfterTheirStartUpTime) {
  constexpr std::uint8_t kModeReady = 0x80;
  // Start-up times add up: sleep to FS TX takes 250 us for standby plus 60 us for the synthesizer,
  // 310 us.
  const ModeTimingCase cases[] = {
      {"sleep to standby", 0x08, 0x09, 250 * kUs},
      {"standby to FS RX", 0x09, 0x0C, 60 * kUs},
      {"sleep to FS TX", 0x08, 0x0A, 310 * kUs},
      {"standby to sleep", 0x09, 0x08, 0},
  };
  for (const auto& c : cases) {
    r.write(reg::kOpMode, c.from);
    // Lets the starting mode settle, so that none of its own start-up time is counted in the
    // measured change.
    b.advance(5 * kMs);
    r.write(reg::kOpMode, c.to);
    const Time t0 = b.now();
    // For a zero delay, the tick before readiness would lie before the current time.
    if (c.ready_after > 0) {
      EXPECT_FALSE(r.read(reg::kIrqFlags1) & kModeReady) << c.name;
      b.run_to(t0 + c.ready_after - 1);
      EXPECT_FALSE(r.read(reg::kIrqFlags1) & kModeReady) << c.name;
    }
    b.run_to(t0 + c.ready_after);
    EXPECT_TRUE(r.read(reg::kIrqFlags1) & kModeReady) << c.name;
  }
}

TEST_F(RegistersTest, ImageCalibrationRunsOnlyFromFskStandby) {
  constexpr std::uint8_t kStart = 0x40, kRunning = 0x20;
  r.write(reg::kImageCal, 0x02 | kStart);
  const Time t0 = b.now();
  EXPECT_EQ(r.read(reg::kImageCal), 0x02 | kRunning);  // start bit reads 0
  b.run_to(t0 + Sx1276::kImageCalTime - 1);
  EXPECT_TRUE(r.read(reg::kImageCal) & kRunning);
  b.run_to(t0 + Sx1276::kImageCalTime);
  EXPECT_EQ(r.read(reg::kImageCal), 0x02);

  r.write(reg::kOpMode, 0x08);  // sleep: no calibration
  r.write(reg::kImageCal, 0x02 | kStart);
  EXPECT_FALSE(r.read(reg::kImageCal) & kRunning);
  // Still one: the request made in sleep started no calibration.
  EXPECT_EQ(r.chip.counters().image_calibrations, 1u);
}

TEST_F(RegistersTest, FrameLogDecodesWithTheNamesOfThePageInUse) {
  std::vector<std::string> seen;
  r.chip.on_frame([&](const sim::SpiFrame& f) { seen.push_back(Sx1276::decode(f)); });
  // Records the same frames as the callback above; both must see every frame for the size check
  // below to hold.
  const probes::ChipFrames frames(r.chip);
  r.write(reg::kOpMode, 0x08);
  r.write(reg::kOpMode, 0x88);
  r.read(reg::kVersion);
  r.write(0x39, 0x34);
  // Standby is needed before the FIFO burst, as the LoRa FIFO takes no data in sleep and would
  // read back zeros.
  r.write(reg::kOpMode, 0x89);
  b.advance(1 * kMs);
  r.write_burst(reg::kFifo, {0x68, 0x65, 0x6C});
  r.write_burst(reg::kFrfMsb, {0x75, 0x80});
  r.write(reg::kFifoAddrPtr, 0x00);
  r.read_burst(reg::kFifo, 2);
  r.chip.select();
  // Only the address byte is sent, with write bit 0x80 and register 0x01, so the frame ends
  // without data.
  r.chip.transfer(0x81);
  r.chip.deselect();
  const std::vector<std::string> expected = {
      "W RegOpMode(0x01) = 0x08",
      "W RegOpMode(0x01) = 0x88",
      "R RegVersion(0x42) = 0x12",
      "W RegSyncWord(0x39) = 0x34",
      "W RegOpMode(0x01) = 0x89",
      "W RegFifo(0x00) [3] 68 65 6C",
      "W RegFrfMsb(0x06) = 0x75, RegFrfMid(0x07) = 0x80",
      "W RegFifoAddrPtr(0x0D) = 0x00",
      "R RegFifo(0x00) [2] 68 65",
      "W RegOpMode(0x01) (no data)",
  };
  EXPECT_EQ(seen, expected);
  // The same address on the FSK page has another name.
  sim::SpiFrame fsk_frame;
  // 0xB9 is the write bit 0x80 plus address 0x39; a frame with its other fields left at their
  // defaults decodes with FSK names.
  fsk_frame.mosi = {0xB9, 0x34};
  EXPECT_EQ(Sx1276::decode(fsk_frame), "W RegTimer1Coef(0x39) = 0x34");
  // Stops the test on a mismatch, because the next check indexes the third frame.
  ASSERT_EQ(frames.all().size(), expected.size());
  // The first byte is clocked out while the address goes in, so the version follows in the second.
  EXPECT_EQ(frames.all()[2].miso, (std::vector<std::uint8_t>{0x00, 0x12}));
}

}  // namespace
}  // namespace chiptest
