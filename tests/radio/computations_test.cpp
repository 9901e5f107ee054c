// Pure computations of the SX1276 driver: frequency conversion, time on air,
// the FSK bandwidth table and the output-power settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fake_board.h"
#include "sx1276.h"

namespace {

using fake::chip;

// ---------------------------------------------------------------- frequency

std::vector<uint8_t> FrequencyBytesFor(uint32_t freq) {
  // The log is emptied first because at(0) picks the oldest write to each register; an earlier
  // channel's bytes would otherwise be returned. A register that was not written makes at(0)
  // throw, which fails the test.
  chip().clearLog();
  SX1276SetChannel(freq);
  return {chip().writesTo(REG_FRFMSB).at(0), chip().writesTo(REG_FRFMID).at(0),
          chip().writesTo(REG_FRFLSB).at(0)};
}

TEST(Frequency, ChannelRegisterBytes) {
  struct Case {
    uint32_t freq;
    std::vector<uint8_t> bytes;
  };
  // One step is 32 MHz / 2^19 = 15625/256 Hz, about 61.04 Hz. 470 MHz is 30080 * 15625, so it
  // gives exactly 30080 * 256 = 0x758000 steps; 30 Hz more is 0.49 of a step and 31 Hz more is
  // 0.51.
  const Case cases[] = {
      {470000000, {0x75, 0x80, 0x00}},
      {868000000, {0xD9, 0x00, 0x00}},
      {470000030, {0x75, 0x80, 0x00}},  // below half a step: down
      {470000031, {0x75, 0x80, 0x01}},  // above half a step: up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrequencyBytesFor(c.freq), c.bytes) << c.freq;
    // Settings.Channel holds the requested hertz, not the frequency of the rounded step: after
    // 470000031 it differs from what the registers convert back to, 470000061.
    EXPECT_EQ(SX1276.Settings.Channel, c.freq) << "the value passed is kept";
  }
}

// The order matters because the chip takes a new frequency over when the least significant byte is
// written; the other two must be in place by then.
TEST(Frequency, FrequencyRegisterWritesAreMostSignificantFirst) {
  chip().clearLog();
  SX1276SetChannel(470000000);
  const auto w = chip().writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].first, REG_FRFMSB);
  EXPECT_EQ(w[1].first, REG_FRFMID);
  EXPECT_EQ(w[2].first, REG_FRFLSB);
}

// 0x758001 is one step above 470 MHz, and 61.04 Hz rounds to 61. In the other direction 25000 Hz
// is 409.6 steps, hence 410.
TEST(Frequency, StepsBackToHertzRoundToNearest) {
  EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(0x758001), 470000061u);
  EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(0x6C8000), 434000000u);
  EXPECT_EQ(SX1276ConvertFreqInHzToPllStep(25000), 410u);
}

TEST(Frequency, RoundTripIsExactOnWholeScaledSteps) {
  // A multiple n of 15625 Hz is exactly n * 256 steps, so neither conversion rounds. The bound
  // keeps the product in 32 bits: 274877 * 15625 = 4294953125, just under 2^32.
  for (uint32_t n = 0; n <= 274877; n += 1237) {  // up to 2^32 / 15625
    const uint32_t freq = n * 15625u;
    EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(SX1276ConvertFreqInHzToPllStep(freq)), freq) << freq;
  }
}

TEST(Frequency, ConversionMatchesWideArithmeticOverTheWholeRange) {
  // Reference: nearest step of freq * 2^19 / 32 MHz, in 64 bits.
  uint64_t freq = 0;
  for (int i = 0; i < 4000; ++i) {
    // The 64-bit product wraps on purpose. The sequence is the same in every run, so a failing
    // frequency can be reproduced, and the upper half is used because the low bits of such a
    // generator repeat quickly.
    freq = (freq * 6364136223846793005ull + 1442695040888963407ull);
    const uint32_t f = static_cast<uint32_t>(freq >> 32);
    // 7812 is half of 15625 rounded down. The divisor is odd, so an exact tie cannot occur and
    // this is a true nearest-step rounding.
    const uint64_t expected = (uint64_t{f} * 256 + 7812) / 15625;
    ASSERT_EQ(SX1276ConvertFreqInHzToPllStep(f), expected) << f;
  }
  EXPECT_EQ(SX1276ConvertFreqInHzToPllStep(UINT32_MAX),
            (uint64_t{UINT32_MAX} * 256 + 7812) / 15625);
  // Every 24-bit step count converts back to within half a hertz.
  for (uint32_t steps = 0; steps < (1u << 24); steps += 4099) {
    // At the top of the 24-bit range this product is about 2.6e11, well beyond 32 bits. Adding 128
    // before the shift by 8 rounds a half upwards.
    const uint64_t exact_x256 = uint64_t{steps} * 15625;  // Hz times 256
    EXPECT_EQ(SX1276ConvertPllStepToFreqInHz(steps), (exact_x256 + 128) >> 8) << steps;
  }
}

// ---------------------------------------------------------------- time on air

struct AirCase {
  RadioModems_t modem;
  // For LoRa this is an index, 0 to 2 for 125, 250 and 500 kHz, not a value in hertz.
  uint32_t bandwidth;
  // The spreading factor for LoRa, bits per second for FSK.
  uint32_t datarate;
  uint8_t coderate;
  uint16_t preamble;
  bool fixLen;
  uint8_t payload;
  bool crc;
  uint32_t ms;
};

TEST(TimeOnAir, WorkedExamples) {
  // First row: the symbol count is 8 + 12.25 + 2 * 5 = 30.25, at 4.096 ms each 123.9, so 124.
  // First FSK row: 5 preamble, 3 sync, 1 length, 10 payload and 2 CRC bytes are 168 bits, exactly
  // 35 ms at 4800 bit/s. Inputs without a meaning give 0 instead of an error.
  const AirCase cases[] = {
      {MODEM_LORA, 0, 9, 1, 8, false, 5, true, 124},  // the test application's packets
      {MODEM_LORA, 0, 7, 1, 8, false, 10, true, 42},
      {MODEM_LORA, 0, 12, 1, 8, false, 10, true, 992},  // low data rate optimisation
      {MODEM_LORA, 2, 6, 1, 8, true, 10, false, 6},     // preamble raised to 12
      {MODEM_LORA, 0, 7, 1, 8, true, 0, false, 21},     // negative numerator becomes 0
      {MODEM_LORA, 3, 7, 1, 8, false, 10, true, 0},     // no such bandwidth
      {MODEM_FSK, 0, 4800, 0, 5, false, 10, true, 35},
      {MODEM_FSK, 0, 50000, 0, 5, false, 10, true, 4},  // 3.36 rounded up
      {MODEM_FSK, 0, 0, 0, 5, false, 10, true, 0},      // no bit rate
      {static_cast<RadioModems_t>(2), 0, 7, 1, 8, false, 10, true, 0},
  };
  for (const AirCase& c : cases) {
    EXPECT_EQ(SX1276GetTimeOnAir(c.modem, c.bandwidth, c.datarate, c.coderate, c.preamble, c.fixLen,
                                 c.payload, c.crc),
              c.ms)
        << "modem " << int(c.modem) << " bw " << c.bandwidth << " dr " << c.datarate;
  }
}

// The LoRa air time from the transceiver's packet structure, computed in 64
// bits: preamble + 4.25 + 8 symbols plus the payload symbol groups.
uint64_t LoRaReferenceMs(uint32_t bwIndex, uint32_t sf, uint8_t cr, uint16_t preamble, bool fixLen,
                         uint8_t payload, bool crc) {
  const uint64_t bwHz = 125000ull << bwIndex;
  // The optimisation applies where a symbol lasts 16.384 ms: 2^11 / 125 kHz or 2^12 / 250 kHz. It
  // takes two bits per symbol away from the payload, which is the smaller divisor below.
  const bool de = (bwIndex == 0 && sf >= 11) || (bwIndex == 1 && sf == 12);
  const int64_t num =
      8 * int64_t{payload} - 4 * int64_t(sf) + 28 + (crc ? 16 : 0) - (fixLen ? 20 : 0);
  const int64_t den = 4 * (int64_t(sf) - (de ? 2 : 0));
  // Rounds up to whole groups of cr + 4 symbols. A short payload with a high spreading factor can
  // make the numerator negative, which counts as no group.
  const int64_t groups = num > 0 ? (num + den - 1) / den : 0;
  // Counting in quarter symbols keeps the 4.25 of the preamble an integer. With SF9 and 5 bytes: 4
  // * (8 + 12 + 10) + 1 = 121.
  const uint64_t symbolsX4 = 4 * (uint64_t{preamble} + 12 + uint64_t(groups) * (cr + 4)) + 1;
  const uint64_t nsX = symbolsX4 * (1ull << sf) * 1000;  // ms * 4 * bw
  // Rounds up to a whole millisecond; continuing the example, 121 * 512 * 1000 / 500000 = 123.9
  // gives 124.
  return (nsX + 4 * bwHz - 1) / (4 * bwHz);
}

TEST(TimeOnAir, LoRaIsExactEvenWhereTheProductLeaves32Bits) {
  const uint16_t preambles[] = {0, 8, 1000, 20000, 65535};
  const uint8_t payloads[] = {0, 1, 10, 64, 255};
  for (uint32_t bw = 0; bw <= 2; ++bw) {
    // The sweep starts at 7 because the reference does not model the preamble raised to 12 at
    // spreading factor 6. The longest preamble at SF12 takes the scaled product to about 1e12, far
    // outside 32 bits.
    for (uint32_t sf = 7; sf <= 12; ++sf) {
      for (uint16_t pre : preambles) {
        for (uint8_t pl : payloads) {
          for (uint8_t cr = 1; cr <= 4; cr += 3) {
            for (int flags = 0; flags < 4; ++flags) {
              // Counting flags from 0 to 3 covers the four combinations of fixed length and CRC.
              const bool fix = flags & 1, crc = flags & 2;
              ASSERT_EQ(SX1276GetTimeOnAir(MODEM_LORA, bw, sf, cr, pre, fix, pl, crc),
                        LoRaReferenceMs(bw, sf, cr, pre, fix, pl, crc))
                  << "bw " << bw << " sf " << sf << " pre " << pre << " pl " << int(pl);
            }
          }
        }
      }
    }
  }
}

TEST(TimeOnAir, SpreadingFactorsWithoutAFormulaGiveZero) {
  // The large values matter because a spreading factor used as a shift count of 32 or more would
  // be undefined for a 32-bit operand; they have to be refused before the formula.
  for (uint32_t sf : {0u, 1u, 4u, 13u, 40u, 0xFFFFFFFFu}) {
    EXPECT_EQ(SX1276GetTimeOnAir(MODEM_LORA, 0, sf, 1, 8, false, 10, true), 0u) << sf;
  }
}

TEST(TimeOnAir, FskAtExtremeBitRates) {
  // 8 * (65535 + 1 + 3 + 257) bits: exact at 1 bit/s and at the top of the range.
  const uint64_t bits = 8ull * (65535 + 1 + 3 + 255 + 2);
  // bits is 526368, so the result is 526368000 ms. At the highest rate the quotient is 0.12 and
  // rounds up to 1; adding divisor - 1 for that rounding no longer fits 32 bits. At 300000 bit/s,
  // 1754.56 becomes 1755.
  EXPECT_EQ(SX1276GetTimeOnAir(MODEM_FSK, 0, 1, 0, 65535, false, 255, true), bits * 1000);
  EXPECT_EQ(SX1276GetTimeOnAir(MODEM_FSK, 0, 0xFFFFFFFFu, 0, 65535, false, 255, true), 1u);
  EXPECT_EQ(SX1276GetTimeOnAir(MODEM_FSK, 0, 300000, 0, 65535, false, 255, true),
            (bits * 1000 + 299999) / 300000);
}

// ---------------------------------------------------------------- FSK bandwidth table

TEST(FskBandwidth, EveryRowFromItsLowerBoundUpToTheNext) {
  const struct {
    uint32_t from;
    uint8_t value;
  } rows[] = {{2600, 0x17},  {3100, 0x0F},   {3900, 0x07},   {5200, 0x16},   {6300, 0x0E},
              {7800, 0x06},  {10400, 0x15},  {12500, 0x0D},  {15600, 0x05},  {20800, 0x14},
              {25000, 0x0C}, {31300, 0x04},  {41700, 0x13},  {50000, 0x0B},  {62500, 0x03},
              {83333, 0x12}, {100000, 0x0A}, {125000, 0x02}, {166700, 0x11}, {200000, 0x09},
              {250000, 0x01}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(GetFskBandwidthRegValue(rows[i].from), rows[i].value) << rows[i].from;
    // One hertz below a row's bound must still give the row before it. The first row has none;
    // what lies below it is covered by the next test.
    if (i > 0) {
      EXPECT_EQ(GetFskBandwidthRegValue(rows[i].from - 1), rows[i - 1].value) << rows[i].from - 1;
    }
  }
  EXPECT_EQ(GetFskBandwidthRegValue(299999), 0x01);
}

TEST(FskBandwidth, OutsideTheTableTakesTheNearestRow) {
  EXPECT_EQ(GetFskBandwidthRegValue(2599), 0x17);
  EXPECT_EQ(GetFskBandwidthRegValue(0), 0x17);
  EXPECT_EQ(GetFskBandwidthRegValue(300000), 0x01);
  EXPECT_EQ(GetFskBandwidthRegValue(UINT32_MAX), 0x01);
}

// ---------------------------------------------------------------- output power

// With the high-power DAC the over-current limit goes to 140 mA (RegOcp 0x31:
// on, trim 17), without it back to the reset value, 100 mA (0x2B).
TEST(OutputPower, ClampsAndSelectsTheHighPowerDac) {
  // Power is clamped to 2..20 dBm. Up to 17 the field is power - 2; from 18 the DAC adds 3 dB and
  // the field is power - 5, so 17 gives 15 but 18 gives 13.
  struct Case {
    int8_t power;
    uint8_t field;
    uint8_t dacLow;
    uint8_t ocp;
  } const cases[] = {{-5, 0, 0x04, 0x2B},  {1, 0, 0x04, 0x2B},   {2, 0, 0x04, 0x2B},
                     {3, 1, 0x04, 0x2B},   {17, 15, 0x04, 0x2B}, {18, 13, 0x07, 0x31},
                     {20, 15, 0x07, 0x31}, {25, 15, 0x07, 0x31}, {127, 15, 0x07, 0x31},
                     {-128, 0, 0x04, 0x2B}};
  for (const Case& c : cases) {
    // Starting from the RFO output shows that the driver sets bit 7 to change the output pin,
    // while the 0x40 of the maximum-power field is carried over.
    chip().regs[REG_PACONFIG] = 0x4F;  // RFO, maximum power 7, output 15
    chip().regs[REG_PADAC] = 0x84;
    chip().clearLog();
    SX1276SetRfTxPower(c.power);
    const auto w = chip().writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], std::make_pair(REG_PACONFIG, uint8_t(0x80 | 0x40 | c.field))) << int(c.power);
    EXPECT_EQ(w[1], std::make_pair(REG_PADAC, uint8_t(0x80 | c.dacLow))) << int(c.power);
    EXPECT_EQ(w[2], std::make_pair(REG_OCP, c.ocp)) << int(c.power);
  }
}

}  // namespace
