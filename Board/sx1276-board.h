// Board support of the SX1276 transceiver: register and FIFO access over SPI1,
// the reset line, the routing of the DIO interrupt lines to the driver's
// handlers, the antenna switch, the debug pins and the board's radio facts.
#pragma once

#include <stdint.h>

#include "sx1276.h"

// ---------------------------------------------------------------- board facts

// Boundary between the driver's low and high frequency bands, Hz.
constexpr uint32_t RF_MID_BAND_THRESH = 525000000U;

// The driver's register defaults, {Modem, Addr, Value} in the order they are
// written. FSK-page registers are written with the FSK modem selected; the
// last row switches to LoRa for its write.
// clang-format off
#define RADIO_INIT_REGISTERS_VALUE                                                               \
  {                                                                                              \
    { MODEM_FSK,  REG_LNA,                 0x23 }, /* gain G1, boost on */                       \
    { MODEM_FSK,  REG_RXCONFIG,            0x1E }, /* AFC auto, AGC auto, trigger on preamble */ \
    { MODEM_FSK,  REG_RSSICONFIG,          0xD2 }, /* offset -6 dB, smoothing 8 samples */       \
    { MODEM_FSK,  REG_AFCFEI,              0x01 }, /* AFC auto-clear on */                       \
    { MODEM_FSK,  REG_PREAMBLEDETECT,      0xAA }, /* detector on, 2 bytes, tolerance 10 */      \
    { MODEM_FSK,  REG_OSC,                 0x07 }, /* clock output off */                        \
    { MODEM_FSK,  REG_SYNCCONFIG,          0x12 }, /* sync word on, 3 bytes */                   \
    { MODEM_FSK,  REG_SYNCVALUE1,          0xC1 },                                               \
    { MODEM_FSK,  REG_SYNCVALUE2,          0x94 },                                               \
    { MODEM_FSK,  REG_SYNCVALUE3,          0xC1 },                                               \
    { MODEM_FSK,  REG_PACKETCONFIG1,       0xD8 }, /* variable length, whitening, CRC on */      \
    { MODEM_FSK,  REG_FIFOTHRESH,          0x9F }, /* start on FIFO not empty, threshold 31 */   \
    { MODEM_FSK,  REG_IMAGECAL,            0x02 }, /* temperature threshold 10 */                \
    { MODEM_FSK,  REG_DIOMAPPING1,         0x00 }, /* DIO0..DIO3 mapping 00 */                   \
    { MODEM_FSK,  REG_DIOMAPPING2,         0x30 }, /* DIO4 mapping 00, DIO5 mapping 11 */        \
    { MODEM_LORA, REG_LR_PAYLOADMAXLENGTH, 0x40 }  /* maximum payload 64 bytes */                \
  }
// clang-format on

// ---------------------------------------------------------------- register access

// Frame scratch buffers: one address byte and up to 255 data bytes.
constexpr uint16_t SPI_BUFFER_SIZE = 260;
extern uint8_t SPI_WriteBuffer[SPI_BUFFER_SIZE];  // outgoing frame
extern uint8_t SPI_ReadBuffer[SPI_BUFFER_SIZE];   // bytes received by the last read frame

// Each of these is one SPI frame with the chip selected only for the
// transfer. A frame is never split by a DIO interrupt handler: the DIO
// interrupt lines are masked for its duration. Either context.
//
// Writes `data` to register `addr` (low 7 bits).
void SX1276Write(uint32_t addr, uint8_t data);
// Reads register `addr` (low 7 bits).
uint8_t SX1276Read(uint32_t addr);
// Writes `size` bytes from `buffer` starting at register `addr`.
void SX1276WriteBuffer(uint32_t addr, uint8_t* buffer, uint8_t size);
// Reads `size` bytes starting at register `addr` into `buffer`.
void SX1276ReadBuffer(uint32_t addr, uint8_t* buffer, uint8_t size);

// Masks the NVIC lines of the DIO interrupts (EXTI0..EXTI4) that are enabled
// and returns which were (bit n for EXTI line n). An edge that arrives while
// masked stays pending and is served on restore. Nests: an inner pair
// restores nothing. Either context.
uint8_t SX1276DioIrqMask(void);
// Re-enables exactly the lines recorded in `saved`. Either context.
void SX1276DioIrqRestore(uint8_t saved);

// ---------------------------------------------------------------- board I/O

// DIO handlers registered by the driver, one per DIO line 0..5.
constexpr uint8_t DIO_LINE_COUNT = 6;
extern DioIrqHandler* DIOx_IRQ_Function[DIO_LINE_COUNT];

// Pins to their working modes; holds the transceiver in reset. The DIO lines
// are inputs with pull-down that interrupt on the rising edge, DIO1 on both
// edges (its handler refills the transmit FIFO when the line falls). Main
// loop.
void SX1276IoInit(void);
// Registers the six DIO handlers `irqHandlers[0..5]` and enables the
// interrupts of DIO0 and DIO1 (priority 0) where a handler is given. Main
// loop.
void SX1276IoIrqInit(DioIrqHandler** irqHandlers);
// Reset pulse: the line low for 1 to 2 ms, then released; returns 5 to 6 ms
// after the release, when the transceiver answers. Main loop only (waits on
// the tick).
void SX1276Reset(void);

// Antenna switch for the operating mode `opMode` (3-bit mode of the operating
// mode register): transmit, receive (receiver, single receiver, CAD) or off.
// Either context.
void SX1276SetAntSw(uint8_t opMode);
// Antenna switch leaves low power (nothing to do on this board). Either context.
void SX1276AntSwInit(void);
// Antenna switch enters low power: both enables low. Either context.
void SX1276AntSwDeInit(void);
// Antenna switch positions; the enable that goes low is written first, so
// both are never high together. Either context.
void SX1276AntSwTx(void);
void SX1276AntSwRx(void);
void SX1276AntSwOff(void);

// TCXO control: this board has none. Either context.
void SX1276SetBoardTcxo(uint8_t state);
// TCXO wake-up time in ms: 0 on this board. Either context.
uint32_t SX1276GetBoardTcxoWakeupTime(void);

// Debug indicators: high for a non-zero `state`. Either context.
void SX1276DbgPinTxWrite(uint8_t state);
void SX1276DbgPinRxWrite(uint8_t state);

// Live level of DIO1: 1 if high, else 0. Either context.
uint32_t SX1276GetDio1PinState(void);

// The board accepts every frequency. Either context.
bool SX1276CheckRfFrequency(uint32_t frequency);

// Calls the handler registered for DIO line `id` with a null context, if
// there is one. Interrupt context.
void DIO_IRQ_Handler(uint8_t id);
