// SX1276 driver: air time and frequency arithmetic. Synthesizer steps to and
// from Hz, the time on air of a packet in both modems, the low data rate
// optimisation rule and the FSK bandwidth table. Reads no register and keeps
// no state: every function may be called from either context.
//
// Integer arithmetic only, in 32 bits, with the rounding each function states.
#include <stdint.h>

#include "sx1276-internal.h"
#include "sx1276.h"

using namespace sx1276_internal;

// ---------------------------------------------------------------- local definitions

namespace {

constexpr uint32_t MS_PER_S = 1000U;
constexpr uint32_t BITS_PER_BYTE = 8U;

// FSK packet: the sync word the formula assumes, the length byte of a
// variable-length packet and the CRC, in bytes.
constexpr uint32_t FSK_SYNC_WORD_LENGTH = 3U;
constexpr uint32_t FSK_LENGTH_BYTE = 1U;
constexpr uint32_t FSK_CRC_LENGTH = 2U;

// LoRa spreading factors with a defined packet duration.
constexpr uint32_t LORA_SF_TIME_MIN = 5U;
constexpr uint32_t LORA_SF_TIME_MAX = 12U;

// LoRa bandwidths of the indexes 0..2, Hz.
constexpr uint32_t LORA_BANDWIDTHS_HZ[] = {125000U, 250000U, 500000U};
static_assert(sizeof(LORA_BANDWIDTHS_HZ) / sizeof(LORA_BANDWIDTHS_HZ[0]) == LORA_BW_INDEX_MAX + 1U);

// ---------------------------------------------------------------- local functions

// FSK packet length in bits: preamble, length byte, sync word, payload, CRC.
uint32_t GfskTimeOnAirNumerator(uint16_t preambleLen, bool fixLen, uint8_t payloadLen, bool crcOn) {
  const uint32_t bytes = preambleLen + (fixLen ? 0U : FSK_LENGTH_BYTE) + FSK_SYNC_WORD_LENGTH +
                         payloadLen + (crcOn ? FSK_CRC_LENGTH : 0U);
  return bytes * BITS_PER_BYTE;
}

// Bandwidth of a LoRa bandwidth index in Hz; 0 for an index other than 0..2.
uint32_t LoRaBandwidthInHz(uint32_t bw) {
  return bw <= LORA_BW_INDEX_MAX ? LORA_BANDWIDTHS_HZ[bw] : 0U;
}

// LoRa packet duration in units of 1 / bandwidth. Spreading factors outside
// 5..12 have no defined duration: the result is then 0.
uint32_t LoRaTimeOnAirNumerator(uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                                uint16_t preambleLen, bool fixLen, uint8_t payloadLen, bool crcOn) {
  if (datarate < LORA_SF_TIME_MIN || datarate > LORA_SF_TIME_MAX) return 0;
  const int32_t sf = static_cast<int32_t>(datarate);
  const int32_t crDenom = static_cast<int32_t>(coderate) + 4;
  const bool lowDatarateOptimize =
      LowDatarateOptimizeFor(bandwidth + LORA_BW_CODE_OFFSET, datarate);
  int32_t preamble = preambleLen;
  if ((sf == 5 || sf == 6) && preamble < 12) preamble = 12;

  int32_t ceilDenominator = 4 * sf;
  int32_t ceilNumerator =
      (static_cast<int32_t>(payloadLen) << 3) + (crcOn ? 16 : 0) - 4 * sf + (fixLen ? 0 : 20);
  if (sf > 6) {
    ceilNumerator += 8;
    if (lowDatarateOptimize) ceilDenominator -= 8;
  }
  if (ceilNumerator < 0) ceilNumerator = 0;

  int32_t intermediate =
      ((ceilNumerator + ceilDenominator - 1) / ceilDenominator) * crDenom + preamble + 12;
  if (sf <= 6) intermediate += 2;
  return static_cast<uint32_t>(4 * intermediate + 1) << (sf - 2);
}

// ceil(1000 * numerator / denominator) without leaving 32 bits: whole part
// and remainder are scaled separately. Needs numerator / denominator < 4294967
// and remainder * 1000 < 2^32, which holds for every packet the two formulas
// can describe.
uint32_t MillisecondsRoundedUp(uint32_t numerator, uint32_t denominator) {
  const uint32_t whole = numerator / denominator;
  const uint32_t scaledRest = (numerator % denominator) * MS_PER_S;
  return whole * MS_PER_S + scaledRest / denominator + ((scaledRest % denominator) != 0 ? 1U : 0U);
}

}  // namespace

// ---------------------------------------------------------------- exported data

constexpr FskBandwidth_t FskBandwidths[FSK_BANDWIDTH_COUNT] = {
    {2600, RF_RXBW_MANT_24 | RF_RXBW_EXP_7},   {3100, RF_RXBW_MANT_20 | RF_RXBW_EXP_7},
    {3900, RF_RXBW_MANT_16 | RF_RXBW_EXP_7},   {5200, RF_RXBW_MANT_24 | RF_RXBW_EXP_6},
    {6300, RF_RXBW_MANT_20 | RF_RXBW_EXP_6},   {7800, RF_RXBW_MANT_16 | RF_RXBW_EXP_6},
    {10400, RF_RXBW_MANT_24 | RF_RXBW_EXP_5},  {12500, RF_RXBW_MANT_20 | RF_RXBW_EXP_5},
    {15600, RF_RXBW_MANT_16 | RF_RXBW_EXP_5},  {20800, RF_RXBW_MANT_24 | RF_RXBW_EXP_4},
    {25000, RF_RXBW_MANT_20 | RF_RXBW_EXP_4},  {31300, RF_RXBW_MANT_16 | RF_RXBW_EXP_4},
    {41700, RF_RXBW_MANT_24 | RF_RXBW_EXP_3},  {50000, RF_RXBW_MANT_20 | RF_RXBW_EXP_3},
    {62500, RF_RXBW_MANT_16 | RF_RXBW_EXP_3},  {83333, RF_RXBW_MANT_24 | RF_RXBW_EXP_2},
    {100000, RF_RXBW_MANT_20 | RF_RXBW_EXP_2}, {125000, RF_RXBW_MANT_16 | RF_RXBW_EXP_2},
    {166700, RF_RXBW_MANT_24 | RF_RXBW_EXP_1}, {200000, RF_RXBW_MANT_20 | RF_RXBW_EXP_1},
    {250000, RF_RXBW_MANT_16 | RF_RXBW_EXP_1}, {300000, 0x00},  // upper bound of the row above
};

// The lookup relies on rows in strictly ascending order, all present.
constexpr bool FskBandwidthsAscending() {
  for (uint32_t i = 0; i + 1 < FSK_BANDWIDTH_COUNT; i++) {
    if (FskBandwidths[i].bandwidth >= FskBandwidths[i + 1].bandwidth) return false;
  }
  return true;
}
static_assert(FskBandwidthsAscending());

// ---------------------------------------------------------------- exported functions

bool sx1276_internal::LowDatarateOptimizeFor(uint32_t bwCode, uint32_t sf) {
  return (bwCode == LORA_BW_CODE_125_KHZ && (sf == 11 || sf == 12)) ||
         (bwCode == LORA_BW_CODE_250_KHZ && sf == 12);
}

// Rounds to the nearest synthesizer step; exact in 32 bits for any input.
uint32_t SX1276ConvertFreqInHzToPllStep(uint32_t freqInHz) {
  const uint32_t stepsInt = freqInHz / SX1276_PLL_STEP_SCALED;
  const uint32_t stepsFrac = freqInHz - stepsInt * SX1276_PLL_STEP_SCALED;
  return (stepsInt << SX1276_PLL_STEP_SHIFT_AMOUNT) +
         (((stepsFrac << SX1276_PLL_STEP_SHIFT_AMOUNT) + (SX1276_PLL_STEP_SCALED >> 1)) /
          SX1276_PLL_STEP_SCALED);
}

// Rounds to the nearest Hz; exact in 32 bits for 24-bit step counts.
uint32_t SX1276ConvertPllStepToFreqInHz(uint32_t pllSteps) {
  const uint32_t freqInHzInt = pllSteps >> SX1276_PLL_STEP_SHIFT_AMOUNT;
  const uint32_t freqInHzFrac = pllSteps - (freqInHzInt << SX1276_PLL_STEP_SHIFT_AMOUNT);
  return freqInHzInt * SX1276_PLL_STEP_SCALED +
         ((freqInHzFrac * SX1276_PLL_STEP_SCALED + 128U) >> SX1276_PLL_STEP_SHIFT_AMOUNT);
}

// Air time of a packet in ms, rounded up. Exact for every FSK argument
// combination and for every LoRa one with a spreading factor of 5..12 (the
// quotient is built from its whole part and remainder, so nothing leaves 32
// bits). Returns 0 for an FSK bit rate of 0, a LoRa bandwidth index other
// than 0..2, a LoRa spreading factor outside 5..12 and an unknown modem.
uint32_t SX1276GetTimeOnAir(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate,
                            uint8_t coderate, uint16_t preambleLen, bool fixLen, uint8_t payloadLen,
                            bool crcOn) {
  uint32_t numerator = 0;
  uint32_t denominator = 1;
  if (modem == MODEM_FSK) {
    numerator = GfskTimeOnAirNumerator(preambleLen, fixLen, payloadLen, crcOn);
    denominator = datarate;
  } else if (modem == MODEM_LORA) {
    numerator = LoRaTimeOnAirNumerator(bandwidth, datarate, coderate, preambleLen, fixLen,
                                       payloadLen, crcOn);
    denominator = LoRaBandwidthInHz(bandwidth);
  }
  if (denominator == 0) return 0;
  return MillisecondsRoundedUp(numerator, denominator);
}

// Bandwidths below the first row take the first row; 300000 Hz and above
// take the 250 kHz row.
uint8_t GetFskBandwidthRegValue(uint32_t bw) {
  if (bw < FskBandwidths[0].bandwidth) return FskBandwidths[0].RegValue;
  for (uint32_t i = 0; i + 1 < FSK_BANDWIDTH_COUNT; i++) {
    if (bw >= FskBandwidths[i].bandwidth && bw < FskBandwidths[i + 1].bandwidth) {
      return FskBandwidths[i].RegValue;
    }
  }
  return FskBandwidths[FSK_BANDWIDTH_COUNT - 2].RegValue;
}
