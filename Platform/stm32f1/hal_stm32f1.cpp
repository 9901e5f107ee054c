// The platform layer on real silicon: the HAL operations of hal.h at register
// level for the STM32F103xE, with the millisecond tick, the NVIC, the clock
// tree, GPIO with external interrupts, polled SPI and polled USART
// transmission. Every wait on a hardware flag is bounded by a time-out
// counted on the millisecond tick.
#include <stdint.h>

#include "hal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- local definitions

namespace {

// Time-outs of the clock tree, in ticks.
constexpr uint32_t HSI_TIMEOUT = 2U;
constexpr uint32_t PLL_TIMEOUT = 2U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT = 5000U;

constexpr uint32_t TICKS_PER_SECOND = 1000U;
constexpr uint32_t PRIORITY_LEVELS = 1U << NVIC_PRIO_BITS;
constexpr uint32_t POWER_ON_CORE_CLOCK = 16000000U;

// Prescaler shifts indexed by the HPRE and PPREx codes of RCC_CFGR.
constexpr uint8_t AHB_SHIFT[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t APB_SHIFT[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint32_t PLL_MUL_MAX = 16U;  // PLLMUL codes 14 and 15 both multiply by 16
constexpr uint32_t PLL_MUL_OFFSET = 2U;
// APB2 divider codes are given in the PPRE1 position and move up to PPRE2.
constexpr uint32_t PPRE2_FROM_PPRE1_SHIFT = RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos;

constexpr uint32_t IRQS_PER_WORD = 32U;  // NVIC set/clear registers: one bit per IRQ
constexpr uint32_t PRIGROUP_MAX = 7U;    // all priority bits are sub-priority
constexpr uint32_t CRL_PINS = 0x00FFU;   // pins configured in CRL / CRH
constexpr uint32_t CRH_PINS = 0xFF00U;
constexpr uint32_t SPI_NSS_CR2_SHIFT = 16U;  // the HAL's NSS code carries SSOE up here

constexpr uint32_t RCC_CLOCKTYPE_ALL =
    RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
constexpr uint32_t RCC_OSCILLATORTYPE_SUPPORTED = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI;

// ---------------------------------------------------------------- local functions

// Polls until `done` holds or `timeout` ticks have passed since `start`;
// HAL_MAX_DELAY waits for ever. The condition is tested once more after the
// time-out, so a flag that came while the caller was pre-empted still counts.
// Either context; inside an interrupt that blocks the tick it cannot time out.
template <typename Done>
HAL_StatusTypeDef WaitUntil(Done done, uint32_t start, uint32_t timeout) {
  for (;;) {
    if (done()) {
      return HAL_OK;
    }
    if (timeout != HAL_MAX_DELAY && (HAL_GetTick() - start) >= timeout) {
      return done() ? HAL_OK : HAL_TIMEOUT;
    }
    WaitTurn();
  }
}

HAL_StatusTypeDef WaitBits(uintptr_t reg, uint32_t bits, bool set, uint32_t start,
                           uint32_t timeout) {
  return WaitUntil([reg, bits, set] { return ((Read(reg) & bits) != 0U) == set; }, start, timeout);
}

uint32_t SystemClockStatus() { return (Read(RCC_CFGR) & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos; }

// SYSCLK in Hz from the clock switch status and the PLL set-up.
uint32_t SystemClockFrequency() {
  const uint32_t cfgr = Read(RCC_CFGR);
  switch (SystemClockStatus()) {
    case RCC_CFGR_SW_HSE:
      return HSE_VALUE;
    case RCC_CFGR_SW_PLL: {
      uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + PLL_MUL_OFFSET;
      if (mul > PLL_MUL_MAX) {
        mul = PLL_MUL_MAX;
      }
      uint32_t input = HSI_VALUE / 2U;
      if ((cfgr & RCC_CFGR_PLLSRC) != 0U) {
        input = ((cfgr & RCC_CFGR_PLLXTPRE) != 0U) ? HSE_VALUE / 2U : HSE_VALUE;
      }
      return input * mul;
    }
    default:
      return HSI_VALUE;
  }
}

uint32_t Pclk1Frequency() {
  return SystemCoreClock >> APB_SHIFT[(Read(RCC_CFGR) & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t Pclk2Frequency() {
  return SystemCoreClock >> APB_SHIFT[(Read(RCC_CFGR) & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

// Writes the flash wait states and checks that they took.
bool SetFlashLatency(uint32_t latency) {
  Modify(FLASH_ACR, FLASH_ACR_LATENCY_Msk, latency);
  return (Read(FLASH_ACR) & FLASH_ACR_LATENCY_Msk) == latency;
}

// The HSE as asked: on, bypassed or off, then waits until it follows.
HAL_StatusTypeDef ConfigureHse(uint32_t state) {
  switch (state) {
    case RCC_HSE_ON:
      SetBits(RCC_CR, RCC_CR_HSEON);
      break;
    case RCC_HSE_BYPASS:
      SetBits(RCC_CR, RCC_CR_HSEBYP);
      SetBits(RCC_CR, RCC_CR_HSEON);
      break;
    case RCC_HSE_OFF:
      ClearBits(RCC_CR, RCC_CR_HSEON);
      ClearBits(RCC_CR, RCC_CR_HSEBYP);
      break;
    default:
      return HAL_ERROR;
  }
  return WaitBits(RCC_CR, RCC_CR_HSERDY, state != RCC_HSE_OFF, HAL_GetTick(), HSE_STARTUP_TIMEOUT);
}

HAL_StatusTypeDef ConfigureHsi(uint32_t state, uint32_t calibration) {
  if (state == RCC_HSI_ON) {
    SetBits(RCC_CR, RCC_CR_HSION);
    const HAL_StatusTypeDef status =
        WaitBits(RCC_CR, RCC_CR_HSIRDY, true, HAL_GetTick(), HSI_TIMEOUT);
    if (status == HAL_OK) {
      Modify(RCC_CR, RCC_CR_HSITRIM_Msk, (calibration << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
    }
    return status;
  }
  if (state == RCC_HSI_OFF) {
    ClearBits(RCC_CR, RCC_CR_HSION);
    return WaitBits(RCC_CR, RCC_CR_HSIRDY, false, HAL_GetTick(), HSI_TIMEOUT);
  }
  return HAL_ERROR;
}

// The PLL with the given settings, while it does not clock the system.
HAL_StatusTypeDef ConfigurePll(const RCC_OscInitTypeDef& osc) {
  const RCC_PLLInitTypeDef& pll = osc.PLL;
  ClearBits(RCC_CR, RCC_CR_PLLON);
  HAL_StatusTypeDef status = WaitBits(RCC_CR, RCC_CR_PLLRDY, false, HAL_GetTick(), PLL_TIMEOUT);
  if (status != HAL_OK || pll.PLLState == RCC_PLL_OFF) {
    return status;
  }
  const uint32_t prediv = (pll.PLLSource == RCC_PLLSOURCE_HSE) ? osc.HSEPredivValue : 0U;
  Modify(RCC_CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk,
         pll.PLLSource | prediv | pll.PLLMUL);
  SetBits(RCC_CR, RCC_CR_PLLON);
  return WaitBits(RCC_CR, RCC_CR_PLLRDY, true, HAL_GetTick(), PLL_TIMEOUT);
}

bool PllSettingsValid(const RCC_OscInitTypeDef& osc) {
  const RCC_PLLInitTypeDef& pll = osc.PLL;
  if (pll.PLLState != RCC_PLL_NONE && pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) {
    return false;
  }
  if (pll.PLLState != RCC_PLL_ON) {
    return true;
  }
  return (pll.PLLSource == RCC_PLLSOURCE_HSE || pll.PLLSource == RCC_PLLSOURCE_HSI_DIV2) &&
         (pll.PLLMUL & ~RCC_CFGR_PLLMUL_Msk) == 0U &&
         (osc.HSEPredivValue == RCC_HSE_PREDIV_DIV1 || osc.HSEPredivValue == RCC_HSE_PREDIV_DIV2);
}

// Writes a priority (already encoded for the grouping) into the priority
// byte of a device interrupt or of a system exception with a settable one.
void SetRawPriority(IRQn_Type irq, uint32_t priority) {
  const uint8_t value = static_cast<uint8_t>((priority << NVIC_PRIORITY_SHIFT) & 0xFFU);
  const int32_t n = static_cast<int32_t>(irq);
  if (n >= 0) {
    if (static_cast<uint32_t>(n) < DEVICE_IRQ_COUNT) {
      Write8(NVIC_IPR + static_cast<uint32_t>(n), value);
    }
    return;
  }
  const int32_t exception = n + static_cast<int32_t>(IRQ_TO_EXCEPTION);
  if (exception >= static_cast<int32_t>(SCB_SHPR_FIRST_EXCEPTION)) {
    Write8(SCB_SHPR + static_cast<uint32_t>(exception) - SCB_SHPR_FIRST_EXCEPTION, value);
  }
}

// Splits the priority bits between pre-emption and sub-priority as the
// grouping says and packs the two values.
uint32_t EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
  const uint32_t preemptBits =
      (PRIGROUP_MAX - group) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : PRIGROUP_MAX - group;
  const uint32_t subBits =
      (group + NVIC_PRIO_BITS) < PRIGROUP_MAX ? 0U : group + NVIC_PRIO_BITS - PRIGROUP_MAX;
  return ((preempt & ((1U << preemptBits) - 1U)) << subBits) | (sub & ((1U << subBits) - 1U));
}

bool DeviceIrq(IRQn_Type irq) {
  return static_cast<int32_t>(irq) >= 0 && static_cast<uint32_t>(irq) < DEVICE_IRQ_COUNT;
}

// Byte offset of the IRQ's word in the NVIC's set/clear registers, and its bit.
uint32_t IrqWord(IRQn_Type irq) {
  return (static_cast<uint32_t>(irq) / IRQS_PER_WORD) * sizeof(uint32_t);
}
uint32_t IrqBit(IRQn_Type irq) { return 1U << (static_cast<uint32_t>(irq) % IRQS_PER_WORD); }

// Index of a GPIO port (A = 0 .. G = 6), or GPIO_PORT_COUNT for a pointer
// that is no port.
uint32_t PortIndex(const GPIO_TypeDef* port) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(port);
  if (address < GPIOA_BASE || (address - GPIOA_BASE) % GPIO_PORT_STRIDE != 0U) {
    return GPIO_PORT_COUNT;
  }
  const uintptr_t index = (address - GPIOA_BASE) / GPIO_PORT_STRIDE;
  return index < GPIO_PORT_COUNT ? static_cast<uint32_t>(index) : GPIO_PORT_COUNT;
}

// The 4-bit CNF/MODE field of a pin for the HAL's mode, pull and speed.
uint32_t PinConfiguration(const GPIO_InitTypeDef& init) {
  const bool openDrain = (init.Mode & GPIO_MODE_OPEN_DRAIN) != 0U;
  const uint32_t speed = init.Speed & GPIO_CR_MODE_Msk;
  if ((init.Mode & GPIO_MODE_EXTI) == 0U) {
    switch (init.Mode & GPIO_MODE_BASIC_Msk) {
      case GPIO_MODE_OUTPUT_PP:
        return speed | (openDrain ? GPIO_CR_CNF_GP_OD : GPIO_CR_CNF_GP_PP);
      case GPIO_MODE_AF_PP:
        return speed | (openDrain ? GPIO_CR_CNF_AF_OD : GPIO_CR_CNF_AF_PP);
      case GPIO_MODE_ANALOG:
        return GPIO_CR_MODE_INPUT | GPIO_CR_CNF_ANALOG;
      default:
        break;
    }
  }
  // Inputs, with or without an EXTI line.
  if (init.Pull == GPIO_NOPULL) {
    return GPIO_CR_MODE_INPUT | GPIO_CR_CNF_FLOATING;
  }
  return GPIO_CR_MODE_INPUT | GPIO_CR_CNF_PULL;
}

// Routes EXTI line `line` to port `portIndex` and sets its triggers and masks.
void ConfigureExtiLine(uint32_t line, uint32_t portIndex, uint32_t mode) {
  const uint32_t bit = 1U << line;
  const uintptr_t exticr = AFIO_EXTICR1 + (line / AFIO_EXTICR_LINES_PER_REG) * 4U;
  const uint32_t shift = (line % AFIO_EXTICR_LINES_PER_REG) * AFIO_EXTICR_FIELD_BITS;
  Modify(exticr, AFIO_EXTICR_FIELD_Msk << shift, portIndex << shift);
  const auto choose = [bit](uintptr_t reg, bool on) {
    on ? SetBits(reg, bit) : ClearBits(reg, bit);
  };
  choose(EXTI_RTSR, (mode & GPIO_MODE_EXTI_RISING) != 0U);
  choose(EXTI_FTSR, (mode & GPIO_MODE_EXTI_FALLING) != 0U);
  choose(EXTI_EMR, (mode & GPIO_MODE_EXTI_EVT) != 0U);
  choose(EXTI_IMR, (mode & GPIO_MODE_EXTI_IT) != 0U);
}

// One polled full-duplex exchange of `size` bytes; without `receive` the
// received bytes are dropped. The time-out covers the whole exchange.
HAL_StatusTypeDef SpiExchange(SPI_HandleTypeDef* hspi, const uint8_t* tx, uint8_t* rx, bool receive,
                              uint16_t size, uint32_t timeout) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  // Interrupts run to completion, so a transfer seen idle here cannot be
  // resumed under us: the test-and-set needs no masking.
  if (hspi->State != HAL_SPI_STATE_READY) {
    return HAL_BUSY;
  }
  if (tx == nullptr || (receive && rx == nullptr) || size == 0U) {
    return HAL_ERROR;
  }
  hspi->State = receive ? HAL_SPI_STATE_BUSY_TX_RX : HAL_SPI_STATE_BUSY_TX;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  const uint32_t start = HAL_GetTick();
  const uintptr_t cr1 = At(hspi->Instance, SPI_CR1);
  const uintptr_t sr = At(hspi->Instance, SPI_SR);
  const uintptr_t dr = At(hspi->Instance, SPI_DR);
  if ((Read(cr1) & SPI_CR1_SPE) == 0U) {
    SetBits(cr1, SPI_CR1_SPE);
  }
  // A byte left over by an aborted exchange would shift every answer by one.
  if ((Read(sr) & SPI_SR_RXNE) != 0U) {
    (void)Read(dr);
    (void)Read(sr);
  }
  HAL_StatusTypeDef status = HAL_OK;
  for (uint32_t i = 0U; i < size && status == HAL_OK; ++i) {
    status = WaitBits(sr, SPI_SR_TXE, true, start, timeout);
    if (status != HAL_OK) {
      break;
    }
    Write(dr, tx[i]);
    status = WaitBits(sr, SPI_SR_RXNE, true, start, timeout);
    if (status != HAL_OK) {
      break;
    }
    const uint8_t in = static_cast<uint8_t>(Read(dr));
    if (receive) {
      rx[i] = in;
    }
  }
  if (status == HAL_OK) {
    status = WaitBits(sr, SPI_SR_BSY, false, start, timeout);
  }
  if (status != HAL_OK) {
    hspi->ErrorCode = hspi->ErrorCode | HAL_SPI_ERROR_FLAG;
  }
  hspi->State = HAL_SPI_STATE_READY;
  return status;
}

}  // namespace

// ---------------------------------------------------------------- exported data

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = PRIORITY_LEVELS;  // invalid until the tick is started
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
// The core clock as the tick set-up assumes it; the clock configuration sets
// the real value.
uint32_t SystemCoreClock = POWER_ON_CORE_CLOCK;

// ---------------------------------------------------------------- tick and core

// Main loop, once, first of all.
HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
  SetBits(FLASH_ACR, FLASH_ACR_PRFTBE);
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

// Starts the SysTick for one interrupt per tick period at the current core
// clock, with the given priority. Main loop.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (uwTickFreq == 0U || TickPriority >= PRIORITY_LEVELS) {
    return HAL_ERROR;
  }
  const uint32_t reload = SystemCoreClock / (TICKS_PER_SECOND / uwTickFreq);
  if (reload == 0U || reload - 1U > SYSTICK_LOAD_MAX) {
    return HAL_ERROR;
  }
  Write(SYSTICK_LOAD, reload - 1U);
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  Write(SYSTICK_VAL, 0U);
  Write(SYSTICK_CTRL, SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

// Tick interrupt only: the single writer of the tick counter.
void HAL_IncTick(void) { uwTick = uwTick + static_cast<uint32_t>(uwTickFreq); }

// Either context.
uint32_t HAL_GetTick(void) {
  TickRead();
  return uwTick;
}

// ---------------------------------------------------------------- NVIC

// Main loop, at start-up.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  const uint32_t aircr = Read(SCB_AIRCR) & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  Write(SCB_AIRCR, aircr | SCB_AIRCR_VECTKEY |
                       ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk));
}

// Either context.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t group = (Read(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  SetRawPriority(IRQn, EncodePriority(group, PreemptPriority, SubPriority));
}

// Either context.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (DeviceIrq(IRQn)) {
    Write(NVIC_ISER + IrqWord(IRQn), IrqBit(IRQn));
  }
}

// Either context; the interrupt cannot be taken any more on return.
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (DeviceIrq(IRQn)) {
    Write(NVIC_ICER + IrqWord(IRQn), IrqBit(IRQn));
    SyncBarrier();
  }
}

// Either context.
uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn) {
  return (DeviceIrq(IRQn) && (Read(NVIC_ISER + IrqWord(IRQn)) & IrqBit(IRQn)) != 0U) ? 1U : 0U;
}

// Either context.
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
  return (DeviceIrq(IRQn) && (Read(NVIC_ISPR + IrqWord(IRQn)) & IrqBit(IRQn)) != 0U) ? 1U : 0U;
}

// ---------------------------------------------------------------- RCC and AFIO

// Main loop, at start-up. Oscillators that clock the system are left alone
// (turning one of them off is refused); the LSE and LSI are not supported.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
  if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_SUPPORTED) != 0U || !PllSettingsValid(osc)) {
    return HAL_ERROR;
  }
  const uint32_t source = SystemClockStatus();
  const bool pllIsSystem = source == RCC_CFGR_SW_PLL;
  const bool pllFromHse = (Read(RCC_CFGR) & RCC_CFGR_PLLSRC) != 0U;

  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    if (source == RCC_CFGR_SW_HSE || (pllIsSystem && pllFromHse)) {
      if (osc.HSEState == RCC_HSE_OFF) {
        return HAL_ERROR;
      }
    } else {
      const HAL_StatusTypeDef status = ConfigureHse(osc.HSEState);
      if (status != HAL_OK) {
        return status;
      }
    }
  }

  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    if (source == RCC_CFGR_SW_HSI || (pllIsSystem && !pllFromHse)) {
      if (osc.HSIState != RCC_HSI_ON) {
        return HAL_ERROR;
      }
      Modify(RCC_CR, RCC_CR_HSITRIM_Msk,
             (osc.HSICalibrationValue << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
    } else {
      const HAL_StatusTypeDef status = ConfigureHsi(osc.HSIState, osc.HSICalibrationValue);
      if (status != HAL_OK) {
        return status;
      }
    }
  }

  if (osc.PLL.PLLState == RCC_PLL_NONE) {
    return HAL_OK;
  }
  if (pllIsSystem) {
    // The running system clock cannot be reconfigured: accept only the
    // settings it already has.
    const uint32_t cfgr = Read(RCC_CFGR);
    const bool same = osc.PLL.PLLState == RCC_PLL_ON &&
                      (cfgr & RCC_CFGR_PLLSRC) == osc.PLL.PLLSource &&
                      (cfgr & RCC_CFGR_PLLMUL_Msk) == osc.PLL.PLLMUL;
    return same ? HAL_OK : HAL_ERROR;
  }
  return ConfigurePll(osc);
}

// Main loop, at start-up. Raises the flash wait states before a faster clock
// takes over and lowers them only after a slower one has; updates
// SystemCoreClock and restarts the tick for the new clock.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
  if ((clk.ClockType & ~RCC_CLOCKTYPE_ALL) != 0U || clk.SYSCLKSource > RCC_SYSCLKSOURCE_PLLCLK ||
      (clk.AHBCLKDivider & ~RCC_CFGR_HPRE_Msk) != 0U ||
      (clk.APB1CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0U ||
      (clk.APB2CLKDivider & ~RCC_CFGR_PPRE1_Msk) != 0U) {  // both APB codes in PPRE1 position
    return HAL_ERROR;
  }

  const uint32_t current = Read(FLASH_ACR) & FLASH_ACR_LATENCY_Msk;
  if (FLatency > current && !SetFlashLatency(FLatency)) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    // The slowest APB clocks while the AHB clock changes.
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
      Modify(RCC_CFGR, RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE_DIV16 << RCC_CFGR_PPRE1_Pos);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
      Modify(RCC_CFGR, RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE_DIV16 << RCC_CFGR_PPRE2_Pos);
    }
    Modify(RCC_CFGR, RCC_CFGR_HPRE_Msk, clk.AHBCLKDivider);
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    static constexpr uint32_t READY[] = {RCC_CR_HSIRDY, RCC_CR_HSERDY, RCC_CR_PLLRDY};
    if ((Read(RCC_CR) & READY[clk.SYSCLKSource]) == 0U) {
      return HAL_ERROR;
    }
    Modify(RCC_CFGR, RCC_CFGR_SW_Msk, clk.SYSCLKSource << RCC_CFGR_SW_Pos);
    const uint32_t wanted = clk.SYSCLKSource;
    const HAL_StatusTypeDef status = WaitUntil([wanted] { return SystemClockStatus() == wanted; },
                                               HAL_GetTick(), CLOCKSWITCH_TIMEOUT);
    if (status != HAL_OK) {
      return status;
    }
  }

  if (FLatency < current && !SetFlashLatency(FLatency)) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    Modify(RCC_CFGR, RCC_CFGR_PPRE1_Msk, clk.APB1CLKDivider);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    Modify(RCC_CFGR, RCC_CFGR_PPRE2_Msk, clk.APB2CLKDivider << PPRE2_FROM_PPRE1_SHIFT);
  }

  SystemCoreClock = SystemClockFrequency() >>
                    AHB_SHIFT[(Read(RCC_CFGR) & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
  return HAL_InitTick(uwTickPrio);
}

// Main loop. Reads the register back so the clock runs before the caller
// touches the peripheral.
void HAL_RCC_APB2ClockEnable(uint32_t enableBits) {
  SetBits(RCC_APB2ENR, enableBits);
  (void)Read(RCC_APB2ENR);
}

void HAL_RCC_APB1ClockEnable(uint32_t enableBits) {
  SetBits(RCC_APB1ENR, enableBits);
  (void)Read(RCC_APB1ENR);
}

// Main loop, at start-up. The SWJ_CFG bits read back undefined, so they are
// masked out of the value read before the new pattern goes in.
void HAL_AFIO_SetSwjConfig(uint32_t swjCfg) {
  Modify(AFIO_MAPR, AFIO_MAPR_SWJ_CFG_Msk, swjCfg & AFIO_MAPR_SWJ_CFG_Msk);
}

// ---------------------------------------------------------------- GPIO

// Main loop. Pull levels go out in one write to the set/reset register before
// the pins switch to their new configuration; each control register is
// written once.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  const uint32_t portIndex = PortIndex(GPIOx);
  if (GPIO_Init == nullptr || portIndex == GPIO_PORT_COUNT) {
    return;
  }
  const GPIO_InitTypeDef& init = *GPIO_Init;
  const uint32_t pins = init.Pin & GPIO_PIN_All;
  const uint32_t config = PinConfiguration(init);
  const bool pulled = config == (GPIO_CR_MODE_INPUT | GPIO_CR_CNF_PULL);

  uint32_t cr[2] = {Read(At(GPIOx, GPIO_CRL)), Read(At(GPIOx, GPIO_CRH))};
  for (uint32_t pin = 0U; pin < GPIO_PINS_PER_PORT; ++pin) {
    if ((pins & (1U << pin)) == 0U) {
      continue;
    }
    const uint32_t shift = (pin % GPIO_PINS_PER_CR) * GPIO_CR_FIELD_BITS;
    uint32_t& reg = cr[pin / GPIO_PINS_PER_CR];
    reg = (reg & ~(GPIO_CR_FIELD_Msk << shift)) | (config << shift);
  }
  if (pulled) {
    Write(At(GPIOx, GPIO_BSRR), init.Pull == GPIO_PULLUP ? pins : pins << GPIO_BSRR_RESET_Pos);
  }
  if ((pins & CRL_PINS) != 0U) {
    Write(At(GPIOx, GPIO_CRL), cr[0]);
  }
  if ((pins & CRH_PINS) != 0U) {
    Write(At(GPIOx, GPIO_CRH), cr[1]);
  }

  if ((init.Mode & GPIO_MODE_EXTI) != 0U) {
    HAL_RCC_APB2ClockEnable(RCC_APB2ENR_AFIOEN);
    for (uint32_t line = 0U; line < GPIO_PINS_PER_PORT; ++line) {
      if ((pins & (1U << line)) != 0U) {
        ConfigureExtiLine(line, portIndex, init.Mode);
      }
    }
  }
}

// Either context: one write to the set/reset register.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  const uint32_t pins = GPIO_Pin;
  Write(At(GPIOx, GPIO_BSRR), PinState != GPIO_PIN_RESET ? pins : pins << GPIO_BSRR_RESET_Pos);
}

// Either context.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (Read(At(GPIOx, GPIO_IDR)) & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// Interrupt context (EXTI entry points). The pending bit is cleared before
// the hook runs, so an edge during the hook is latched anew; writing 1 only
// to this line's bit leaves the other lines pending.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if ((Read(EXTI_PR) & GPIO_Pin) != 0U) {
    Write(EXTI_PR, GPIO_Pin);
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

// ---------------------------------------------------------------- SPI

// Main loop, at start-up. Master transfers are polled, full duplex, 8-bit;
// other data sizes and the one-line or receive-only directions are refused.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  const SPI_InitTypeDef& init = hspi->Init;
  if (init.DataSize != SPI_DATASIZE_8BIT || init.Direction != SPI_DIRECTION_2LINES ||
      init.CRCCalculation != SPI_CRCCALCULATION_DISABLE) {
    return HAL_ERROR;
  }
  if (hspi->State == HAL_SPI_STATE_RESET) {
    HAL_SPI_MspInit(hspi);
  }
  hspi->State = HAL_SPI_STATE_BUSY;
  const uintptr_t cr1 = At(hspi->Instance, SPI_CR1);
  ClearBits(cr1, SPI_CR1_SPE);
  Write(cr1, (init.Mode & (SPI_CR1_MSTR | SPI_CR1_SSI)) | (init.NSS & SPI_CR1_SSM) |
                 (init.CLKPolarity & SPI_CR1_CPOL) | (init.CLKPhase & SPI_CR1_CPHA) |
                 (init.BaudRatePrescaler & SPI_CR1_BR_Msk) | (init.FirstBit & SPI_CR1_LSBFIRST));
  Write(At(hspi->Instance, SPI_CR2), (init.NSS >> SPI_NSS_CR2_SHIFT) & SPI_CR2_SSOE);
  ClearBits(At(hspi->Instance, SPI_I2SCFGR), SPI_I2SCFGR_I2SMOD);
  SetBits(cr1, SPI_CR1_SPE);
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

// Either context. Bytes received meanwhile are dropped.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData, uint16_t Size,
                                   uint32_t Timeout) {
  return SpiExchange(hspi, pData, nullptr, false, Size, Timeout);
}

// Either context. Byte i received lands at pRxData[i].
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                          uint8_t* pRxData, uint16_t Size, uint32_t Timeout) {
  return SpiExchange(hspi, pTxData, pRxData, true, Size, Timeout);
}

// ---------------------------------------------------------------- UART

// Main loop, at start-up. 8 data bits; the baud rate divider comes from the
// instance's bus clock (PCLK2 for USART1, PCLK1 for the others).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  const UART_InitTypeDef& init = huart->Init;
  if (init.BaudRate == 0U || init.WordLength != UART_WORDLENGTH_8B) {
    return HAL_ERROR;
  }
  const uint32_t pclk = (huart->Instance == USART1) ? Pclk2Frequency() : Pclk1Frequency();
  const uint32_t brr = (pclk + init.BaudRate / 2U) / init.BaudRate;  // USARTDIV in 1/16ths
  if (brr < USART_BRR_MIN || brr > USART_BRR_MAX) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  const uintptr_t cr1 = At(huart->Instance, USART_CR1);
  ClearBits(cr1, USART_CR1_UE);
  Modify(At(huart->Instance, USART_CR2), USART_CR2_STOP_Msk | USART_CR2_LINEN | USART_CR2_CLKEN,
         init.StopBits & USART_CR2_STOP_Msk);
  Modify(
      cr1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
      (init.Parity & (USART_CR1_PCE | USART_CR1_PS)) | (init.Mode & (USART_CR1_TE | USART_CR1_RE)));
  Modify(At(huart->Instance, USART_CR3),
         USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
         init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE));
  Write(At(huart->Instance, USART_BRR), brr);
  SetBits(cr1, USART_CR1_UE);
  huart->ErrorCode = 0U;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Either context. Returns once the last byte has left the shift register;
// HAL_BUSY at once while another transmission is under way (a nested call
// from an interrupt).
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->ErrorCode = 0U;
  const uint32_t start = HAL_GetTick();
  const uintptr_t sr = At(huart->Instance, USART_SR);
  HAL_StatusTypeDef status = HAL_OK;
  for (uint32_t i = 0U; i < Size && status == HAL_OK; ++i) {
    status = WaitBits(sr, USART_SR_TXE, true, start, Timeout);
    if (status == HAL_OK) {
      Write(At(huart->Instance, USART_DR), pData[i]);
    }
  }
  if (status == HAL_OK) {
    status = WaitBits(sr, USART_SR_TC, true, start, Timeout);
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

// ---------------------------------------------------------------- default hooks

// The firmware supplies its own versions of these; the defaults do nothing.
__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) { (void)hspi; }
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }
__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { (void)GPIO_Pin; }

}  // extern "C"
