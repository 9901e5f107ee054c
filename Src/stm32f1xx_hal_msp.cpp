// Peripheral set-up hooks that the HAL calls back into: global MCU set-up,
// the SPI1 pins and clock, the USART1 pins and clock. SPI1 and USART1 are
// polled, so no hook enables an interrupt or a DMA channel.
#include "main.h"

// ---------------------------------------------------------------- local definitions

namespace {

// SPI1 on port A: SCK PA5, MISO PA6, MOSI PA7.
constexpr uint32_t SPI1_SCK_MOSI_PINS = GPIO_PIN_5 | GPIO_PIN_7;
constexpr uint32_t SPI1_MISO_PIN = GPIO_PIN_6;
// USART1 on port A: TX PA9, RX PA10.
constexpr uint32_t USART1_TX_PIN = GPIO_PIN_9;
constexpr uint32_t USART1_RX_PIN = GPIO_PIN_10;

}  // namespace

// ---------------------------------------------------------------- hooks

extern "C" {

// Called by HAL_Init, main loop: alternate-function and power clocks on, JTAG
// off with serial-wire debug kept on its default pins.
void HAL_MspInit(void) {
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

// Called by HAL_SPI_Init, main loop: SPI1 clock and pins; other instances are
// left alone.
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  if (hspi->Instance != SPI1) {
    return;
  }
  __HAL_RCC_SPI1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  ConfigurePins(GPIOA, SPI1_SCK_MOSI_PINS, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  ConfigurePins(GPIOA, SPI1_MISO_PIN, GPIO_MODE_INPUT, GPIO_NOPULL, 0U);
}

// Called by HAL_UART_Init, main loop: USART1 clock and pins; other instances
// are left alone.
void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  if (huart->Instance != USART1) {
    return;
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  ConfigurePins(GPIOA, USART1_TX_PIN, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  ConfigurePins(GPIOA, USART1_RX_PIN, GPIO_MODE_INPUT, GPIO_NOPULL, 0U);
}

}  // extern "C"
