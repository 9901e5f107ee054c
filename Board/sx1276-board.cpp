// Board support of the SX1276 transceiver: SPI register access, reset, DIO
// interrupt routing, antenna switch, debug pins and board facts.
#include "sx1276-board.h"

#include <string.h>

#include "main.h"
#include "platform.h"
#include "timer.h"

// ---------------------------------------------------------------- exported variables

uint8_t SPI_WriteBuffer[SPI_BUFFER_SIZE];
uint8_t SPI_ReadBuffer[SPI_BUFFER_SIZE];
DioIrqHandler* DIOx_IRQ_Function[DIO_LINE_COUNT];

// ---------------------------------------------------------------- local definitions

namespace {

// Address byte: bit 7 set for a write, clear for a read.
constexpr uint8_t SPI_WRITE_FLAG = 0x80U;
constexpr uint8_t SPI_ADDR_MASK = 0x7FU;
// Limit of one frame's transfer, ms of the HAL tick.
constexpr uint32_t SPI_TIMEOUT_MS = 500U;
// A frame carries one address byte and at most 255 data bytes.
static_assert(SPI_BUFFER_SIZE >= 1U + UINT8_MAX);

// Reset pulse. The transceiver needs its reset line low for at least 100 µs;
// a wait for one tick can end a few microseconds after it starts (when it
// starts late in a millisecond), so the line is held for two ticks: at least
// one full millisecond. After the release the transceiver needs 5 ms before
// it answers; six ticks are at least 5 ms.
constexpr uint32_t RESET_LOW_MS = 2U;
constexpr uint32_t RESET_READY_MS = 6U;

// Pin mask of each DIO line, indexed by line number.
constexpr uint16_t DIO_PINS[DIO_LINE_COUNT] = {DIO0_Pin, DIO1_Pin, DIO2_Pin,
                                               DIO3_Pin, DIO4_Pin, DIO5_Pin};

// DIO lines that have an interrupt entry point of their own (EXTI0..EXTI4).
constexpr IRQn_Type DIO_IRQS[] = {DIO0_EXTI_IRQn, DIO1_EXTI_IRQn, DIO2_EXTI_IRQn, DIO3_EXTI_IRQn,
                                  DIO4_EXTI_IRQn};
constexpr uint32_t DIO_IRQ_COUNT = sizeof(DIO_IRQS) / sizeof(DIO_IRQS[0]);
static_assert(DIO_IRQ_COUNT <= 8U, "saved enables fit in one byte");

// DIO lines whose interrupts are enabled when their handler is registered.
constexpr uint8_t ENABLED_DIO_LINES = 2U;  // DIO0 and DIO1

// DIO interrupt priority: the highest, above the 1 ms tick.
constexpr uint32_t DIO_IRQ_PRIORITY = 0U;

// ---------------------------------------------------------------- local variables

// Set once the driver's handlers are registered; until then DIO events are
// acknowledged and dropped.
bool LoRaIOInitFlag;

// ---------------------------------------------------------------- local functions

void SelectChip(void) { HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_RESET); }

void DeselectChip(void) { HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_SET); }

}  // namespace

// ---------------------------------------------------------------- register access

// (TAVREL_NO_IRQ_MASKING builds a test image without the masking, to show
// that the race tests find the window it closes.)
uint8_t SX1276DioIrqMask(void) {
  uint8_t saved = 0;
#ifndef TAVREL_NO_IRQ_MASKING
  for (uint32_t line = 0; line < DIO_IRQ_COUNT; line++) {
    if (NVIC_GetEnableIRQ(DIO_IRQS[line]) != 0U) {
      saved = static_cast<uint8_t>(saved | (1U << line));
      HAL_NVIC_DisableIRQ(DIO_IRQS[line]);
    }
  }
#endif
  return saved;
}

void SX1276DioIrqRestore(uint8_t saved) {
  for (uint32_t line = 0; line < DIO_IRQ_COUNT; line++) {
    if ((saved & (1U << line)) != 0U) {
      HAL_NVIC_EnableIRQ(DIO_IRQS[line]);
    }
  }
}

void SX1276Write(uint32_t addr, uint8_t data) { SX1276WriteBuffer(addr, &data, 1); }

uint8_t SX1276Read(uint32_t addr) {
  uint8_t data = 0;
  SX1276ReadBuffer(addr, &data, 1);
  return data;
}

void SX1276WriteBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t saved = SX1276DioIrqMask();
  SPI_WriteBuffer[0] = static_cast<uint8_t>(addr | SPI_WRITE_FLAG);
  memcpy(&SPI_WriteBuffer[1], buffer, size);
  SelectChip();
  (void)HAL_SPI_Transmit(&hspi1, SPI_WriteBuffer, static_cast<uint16_t>(size + 1U), SPI_TIMEOUT_MS);
  DeselectChip();
  SX1276DioIrqRestore(saved);
}

void SX1276ReadBuffer(uint32_t addr, uint8_t* buffer, uint8_t size) {
  const uint8_t saved = SX1276DioIrqMask();
  SPI_WriteBuffer[0] = static_cast<uint8_t>(addr & SPI_ADDR_MASK);
  memset(&SPI_WriteBuffer[1], 0x00, size);
  SelectChip();
  (void)HAL_SPI_TransmitReceive(&hspi1, SPI_WriteBuffer, SPI_ReadBuffer,
                                static_cast<uint16_t>(size + 1U), SPI_TIMEOUT_MS);
  DeselectChip();
  memcpy(buffer, &SPI_ReadBuffer[1], size);
  SX1276DioIrqRestore(saved);
}

// ---------------------------------------------------------------- board I/O

void SX1276IoInit(void) {
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  HAL_GPIO_WritePin(RESET_GPIO_Port, RESET_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(TXEN_GPIO_Port, TXEN_Pin | RXEN_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_SET);

  ConfigurePins(DIO0_GPIO_Port, DIO0_Pin | DIO2_Pin | DIO3_Pin | DIO4_Pin | DIO5_Pin,
                GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0U);
  // DIO1 (FIFO level) interrupts on both edges: a long FSK packet is refilled
  // when the level falls below the threshold. The driver's handler reads the
  // line and acts only on the level it expects in its state.
  ConfigurePins(DIO1_GPIO_Port, DIO1_Pin, GPIO_MODE_IT_RISING_FALLING, GPIO_PULLDOWN, 0U);
  ConfigurePins(RESET_GPIO_Port, RESET_Pin | TXEN_Pin | RXEN_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                GPIO_SPEED_FREQ_LOW);
  ConfigurePins(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                GPIO_SPEED_FREQ_HIGH);
}

void SX1276IoIrqInit(DioIrqHandler** irqHandlers) {
  for (uint8_t line = 0; line < DIO_LINE_COUNT; line++) {
    DIOx_IRQ_Function[line] = irqHandlers[line];
  }
  for (uint8_t line = 0; line < ENABLED_DIO_LINES; line++) {
    if (DIOx_IRQ_Function[line] != nullptr) {
      HAL_NVIC_SetPriority(DIO_IRQS[line], DIO_IRQ_PRIORITY, 0U);
      HAL_NVIC_EnableIRQ(DIO_IRQS[line]);
    } else {
      HAL_NVIC_DisableIRQ(DIO_IRQS[line]);
    }
  }
  LoRaIOInitFlag = true;
}

void SX1276Reset(void) {
  HAL_GPIO_WritePin(RESET_GPIO_Port, RESET_Pin, GPIO_PIN_RESET);
  DelayMs(RESET_LOW_MS);
  HAL_GPIO_WritePin(RESET_GPIO_Port, RESET_Pin, GPIO_PIN_SET);
  DelayMs(RESET_READY_MS);
}

void SX1276SetAntSw(uint8_t opMode) {
  switch (opMode) {
    case RFLR_OPMODE_TRANSMITTER:
      SX1276AntSwTx();
      break;
    case RFLR_OPMODE_RECEIVER:
    case RFLR_OPMODE_RECEIVER_SINGLE:
    case RFLR_OPMODE_CAD:
      SX1276AntSwRx();
      break;
    default:
      SX1276AntSwOff();
      break;
  }
}

void SX1276AntSwInit(void) {}

void SX1276AntSwDeInit(void) { SX1276AntSwOff(); }

void SX1276AntSwTx(void) {
  HAL_GPIO_WritePin(RXEN_GPIO_Port, RXEN_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(TXEN_GPIO_Port, TXEN_Pin, GPIO_PIN_SET);
}

void SX1276AntSwRx(void) {
  HAL_GPIO_WritePin(TXEN_GPIO_Port, TXEN_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(RXEN_GPIO_Port, RXEN_Pin, GPIO_PIN_SET);
}

void SX1276AntSwOff(void) {
  HAL_GPIO_WritePin(TXEN_GPIO_Port, TXEN_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(RXEN_GPIO_Port, RXEN_Pin, GPIO_PIN_RESET);
}

void SX1276SetBoardTcxo(uint8_t state) { (void)state; }

uint32_t SX1276GetBoardTcxoWakeupTime(void) { return 0U; }

void SX1276DbgPinTxWrite(uint8_t state) {
#ifdef USE_RADIO_DEBUG
  HAL_GPIO_WritePin(DBG_PIN_TX_GPIO_Port, DBG_PIN_TX_Pin,
                    state != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET);
#else
  (void)state;
#endif
}

void SX1276DbgPinRxWrite(uint8_t state) {
#ifdef USE_RADIO_DEBUG
  HAL_GPIO_WritePin(DBG_PIN_RX_GPIO_Port, DBG_PIN_RX_Pin,
                    state != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET);
#else
  (void)state;
#endif
}

uint32_t SX1276GetDio1PinState(void) {
  return HAL_GPIO_ReadPin(DIO1_GPIO_Port, DIO1_Pin) == GPIO_PIN_SET ? 1U : 0U;
}

bool SX1276CheckRfFrequency(uint32_t frequency) {
  (void)frequency;
  return true;
}

// ---------------------------------------------------------------- DIO routing

// EXTI hook, interrupt context: the HAL has cleared the line's pending bit.
extern "C" void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (!LoRaIOInitFlag) {
    return;
  }
  for (uint8_t line = 0; line < DIO_LINE_COUNT; line++) {
    if (GPIO_Pin == DIO_PINS[line]) {
      DIO_IRQ_Handler(line);
      return;
    }
  }
}

void DIO_IRQ_Handler(uint8_t id) {
  if (id >= DIO_LINE_COUNT) {
    return;
  }
  DioIrqHandler* const handler = DIOx_IRQ_Function[id];
  if (handler == nullptr) {
    return;
  }
  handler(nullptr);
}
