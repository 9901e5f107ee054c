// Start-up: brings the MCU from reset to the radio test application (clocks,
// pins, SPI1, USART1), and the console character sink.
#include "main.h"

#include <stdio.h>

#include "test.h"

// ---------------------------------------------------------------- exported variables

SPI_HandleTypeDef hspi1;
UART_HandleTypeDef huart1;

// ---------------------------------------------------------------- local definitions

namespace {

// Console transmit limit per character, ms.
constexpr uint32_t CONSOLE_TX_TIMEOUT_MS = 100U;

// Pins of the transceiver DIO lines 0 to 5 on port F.
constexpr uint32_t DIO_PINS = DIO0_Pin | DIO1_Pin | DIO2_Pin | DIO3_Pin | DIO4_Pin | DIO5_Pin;
static_assert(DIO_PINS == 0x3FU);
// Reset and antenna switch outputs on port F.
constexpr uint32_t RADIO_CTRL_PINS = RESET_Pin | TXEN_Pin | RXEN_Pin;
static_assert(RADIO_CTRL_PINS == 0x1C0U);
// Debug indicator outputs on port A.
constexpr uint32_t DBG_PINS = DBG_PIN_TX_Pin | DBG_PIN_RX_Pin;
static_assert(DBG_PINS == 0x3U);

// ---------------------------------------------------------------- local functions

// Pin map. Every output gets its level before it becomes an output, so the
// transceiver comes up out of reset, the antenna switch off, both debug lines
// low and the chip deselected. Main loop, once.
void MX_GPIO_Init(void) {
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  HAL_GPIO_WritePin(RESET_GPIO_Port, RESET_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(TXEN_GPIO_Port, TXEN_Pin | RXEN_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(DBG_PIN_TX_GPIO_Port, DBG_PIN_TX_Pin | DBG_PIN_RX_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_PIN_SET);

  // DIO0..DIO5: rising-edge interrupt lines; the NVIC lines stay disabled
  // until the radio driver registers its handlers.
  ConfigurePins(DIO0_GPIO_Port, DIO_PINS, GPIO_MODE_IT_RISING, GPIO_PULLDOWN, 0U);
  ConfigurePins(RESET_GPIO_Port, RADIO_CTRL_PINS, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                GPIO_SPEED_FREQ_LOW);
  ConfigurePins(DBG_PIN_TX_GPIO_Port, DBG_PINS, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                GPIO_SPEED_FREQ_LOW);
  ConfigurePins(SPI1_NSS_GPIO_Port, SPI1_NSS_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                GPIO_SPEED_FREQ_HIGH);
}

// SPI1 master, mode 0, MSB first, 8-bit frames, 48 MHz / 8 = 6 MHz, chip
// select by software. Main loop, once.
void MX_SPI1_Init(void) {
  hspi1.Instance = SPI1;
  hspi1.Init.Mode = SPI_MODE_MASTER;
  hspi1.Init.Direction = SPI_DIRECTION_2LINES;
  hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
  hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
  hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
  hspi1.Init.NSS = SPI_NSS_SOFT;
  hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;
  hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
  hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
  hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  hspi1.Init.CRCPolynomial = 10;
  if (HAL_SPI_Init(&hspi1) != HAL_OK) {
    Error_Handler();
  }
}

// USART1 console: 115200 baud, 8N1, no flow control. Main loop, once.
void MX_USART1_UART_Init(void) {
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 115200;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

}  // namespace

// ---------------------------------------------------------------- exported functions

void ConfigurePins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull,
                   uint32_t speed) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = mode;
  init.Pull = pull;
  init.Speed = speed;
  HAL_GPIO_Init(port, &init);
}

// Clock tree: 8 MHz crystal, PLL x6 = 48 MHz SYSCLK and HCLK, APB1 24 MHz,
// APB2 48 MHz, one flash wait state. Main loop, once, at start-up.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL6;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
    Error_Handler();
  }
}

// Reset leads here. Configures the MCU in a fixed order, prints the banner
// and hands over to the radio test application for good.
int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_SPI1_Init();
  MX_USART1_UART_Init();
  printf("system start.\r\n");
  LoRa_Init();
  while (1) {
    LoRa_Test_Main();
  }
}

// Console character sink of the C library's formatted output: one byte on
// USART1, blocking until it is shifted out. A character that finds the UART
// busy (a nested call from an interrupt) or times out is lost; the caller
// carries on either way. Either context.
extern "C" int fputc(int ch, FILE* f) {
  (void)f;
  uint8_t c = static_cast<uint8_t>(ch);
  (void)HAL_UART_Transmit(&huart1, &c, 1, CONSOLE_TX_TIMEOUT_MS);
  return ch;
}

// Fatal stop: interrupts off, then spin for good.
extern "C" void Error_Handler(void) {
  __disable_irq();
  while (1) {
    __NOP();
  }
}
