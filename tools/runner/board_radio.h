// The LoRa settings the firmware of this build was configured with
// (cmake/RadioSettings.cmake): the scripted peer's defaults follow them, so
// that a scenario line without keys reaches the board.
#pragma once

#include <cstdint>

#if !defined(TAVREL_RF_FREQUENCY) || !defined(TAVREL_LORA_BANDWIDTH_KHZ) ||                   \
    !defined(TAVREL_LORA_SPREADING_FACTOR) || !defined(TAVREL_LORA_CODINGRATE_DENOMINATOR) || \
    !defined(TAVREL_LORA_PREAMBLE_LENGTH) || !defined(TAVREL_LORA_IMPLICIT_HEADER)
#error "the radio settings come from the build configuration (cmake/RadioSettings.cmake)"
#endif

namespace runner {

struct BoardRadio {
  static constexpr std::uint32_t kFrequencyHz = TAVREL_RF_FREQUENCY;
  static constexpr std::uint8_t kSpreadingFactor = TAVREL_LORA_SPREADING_FACTOR;
  static constexpr std::uint32_t kBandwidthHz = TAVREL_LORA_BANDWIDTH_KHZ * 1000U;
  static constexpr std::uint8_t kCodingRate = TAVREL_LORA_CODINGRATE_DENOMINATOR - 4;  // 1..4
  static constexpr std::uint16_t kPreambleSymbols = TAVREL_LORA_PREAMBLE_LENGTH;
  static constexpr bool kImplicitHeader = TAVREL_LORA_IMPLICIT_HEADER != 0;
};

}  // namespace runner
