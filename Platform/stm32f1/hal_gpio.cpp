// The platform layer on real silicon, GPIO and EXTI: pin configuration,
// levels, the routing of external interrupt lines through AFIO and their
// triggers, and the serial-wire/JTAG pin configuration.
#include <stdint.h>

#include "hal.h"
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- local definitions

namespace {

constexpr uint32_t CRL_PINS = 0x00FFU;  // pins configured in CRL / CRH
constexpr uint32_t CRH_PINS = 0xFF00U;

// ---------------------------------------------------------------- local functions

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
  const uintptr_t exticr = AFIO_EXTICR1 + (line / AFIO_EXTICR_LINES_PER_REG) * sizeof(uint32_t);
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

}  // namespace

// ---------------------------------------------------------------- exported functions

extern "C" {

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

// ---------------------------------------------------------------- default hooks

// The firmware supplies its own version; the default does nothing.
__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { (void)GPIO_Pin; }

}  // extern "C"
