// The platform layer on real silicon, NVIC and tick: HAL initialisation,
// the SysTick millisecond tick, interrupt priorities and enables in the
// NVIC, and the bounded wait on a hardware flag that the other peripherals
// use.
#include <stdint.h>

#include "hal.h"
#include "hal_internal.h"
#include "mmio.h"
#include "stm32f103_regs.h"

using namespace stm32f1;

// ---------------------------------------------------------------- local definitions

namespace {

constexpr uint32_t TICKS_PER_SECOND = 1000U;
constexpr uint32_t PRIORITY_LEVELS = 1U << NVIC_PRIO_BITS;
constexpr uint32_t IRQS_PER_WORD = 32U;  // NVIC set/clear registers: one bit per IRQ
constexpr uint32_t PRIGROUP_MAX = 7U;    // all priority bits are sub-priority

// ---------------------------------------------------------------- local functions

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

}  // namespace

// ---------------------------------------------------------------- shared functions

HAL_StatusTypeDef stm32f1::WaitBits(uintptr_t reg, uint32_t bits, bool set,
                                    const Deadline& deadline) {
  return WaitUntil([reg, bits, set] { return ((Read(reg) & bits) != 0U) == set; }, deadline);
}

// ---------------------------------------------------------------- exported data

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = PRIORITY_LEVELS;  // invalid until the tick is started
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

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

// ---------------------------------------------------------------- default hooks

// The firmware supplies its own version; the default does nothing.
__attribute__((weak)) void HAL_MspInit(void) {}

}  // extern "C"
