// The platform layer on real silicon, RCC and flash: the oscillators, the
// PLL, the clock switch with the flash wait states, the bus clocks and the
// peripheral clock enables. Every wait on a ready flag is bounded by a
// time-out counted on the millisecond tick.
#include <stdint.h>

#include "hal.h"
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- local definitions

namespace {

// Time-outs of the clock tree, in ticks.
constexpr uint32_t HSI_TIMEOUT = 2U;
constexpr uint32_t PLL_TIMEOUT = 2U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT = 5000U;

constexpr uint32_t POWER_ON_CORE_CLOCK = 16000000U;

// Prescaler shifts indexed by the HPRE and PPREx codes of RCC_CFGR.
constexpr uint8_t AHB_SHIFT[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t APB_SHIFT[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint32_t PLL_MUL_MAX = 16U;  // PLLMUL codes 14 and 15 both multiply by 16
constexpr uint32_t PLL_MUL_OFFSET = 2U;
// APB2 divider codes are given in the PPRE1 position and move up to PPRE2.
constexpr uint32_t PPRE2_FROM_PPRE1_SHIFT = RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos;

constexpr uint32_t RCC_CLOCKTYPE_ALL =
    RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
constexpr uint32_t RCC_OSCILLATORTYPE_SUPPORTED = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI;

// ---------------------------------------------------------------- local functions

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
  return WaitBits(RCC_CR, RCC_CR_HSERDY, state != RCC_HSE_OFF, After(HSE_STARTUP_TIMEOUT));
}

HAL_StatusTypeDef ConfigureHsi(uint32_t state, uint32_t calibration) {
  if (state == RCC_HSI_ON) {
    SetBits(RCC_CR, RCC_CR_HSION);
    const HAL_StatusTypeDef status = WaitBits(RCC_CR, RCC_CR_HSIRDY, true, After(HSI_TIMEOUT));
    if (status == HAL_OK) {
      Modify(RCC_CR, RCC_CR_HSITRIM_Msk, (calibration << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
    }
    return status;
  }
  if (state == RCC_HSI_OFF) {
    ClearBits(RCC_CR, RCC_CR_HSION);
    return WaitBits(RCC_CR, RCC_CR_HSIRDY, false, After(HSI_TIMEOUT));
  }
  return HAL_ERROR;
}

// The PLL with the given settings, while it does not clock the system.
HAL_StatusTypeDef ConfigurePll(const RCC_OscInitTypeDef& osc) {
  const RCC_PLLInitTypeDef& pll = osc.PLL;
  ClearBits(RCC_CR, RCC_CR_PLLON);
  HAL_StatusTypeDef status = WaitBits(RCC_CR, RCC_CR_PLLRDY, false, After(PLL_TIMEOUT));
  if (status != HAL_OK || pll.PLLState == RCC_PLL_OFF) {
    return status;
  }
  const uint32_t prediv = (pll.PLLSource == RCC_PLLSOURCE_HSE) ? osc.HSEPredivValue : 0U;
  Modify(RCC_CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL_Msk,
         pll.PLLSource | prediv | pll.PLLMUL);
  SetBits(RCC_CR, RCC_CR_PLLON);
  return WaitBits(RCC_CR, RCC_CR_PLLRDY, true, After(PLL_TIMEOUT));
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

}  // namespace

// ---------------------------------------------------------------- shared functions

uint32_t stm32f1::Pclk1Frequency() {
  return SystemCoreClock >> APB_SHIFT[(Read(RCC_CFGR) & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t stm32f1::Pclk2Frequency() {
  return SystemCoreClock >> APB_SHIFT[(Read(RCC_CFGR) & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

// ---------------------------------------------------------------- exported data

extern "C" {

// The core clock as the tick set-up assumes it; the clock configuration sets
// the real value.
uint32_t SystemCoreClock = POWER_ON_CORE_CLOCK;

// ---------------------------------------------------------------- RCC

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
    const HAL_StatusTypeDef status =
        WaitUntil([wanted] { return SystemClockStatus() == wanted; }, After(CLOCKSWITCH_TIMEOUT));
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
}  // extern "C"
