// Start-up module: the board's pin map, the peripheral handles and the fatal
// stop. Every other module names the board's pins only through these macros.
#pragma once

#include "hal.h"

// ---------------------------------------------------------------- pin map

// Transceiver DIO lines: inputs with pull-down, interrupt on the rising edge.
#define DIO0_Pin GPIO_PIN_0
#define DIO0_GPIO_Port GPIOF
#define DIO0_EXTI_IRQn EXTI0_IRQn
#define DIO1_Pin GPIO_PIN_1
#define DIO1_GPIO_Port GPIOF
#define DIO1_EXTI_IRQn EXTI1_IRQn
#define DIO2_Pin GPIO_PIN_2
#define DIO2_GPIO_Port GPIOF
#define DIO2_EXTI_IRQn EXTI2_IRQn
#define DIO3_Pin GPIO_PIN_3
#define DIO3_GPIO_Port GPIOF
#define DIO3_EXTI_IRQn EXTI3_IRQn
#define DIO4_Pin GPIO_PIN_4
#define DIO4_GPIO_Port GPIOF
#define DIO4_EXTI_IRQn EXTI4_IRQn
#define DIO5_Pin GPIO_PIN_5
#define DIO5_GPIO_Port GPIOF

// Transceiver reset, active low.
#define RESET_Pin GPIO_PIN_6
#define RESET_GPIO_Port GPIOF

// Antenna switch enables, active high, never both high.
#define TXEN_Pin GPIO_PIN_7
#define TXEN_GPIO_Port GPIOF
#define RXEN_Pin GPIO_PIN_8
#define RXEN_GPIO_Port GPIOF

// Radio debug indicators: high while the transceiver transmits / receives.
#define DBG_PIN_TX_Pin GPIO_PIN_0
#define DBG_PIN_TX_GPIO_Port GPIOA
#define DBG_PIN_RX_Pin GPIO_PIN_1
#define DBG_PIN_RX_GPIO_Port GPIOA

// Chip select of the transceiver's SPI link, active low, driven by software.
#define SPI1_NSS_Pin GPIO_PIN_4
#define SPI1_NSS_GPIO_Port GPIOA

// ---------------------------------------------------------------- handles

// SPI1 master to the transceiver; set up once at start-up, then used by the
// register access of the board support only.
extern SPI_HandleTypeDef hspi1;
// USART1 console; set up once at start-up, then used by the console sink only.
extern UART_HandleTypeDef huart1;

// ---------------------------------------------------------------- pins

// Sets `pins` of `port` to `mode` with `pull`, and `speed` for outputs: one
// HAL_GPIO_Init call. Main loop.
void ConfigurePins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed);

// ---------------------------------------------------------------- start-up

// Clock tree: 8 MHz crystal through the PLL to 48 MHz. Main loop, once, at
// start-up; stops in Error_Handler if the crystal or the clock switch fails.
void SystemClock_Config(void);

// ---------------------------------------------------------------- fatal stop

// Disables interrupts and stops for good. Called by the start-up steps when
// the MCU cannot be configured; prints and signals nothing.
extern "C" [[noreturn]] void Error_Handler(void);
