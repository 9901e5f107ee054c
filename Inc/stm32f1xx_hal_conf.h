// Configuration of the platform layer (HAL) for this board.
#pragma once

// Modules this firmware uses.
#define HAL_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_SPI_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED

// Oscillators.
#define HSE_VALUE 8000000U         // external crystal, Hz
#define HSE_STARTUP_TIMEOUT 100U   // ticks allowed for the crystal to start
#define HSI_VALUE 8000000U         // internal oscillator, Hz
#define LSI_VALUE 40000U           // not used
#define LSE_VALUE 32768U           // not used
#define LSE_STARTUP_TIMEOUT 5000U  // not used

// System.
#define VDD_VALUE 3300U        // supply, mV
#define TICK_INT_PRIORITY 15U  // SysTick: the lowest of 16 priorities
#define USE_RTOS 0U
#define PREFETCH_ENABLE 1U

// Peripheral options: no SPI CRC, hooks by overriding the default hook functions.
#define USE_SPI_CRC 0U
#define USE_HAL_SPI_REGISTER_CALLBACKS 0U
#define USE_HAL_UART_REGISTER_CALLBACKS 0U
#define USE_HAL_USART_REGISTER_CALLBACKS 0U
#define USE_HAL_GPIO_REGISTER_CALLBACKS 0U
#define USE_HAL_TIM_REGISTER_CALLBACKS 0U
#define USE_HAL_I2C_REGISTER_CALLBACKS 0U
#define USE_HAL_ADC_REGISTER_CALLBACKS 0U

#define assert_param(expr) ((void)0U)
