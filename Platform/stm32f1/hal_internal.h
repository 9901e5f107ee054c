// What the platform layer's source files share: the bounded wait on a
// hardware flag, counted on the millisecond tick, and the bus clocks that the
// peripherals derive their timing from.
#pragma once

#include <stdint.h>

#include "hal.h"
#include "mmio.h"

namespace stm32f1 {

// A time-out counted on the millisecond tick: `timeout` ticks from `start`;
// HAL_MAX_DELAY never runs out.
struct Deadline {
  uint32_t start;
  uint32_t timeout;
  bool Passed() const { return timeout != HAL_MAX_DELAY && (HAL_GetTick() - start) >= timeout; }
};

// A time-out of `timeout` ticks from now.
inline Deadline After(uint32_t timeout) { return Deadline{HAL_GetTick(), timeout}; }

// Polls until `done` holds or the deadline has passed. The condition is
// tested once more after the time-out, so a flag that came while the caller
// was pre-empted still counts. Either context; inside an interrupt that
// blocks the tick it cannot time out.
template <typename Done>
HAL_StatusTypeDef WaitUntil(Done done, const Deadline& deadline) {
  for (;;) {
    if (done()) {
      return HAL_OK;
    }
    if (deadline.Passed()) {
      return done() ? HAL_OK : HAL_TIMEOUT;
    }
    WaitTurn();
  }
}

// Polls register `reg` until any of `bits` reads set (`set` true) or none
// does (`set` false), as WaitUntil. Either context.
HAL_StatusTypeDef WaitBits(uintptr_t reg, uint32_t bits, bool set, const Deadline& deadline);

// The APB1 and APB2 clocks in Hz, from SystemCoreClock and the dividers in
// RCC_CFGR. Either context.
uint32_t Pclk1Frequency();
uint32_t Pclk2Frequency();

}  // namespace stm32f1
