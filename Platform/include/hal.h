// The platform layer: the subset of MCU operations, types and constants that
// the firmware uses on the STM32F103xE, implemented once at register level
// (Platform/stm32f1). Peripheral pointers (GPIOA, SPI1, ...) carry the
// silicon addresses; on the PC the same code reaches the virtual board's
// peripheral models through the register seam (mmio.h), and the addresses
// are never dereferenced there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32f1xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- status

typedef enum {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

// ---------------------------------------------------------------- interrupts

// Exception and interrupt numbers of the STM32F103xE (high density).
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  EXTI9_5_IRQn = 23,
  TIM2_IRQn = 28,
  USART1_IRQn = 37,
  DMA2_Channel4_5_IRQn = 59,  // the last of the 60
} IRQn_Type;

#define DEVICE_IRQ_COUNT 60U  // device interrupts of the STM32F103xE
#define NVIC_PRIO_BITS 4U     // priority bits implemented by the Cortex-M3 here

#define NVIC_PRIORITYGROUP_0 0x7U  // 0 bits pre-emption, 4 bits sub-priority
#define NVIC_PRIORITYGROUP_1 0x6U
#define NVIC_PRIORITYGROUP_2 0x5U
#define NVIC_PRIORITYGROUP_3 0x4U
#define NVIC_PRIORITYGROUP_4 0x3U  // 4 bits pre-emption, 0 bits sub-priority

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
// 1 when the device interrupt is enabled in the NVIC, else 0.
uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn);
// 1 when the device interrupt is pending in the NVIC, else 0.
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);

// Core intrinsics: the interrupt mask (PRIMASK) and the no-operation.
#if defined(__arm__)
static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
static inline uint32_t __get_PRIMASK(void) {
  uint32_t result;
  __asm volatile("mrs %0, primask" : "=r"(result)::"memory");
  return result;
}
static inline void __set_PRIMASK(uint32_t priMask) {
  __asm volatile("msr primask, %0" ::"r"(priMask) : "memory");
}
static inline void __NOP(void) { __asm volatile("nop"); }
#else
// On the virtual MCU each of these is a point where interrupts can be taken;
// __NOP is also where a core spinning forever lets virtual time pass.
void __enable_irq(void);
void __disable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t priMask);
void __NOP(void);
#endif

// ---------------------------------------------------------------- tick and core

typedef enum {
  HAL_TICK_FREQ_10HZ = 100U,
  HAL_TICK_FREQ_100HZ = 10U,
  HAL_TICK_FREQ_1KHZ = 1U,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;        // milliseconds since the tick started
extern uint32_t uwTickPrio;             // priority of the tick interrupt
extern HAL_TickFreqTypeDef uwTickFreq;  // tick period in ms
extern uint32_t SystemCoreClock;        // core clock in Hz

// Prefetch on, priority grouping 4, tick at 1 kHz with TICK_INT_PRIORITY,
// then HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_MspInit(void);  // hook: global MCU set-up

// ---------------------------------------------------------------- RCC and AFIO

typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t HSEPredivValue;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U

#define RCC_HSE_OFF 0x00000000U
#define RCC_HSE_ON 0x00010000U      // RCC_CR_HSEON
#define RCC_HSE_BYPASS 0x00050000U  // RCC_CR_HSEBYP | RCC_CR_HSEON
#define RCC_HSE_PREDIV_DIV1 0x00000000U
#define RCC_HSE_PREDIV_DIV2 0x00020000U  // RCC_CFGR_PLLXTPRE

#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON 0x00000001U  // RCC_CR_HSION

#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U
#define RCC_PLLSOURCE_HSI_DIV2 0x00000000U
#define RCC_PLLSOURCE_HSE 0x00010000U  // RCC_CFGR_PLLSRC
// PLLMUL field of RCC_CFGR, bits 21:18: multiplier - 2.
#define RCC_PLL_MUL2 0x00000000U
#define RCC_PLL_MUL3 0x00040000U
#define RCC_PLL_MUL4 0x00080000U
#define RCC_PLL_MUL5 0x000C0000U
#define RCC_PLL_MUL6 0x00100000U
#define RCC_PLL_MUL7 0x00140000U
#define RCC_PLL_MUL8 0x00180000U
#define RCC_PLL_MUL9 0x001C0000U
#define RCC_PLL_MUL16 0x00380000U

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U
#define RCC_CLOCKTYPE_PCLK2 0x00000008U

#define RCC_SYSCLKSOURCE_HSI 0x00000000U
#define RCC_SYSCLKSOURCE_HSE 0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U

// HPRE field of RCC_CFGR, bits 7:4.
#define RCC_SYSCLK_DIV1 0x00000000U
#define RCC_SYSCLK_DIV2 0x00000080U
// PPRE1 field of RCC_CFGR, bits 10:8 (PPRE2 uses the same codes shifted by 3).
#define RCC_HCLK_DIV1 0x00000000U
#define RCC_HCLK_DIV2 0x00000400U
#define RCC_HCLK_DIV4 0x00000500U
#define RCC_HCLK_DIV8 0x00000600U
#define RCC_HCLK_DIV16 0x00000700U

#define FLASH_LATENCY_0 0x00000000U
#define FLASH_LATENCY_1 0x00000001U
#define FLASH_LATENCY_2 0x00000002U

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);

// Peripheral clock enables: bits of RCC_APB2ENR and RCC_APB1ENR.
#define RCC_APB2ENR_AFIOEN 0x00000001U
#define RCC_APB2ENR_IOPAEN 0x00000004U
#define RCC_APB2ENR_IOPBEN 0x00000008U
#define RCC_APB2ENR_IOPCEN 0x00000010U
#define RCC_APB2ENR_IOPDEN 0x00000020U
#define RCC_APB2ENR_IOPEEN 0x00000040U
#define RCC_APB2ENR_IOPFEN 0x00000080U
#define RCC_APB2ENR_IOPGEN 0x00000100U
#define RCC_APB2ENR_SPI1EN 0x00001000U
#define RCC_APB2ENR_USART1EN 0x00004000U
#define RCC_APB1ENR_PWREN 0x10000000U

// Sets the given enable bits (read back, so the clock runs on return).
void HAL_RCC_APB2ClockEnable(uint32_t enableBits);
void HAL_RCC_APB1ClockEnable(uint32_t enableBits);

#define __HAL_RCC_AFIO_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_AFIOEN)
#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPBEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_IOPFEN)
#define __HAL_RCC_SPI1_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_USART1_CLK_ENABLE() HAL_RCC_APB2ClockEnable(RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_APB1ClockEnable(RCC_APB1ENR_PWREN)

// Serial-wire/JTAG configuration: the SWJ_CFG field (bits 26:24) of AFIO_MAPR.
#define AFIO_MAPR_SWJ_CFG_Pos 24U
#define AFIO_MAPR_SWJ_CFG_Msk (0x7U << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_RESET 0x00000000U
#define AFIO_MAPR_SWJ_CFG_NOJNTRST 0x01000000U
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE 0x02000000U
#define AFIO_MAPR_SWJ_CFG_DISABLE 0x04000000U
void HAL_AFIO_SetSwjConfig(uint32_t swjCfg);
#define __HAL_AFIO_REMAP_SWJ_NOJTAG() HAL_AFIO_SetSwjConfig(AFIO_MAPR_SWJ_CFG_JTAGDISABLE)

// ---------------------------------------------------------------- GPIO

typedef struct {
  volatile uint32_t CRL;
  volatile uint32_t CRH;
  volatile uint32_t IDR;
  volatile uint32_t ODR;
  volatile uint32_t BSRR;
  volatile uint32_t BRR;
  volatile uint32_t LCKR;
} GPIO_TypeDef;

#define GPIOA_BASE 0x40010800U
#define GPIOB_BASE 0x40010C00U
#define GPIOC_BASE 0x40011000U
#define GPIOD_BASE 0x40011400U
#define GPIOE_BASE 0x40011800U
#define GPIOF_BASE 0x40011C00U
#define GPIOG_BASE 0x40012000U
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef*)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef*)GPIOG_BASE)

typedef struct {
  uint32_t Pin;    // mask of GPIO_PIN_x
  uint32_t Mode;   // GPIO_MODE_x
  uint32_t Pull;   // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
  uint32_t Speed;  // GPIO_SPEED_FREQ_x (outputs only)
} GPIO_InitTypeDef;

typedef enum {
  GPIO_PIN_RESET = 0U,
  GPIO_PIN_SET = 1U,
} GPIO_PinState;

#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

#define GPIO_MODE_INPUT 0x00000000U
#define GPIO_MODE_OUTPUT_PP 0x00000001U
#define GPIO_MODE_OUTPUT_OD 0x00000011U
#define GPIO_MODE_AF_PP 0x00000002U
#define GPIO_MODE_AF_OD 0x00000012U
#define GPIO_MODE_AF_INPUT GPIO_MODE_INPUT
#define GPIO_MODE_ANALOG 0x00000003U
#define GPIO_MODE_IT_RISING 0x10110000U
#define GPIO_MODE_IT_FALLING 0x10210000U
#define GPIO_MODE_IT_RISING_FALLING 0x10310000U
#define GPIO_MODE_EVT_RISING 0x10120000U

#define GPIO_NOPULL 0x00000000U
#define GPIO_PULLUP 0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_SPEED_FREQ_MEDIUM 0x00000001U  // 10 MHz
#define GPIO_SPEED_FREQ_LOW 0x00000002U     // 2 MHz
#define GPIO_SPEED_FREQ_HIGH 0x00000003U    // 50 MHz

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
// One write to the port's set/reset register: atomic, other pins untouched.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// If the EXTI line of GPIO_Pin is pending: clear it, then call the hook.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);  // hook

// ---------------------------------------------------------------- SPI

typedef struct {
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t SR;
  volatile uint32_t DR;
  volatile uint32_t CRCPR;
  volatile uint32_t RXCRCR;
  volatile uint32_t TXCRCR;
  volatile uint32_t I2SCFGR;
  volatile uint32_t I2SPR;
} SPI_TypeDef;

#define SPI1_BASE 0x40013000U
#define SPI1 ((SPI_TypeDef*)SPI1_BASE)

typedef struct {
  uint32_t Mode;
  uint32_t Direction;
  uint32_t DataSize;
  uint32_t CLKPolarity;
  uint32_t CLKPhase;
  uint32_t NSS;
  uint32_t BaudRatePrescaler;
  uint32_t FirstBit;
  uint32_t TIMode;
  uint32_t CRCCalculation;
  uint32_t CRCPolynomial;
} SPI_InitTypeDef;

typedef enum {
  HAL_SPI_STATE_RESET = 0x00U,
  HAL_SPI_STATE_READY = 0x01U,
  HAL_SPI_STATE_BUSY = 0x02U,
  HAL_SPI_STATE_BUSY_TX = 0x03U,
  HAL_SPI_STATE_BUSY_RX = 0x04U,
  HAL_SPI_STATE_BUSY_TX_RX = 0x05U,
  HAL_SPI_STATE_ERROR = 0x06U,
} HAL_SPI_StateTypeDef;

typedef struct __SPI_HandleTypeDef {
  SPI_TypeDef* Instance;
  SPI_InitTypeDef Init;
  volatile HAL_SPI_StateTypeDef State;
  volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

#define HAL_SPI_ERROR_NONE 0x00000000U
#define HAL_SPI_ERROR_FLAG 0x00000010U

#define SPI_MODE_SLAVE 0x00000000U
#define SPI_MODE_MASTER 0x00000104U  // SPI_CR1_MSTR | SPI_CR1_SSI
#define SPI_DIRECTION_2LINES 0x00000000U
#define SPI_DIRECTION_2LINES_RXONLY 0x00000400U
#define SPI_DIRECTION_1LINE 0x00008000U
#define SPI_DATASIZE_8BIT 0x00000000U
#define SPI_DATASIZE_16BIT 0x00000800U
#define SPI_POLARITY_LOW 0x00000000U
#define SPI_POLARITY_HIGH 0x00000002U
#define SPI_PHASE_1EDGE 0x00000000U
#define SPI_PHASE_2EDGE 0x00000001U
#define SPI_NSS_SOFT 0x00000200U  // SPI_CR1_SSM
#define SPI_NSS_HARD_INPUT 0x00000000U
#define SPI_NSS_HARD_OUTPUT 0x00040000U
#define SPI_BAUDRATEPRESCALER_2 0x00000000U
#define SPI_BAUDRATEPRESCALER_4 0x00000008U
#define SPI_BAUDRATEPRESCALER_8 0x00000010U
#define SPI_BAUDRATEPRESCALER_16 0x00000018U
#define SPI_BAUDRATEPRESCALER_32 0x00000020U
#define SPI_BAUDRATEPRESCALER_64 0x00000028U
#define SPI_BAUDRATEPRESCALER_128 0x00000030U
#define SPI_BAUDRATEPRESCALER_256 0x00000038U
#define SPI_FIRSTBIT_MSB 0x00000000U
#define SPI_FIRSTBIT_LSB 0x00000080U
#define SPI_TIMODE_DISABLE 0x00000000U
#define SPI_CRCCALCULATION_DISABLE 0x00000000U

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi);
// Polled, blocking. HAL_BUSY at once if the handle is in a transfer.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout);
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout);
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);  // hook: pins and clock

// ---------------------------------------------------------------- UART

typedef struct {
  volatile uint32_t SR;
  volatile uint32_t DR;
  volatile uint32_t BRR;
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t CR3;
  volatile uint32_t GTPR;
} USART_TypeDef;

#define USART1_BASE 0x40013800U
#define USART1 ((USART_TypeDef*)USART1_BASE)

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
} UART_InitTypeDef;

typedef enum {
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

typedef struct __UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  volatile HAL_UART_StateTypeDef gState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B 0x00001000U
#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 0x00002000U
#define UART_PARITY_NONE 0x00000000U
#define UART_MODE_RX 0x00000004U
#define UART_MODE_TX 0x00000008U
#define UART_MODE_TX_RX 0x0000000CU
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_OVERSAMPLING_16 0x00000000U

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Polled, blocking. HAL_BUSY at once if another transmission is under way.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // hook: pins and clock

#ifdef __cplusplus
}
#endif
