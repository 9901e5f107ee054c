// What the SX1276 driver's own source files share and nothing else sees:
// sx1276.cpp (configuration and operations), sx1276-arithmetic.cpp (air time
// and frequency arithmetic) and sx1276-events.cpp (interrupt and timeout
// handling).
#pragma once

#include <stdint.h>

#include "sx1276.h"

// ---------------------------------------------------------------- FIFO runs

// One burst of `size` bytes into or out of the chip's FIFO. Either context.
void SX1276WriteFifo(uint8_t* buffer, uint8_t size);
void SX1276ReadFifo(uint8_t* buffer, uint8_t size);

namespace sx1276_internal {

// ---------------------------------------------------------------- shared definitions

// LoRa bandwidth index (0..2) to the chip's bandwidth code (7..9).
constexpr uint32_t LORA_BW_CODE_OFFSET = 7U;
constexpr uint32_t LORA_BW_INDEX_MAX = 2U;
constexpr uint32_t LORA_BW_CODE_125_KHZ = 7U;
constexpr uint32_t LORA_BW_CODE_250_KHZ = 8U;
constexpr uint32_t LORA_BW_CODE_500_KHZ = 9U;

constexpr uint32_t LORA_SF_MIN = 6U;
constexpr uint32_t LORA_SF_MAX = 12U;

// The mask of a read-modify-write that keeps every bit.
constexpr uint8_t KEEP_ALL = 0xFF;

// ---------------------------------------------------------------- shared state

// The application's callbacks: the table SX1276Init registered, or one with
// every slot null before that (or when it registered none), so that raising
// an event only needs to check its slot.
extern const RadioEvents_t* Events;

// Received packet bytes of both modems; the copy of a long FSK packet being sent.
extern uint8_t RxTxBuffer[RX_TX_BUFFER_SIZE];

// ---------------------------------------------------------------- shared helpers

// Read-modify-write of one register: keeps the bits of `keep`, adds `set`.
// Either context.
void UpdateRegister(uint8_t addr, uint8_t keep, uint8_t set);

// Stops the driver's three timers. Either context.
void StopTimers();

// Selects each default row's modem and writes its value. Main loop.
void WriteDefaultRegisters();

// Low data rate optimisation for a LoRa bandwidth code and spreading factor:
// 125 kHz with SF 11 or 12, 250 kHz with SF 12.
bool LowDatarateOptimizeFor(uint32_t bwCode, uint32_t sf);

// LoRa RSSI offset of the band the channel lies in, dB.
int16_t LoRaRssiOffset();

// FSK RSSI register to dBm: the raw value halved and negated. Either context.
int8_t FskRssiFromRegister();

// Clears the FSK packet progress of a reception. Either context.
void ResetFskPacketProgress();

}  // namespace sx1276_internal
