// Register map of the STM32F103xE peripherals this platform layer drives:
// addresses, register offsets and bit fields, from the reference manual's
// register descriptions (RCC, FLASH interface, AFIO, EXTI, GPIO, SPI, USART)
// and the Cortex-M3 system control space (SysTick, NVIC, SCB).
//
// Registers are named by address (a block's base plus the register's offset);
// the ports, SPI and USART instances reach the register code as the pointers
// of hal.h, so only their offsets are given here. Every access goes through
// mmio.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal.h"

namespace stm32f1 {

// ---------------------------------------------------------------- RCC

constexpr uintptr_t RCC_BASE = 0x40021000U;
constexpr uintptr_t RCC_CR = RCC_BASE + 0x00U;
constexpr uintptr_t RCC_CFGR = RCC_BASE + 0x04U;
constexpr uintptr_t RCC_APB2ENR = RCC_BASE + 0x18U;
constexpr uintptr_t RCC_APB1ENR = RCC_BASE + 0x1CU;

constexpr uint32_t RCC_CR_HSION = 1U << 0;
constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
constexpr uint32_t RCC_CR_HSITRIM_Pos = 3U;
constexpr uint32_t RCC_CR_HSITRIM_Msk = 0x1FU << RCC_CR_HSITRIM_Pos;
constexpr uint32_t RCC_CR_HSEON = 1U << 16;
constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
constexpr uint32_t RCC_CR_PLLON = 1U << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;

constexpr uint32_t RCC_CFGR_SW_Pos = 0U;
constexpr uint32_t RCC_CFGR_SW_Msk = 0x3U << RCC_CFGR_SW_Pos;
constexpr uint32_t RCC_CFGR_SWS_Pos = 2U;
constexpr uint32_t RCC_CFGR_SWS_Msk = 0x3U << RCC_CFGR_SWS_Pos;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x0U;  // SW and SWS source codes
constexpr uint32_t RCC_CFGR_SW_HSE = 0x1U;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x2U;
constexpr uint32_t RCC_CFGR_HPRE_Pos = 4U;
constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFU << RCC_CFGR_HPRE_Pos;
constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8U;
constexpr uint32_t RCC_CFGR_PPRE1_Msk = 0x7U << RCC_CFGR_PPRE1_Pos;
constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11U;
constexpr uint32_t RCC_CFGR_PPRE2_Msk = 0x7U << RCC_CFGR_PPRE2_Pos;
constexpr uint32_t RCC_CFGR_PPRE_DIV16 = 0x7U;  // APB divider code for /16
constexpr uint32_t RCC_CFGR_PLLSRC = 1U << 16;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 1U << 17;
constexpr uint32_t RCC_CFGR_PLLMUL_Pos = 18U;
constexpr uint32_t RCC_CFGR_PLLMUL_Msk = 0xFU << RCC_CFGR_PLLMUL_Pos;

// ---------------------------------------------------------------- FLASH interface

constexpr uintptr_t FLASH_R_BASE = 0x40022000U;
constexpr uintptr_t FLASH_ACR = FLASH_R_BASE + 0x00U;

constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0x7U;
constexpr uint32_t FLASH_ACR_PRFTBE = 1U << 4;

// ---------------------------------------------------------------- AFIO

constexpr uintptr_t AFIO_BASE = 0x40010000U;
constexpr uintptr_t AFIO_MAPR = AFIO_BASE + 0x04U;
constexpr uintptr_t AFIO_EXTICR1 = AFIO_BASE + 0x08U;  // EXTICR1..4 follow, 4 bytes apart

constexpr uint32_t AFIO_EXTICR_LINES_PER_REG = 4U;  // 4-bit port index per line
constexpr uint32_t AFIO_EXTICR_FIELD_BITS = 4U;
constexpr uint32_t AFIO_EXTICR_FIELD_Msk = 0xFU;

// ---------------------------------------------------------------- EXTI

constexpr uintptr_t EXTI_BASE = 0x40010400U;
constexpr uintptr_t EXTI_IMR = EXTI_BASE + 0x00U;
constexpr uintptr_t EXTI_EMR = EXTI_BASE + 0x04U;
constexpr uintptr_t EXTI_RTSR = EXTI_BASE + 0x08U;
constexpr uintptr_t EXTI_FTSR = EXTI_BASE + 0x0CU;
constexpr uintptr_t EXTI_SWIER = EXTI_BASE + 0x10U;
constexpr uintptr_t EXTI_PR = EXTI_BASE + 0x14U;  // pending, write 1 to clear

// ---------------------------------------------------------------- GPIO (offsets)

constexpr uintptr_t GPIO_CRL = 0x00U;  // pins 0..7, 4 configuration bits each
constexpr uintptr_t GPIO_CRH = 0x04U;  // pins 8..15
constexpr uintptr_t GPIO_IDR = 0x08U;
constexpr uintptr_t GPIO_ODR = 0x0CU;
constexpr uintptr_t GPIO_BSRR = 0x10U;  // bits 15:0 set, bits 31:16 reset
constexpr uintptr_t GPIO_BRR = 0x14U;
constexpr uintptr_t GPIO_PORT_STRIDE = 0x400U;  // GPIOA, GPIOB, ... are this far apart
constexpr uint32_t GPIO_PORT_COUNT = 7U;        // A..G
constexpr uint32_t GPIO_PINS_PER_PORT = 16U;
constexpr uint32_t GPIO_PINS_PER_CR = 8U;
constexpr uint32_t GPIO_BSRR_RESET_Pos = 16U;

// A pin's 4-bit configuration field: MODE in bits 1:0, CNF in bits 3:2.
constexpr uint32_t GPIO_CR_FIELD_BITS = 4U;
constexpr uint32_t GPIO_CR_FIELD_Msk = 0xFU;
constexpr uint32_t GPIO_CR_MODE_Msk = 0x3U;
constexpr uint32_t GPIO_CR_MODE_INPUT = 0x0U;         // MODE: input
constexpr uint32_t GPIO_CR_MODE_10MHZ = 0x1U;         // MODE: output, 10 MHz
constexpr uint32_t GPIO_CR_MODE_2MHZ = 0x2U;          // MODE: output, 2 MHz
constexpr uint32_t GPIO_CR_MODE_50MHZ = 0x3U;         // MODE: output, 50 MHz
constexpr uint32_t GPIO_CR_CNF_ANALOG = 0x0U << 2;    // input: analog
constexpr uint32_t GPIO_CR_CNF_FLOATING = 0x1U << 2;  // input: floating
constexpr uint32_t GPIO_CR_CNF_PULL = 0x2U << 2;      // input: pull-up/down chosen by ODR
constexpr uint32_t GPIO_CR_CNF_GP_PP = 0x0U << 2;     // output: general purpose push-pull
constexpr uint32_t GPIO_CR_CNF_GP_OD = 0x1U << 2;     // output: general purpose open drain
constexpr uint32_t GPIO_CR_CNF_AF_PP = 0x2U << 2;     // output: alternate function push-pull
constexpr uint32_t GPIO_CR_CNF_AF_OD = 0x3U << 2;     // output: alternate function open drain

// The HAL's output speed codes are the MODE field's own output codes.
static_assert(GPIO_SPEED_FREQ_MEDIUM == GPIO_CR_MODE_10MHZ);
static_assert(GPIO_SPEED_FREQ_LOW == GPIO_CR_MODE_2MHZ);
static_assert(GPIO_SPEED_FREQ_HIGH == GPIO_CR_MODE_50MHZ);

// Fields of the HAL's GPIO mode word beyond the basic mode.
constexpr uint32_t GPIO_MODE_BASIC_Msk = 0x3U;    // input / output / AF / analog
constexpr uint32_t GPIO_MODE_OPEN_DRAIN = 0x10U;  // output or AF open drain
constexpr uint32_t GPIO_MODE_EXTI = 0x10000000U;  // the pin drives its EXTI line
constexpr uint32_t GPIO_MODE_EXTI_IT = 0x00010000U;
constexpr uint32_t GPIO_MODE_EXTI_EVT = 0x00020000U;
constexpr uint32_t GPIO_MODE_EXTI_RISING = 0x00100000U;
constexpr uint32_t GPIO_MODE_EXTI_FALLING = 0x00200000U;

static_assert(offsetof(GPIO_TypeDef, CRL) == GPIO_CRL);
static_assert(offsetof(GPIO_TypeDef, CRH) == GPIO_CRH);
static_assert(offsetof(GPIO_TypeDef, IDR) == GPIO_IDR);
static_assert(offsetof(GPIO_TypeDef, ODR) == GPIO_ODR);
static_assert(offsetof(GPIO_TypeDef, BSRR) == GPIO_BSRR);
static_assert(offsetof(GPIO_TypeDef, BRR) == GPIO_BRR);

// ---------------------------------------------------------------- SPI (offsets)

constexpr uintptr_t SPI_CR1 = 0x00U;
constexpr uintptr_t SPI_CR2 = 0x04U;
constexpr uintptr_t SPI_SR = 0x08U;
constexpr uintptr_t SPI_DR = 0x0CU;
constexpr uintptr_t SPI_I2SCFGR = 0x1CU;

constexpr uint32_t SPI_CR1_CPHA = 1U << 0;
constexpr uint32_t SPI_CR1_CPOL = 1U << 1;
constexpr uint32_t SPI_CR1_MSTR = 1U << 2;
constexpr uint32_t SPI_CR1_BR_Pos = 3U;
constexpr uint32_t SPI_CR1_BR_Msk = 0x7U << SPI_CR1_BR_Pos;
constexpr uint32_t SPI_CR1_SPE = 1U << 6;
constexpr uint32_t SPI_CR1_LSBFIRST = 1U << 7;
constexpr uint32_t SPI_CR1_SSI = 1U << 8;
constexpr uint32_t SPI_CR1_SSM = 1U << 9;
constexpr uint32_t SPI_CR1_DFF = 1U << 11;
constexpr uint32_t SPI_CR1_CRCEN = 1U << 13;
constexpr uint32_t SPI_CR2_SSOE = 1U << 2;
constexpr uint32_t SPI_SR_RXNE = 1U << 0;
constexpr uint32_t SPI_SR_TXE = 1U << 1;
constexpr uint32_t SPI_SR_OVR = 1U << 6;
constexpr uint32_t SPI_SR_BSY = 1U << 7;
constexpr uint32_t SPI_I2SCFGR_I2SMOD = 1U << 11;

// The HAL's init codes are the CR1 bits themselves.
static_assert(SPI_MODE_MASTER == (SPI_CR1_MSTR | SPI_CR1_SSI));
static_assert(SPI_NSS_SOFT == SPI_CR1_SSM);
static_assert(SPI_POLARITY_HIGH == SPI_CR1_CPOL);
static_assert(SPI_PHASE_2EDGE == SPI_CR1_CPHA);
static_assert(SPI_BAUDRATEPRESCALER_256 == SPI_CR1_BR_Msk);
static_assert(SPI_FIRSTBIT_LSB == SPI_CR1_LSBFIRST);
static_assert(SPI_DATASIZE_16BIT == SPI_CR1_DFF);
static_assert((SPI_NSS_HARD_OUTPUT >> 16) == SPI_CR2_SSOE);

static_assert(offsetof(SPI_TypeDef, CR1) == SPI_CR1);
static_assert(offsetof(SPI_TypeDef, SR) == SPI_SR);
static_assert(offsetof(SPI_TypeDef, DR) == SPI_DR);
static_assert(offsetof(SPI_TypeDef, I2SCFGR) == SPI_I2SCFGR);

// ---------------------------------------------------------------- USART (offsets)

constexpr uintptr_t USART_SR = 0x00U;
constexpr uintptr_t USART_DR = 0x04U;
constexpr uintptr_t USART_BRR = 0x08U;
constexpr uintptr_t USART_CR1 = 0x0CU;
constexpr uintptr_t USART_CR2 = 0x10U;
constexpr uintptr_t USART_CR3 = 0x14U;

constexpr uint32_t USART_SR_TC = 1U << 6;
constexpr uint32_t USART_SR_TXE = 1U << 7;
constexpr uint32_t USART_CR1_RE = 1U << 2;
constexpr uint32_t USART_CR1_TE = 1U << 3;
constexpr uint32_t USART_CR1_PS = 1U << 9;
constexpr uint32_t USART_CR1_PCE = 1U << 10;
constexpr uint32_t USART_CR1_M = 1U << 12;
constexpr uint32_t USART_CR1_UE = 1U << 13;
constexpr uint32_t USART_CR2_CLKEN = 1U << 11;
constexpr uint32_t USART_CR2_STOP_Msk = 0x3U << 12;
constexpr uint32_t USART_CR2_LINEN = 1U << 14;
constexpr uint32_t USART_CR3_IREN = 1U << 1;
constexpr uint32_t USART_CR3_HDSEL = 1U << 3;
constexpr uint32_t USART_CR3_SCEN = 1U << 5;
constexpr uint32_t USART_CR3_RTSE = 1U << 8;
constexpr uint32_t USART_CR3_CTSE = 1U << 9;
constexpr uint32_t USART_BRR_MAX = 0xFFFFU;
constexpr uint32_t USART_BRR_MIN = 0x10U;  // USARTDIV mantissa of at least 1

static_assert(UART_MODE_TX_RX == (USART_CR1_TE | USART_CR1_RE));
static_assert(UART_WORDLENGTH_9B == USART_CR1_M);
static_assert(UART_STOPBITS_2 == (0x2U << 12));

static_assert(offsetof(USART_TypeDef, SR) == USART_SR);
static_assert(offsetof(USART_TypeDef, DR) == USART_DR);
static_assert(offsetof(USART_TypeDef, BRR) == USART_BRR);
static_assert(offsetof(USART_TypeDef, CR1) == USART_CR1);
static_assert(offsetof(USART_TypeDef, CR3) == USART_CR3);

// ---------------------------------------------------------------- Cortex-M3 system control space

constexpr uintptr_t SYSTICK_BASE = 0xE000E010U;
constexpr uintptr_t SYSTICK_CTRL = SYSTICK_BASE + 0x00U;
constexpr uintptr_t SYSTICK_LOAD = SYSTICK_BASE + 0x04U;
constexpr uintptr_t SYSTICK_VAL = SYSTICK_BASE + 0x08U;

constexpr uint32_t SYSTICK_CTRL_ENABLE = 1U << 0;
constexpr uint32_t SYSTICK_CTRL_TICKINT = 1U << 1;
constexpr uint32_t SYSTICK_CTRL_CLKSOURCE = 1U << 2;  // core clock, not core clock / 8
constexpr uint32_t SYSTICK_LOAD_MAX = 0x00FFFFFFU;

constexpr uintptr_t NVIC_BASE = 0xE000E100U;
constexpr uintptr_t NVIC_ISER = NVIC_BASE + 0x000U;  // set-enable, one bit per IRQ
constexpr uintptr_t NVIC_ICER = NVIC_BASE + 0x080U;  // clear-enable
constexpr uintptr_t NVIC_ISPR = NVIC_BASE + 0x100U;  // set-pending
constexpr uintptr_t NVIC_IPR = NVIC_BASE + 0x300U;   // one priority byte per IRQ

constexpr uintptr_t SCB_BASE = 0xE000ED00U;
constexpr uintptr_t SCB_AIRCR = SCB_BASE + 0x0CU;
constexpr uintptr_t SCB_SHPR = SCB_BASE + 0x18U;  // priority bytes of exceptions 4..15

constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << 16;  // write key
constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFU << 16;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8U;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7U << SCB_AIRCR_PRIGROUP_Pos;
constexpr uint32_t SCB_SHPR_FIRST_EXCEPTION = 4U;  // SHPR byte 0 is exception 4
constexpr uint32_t IRQ_TO_EXCEPTION = 16U;         // exception number = IRQ number + 16

constexpr uint32_t NVIC_PRIORITY_SHIFT = 8U - NVIC_PRIO_BITS;  // priorities use the upper nibble

}  // namespace stm32f1
