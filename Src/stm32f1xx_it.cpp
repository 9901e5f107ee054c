// Processor exception handlers and the interrupt entry points this firmware
// serves: the 1 ms tick and the EXTI lines 0 to 4 of the transceiver's DIO
// lines. Every other device interrupt stays on the start-up code's default
// handler.
#include "main.h"

// ---------------------------------------------------------------- local functions

namespace {

// A fault or an unexpected exception: stop here for good. The no-operation in
// the loop keeps the core observable to a debugger (and lets the virtual MCU
// see the halt).
[[noreturn]] void StopForever(void) {
  while (1) {
    __NOP();
  }
}

}  // namespace

// ---------------------------------------------------------------- exception handlers

extern "C" {

// Non-maskable interrupt: stop.
void NMI_Handler(void) { StopForever(); }

// Hard fault: stop.
void HardFault_Handler(void) { StopForever(); }

// Memory management fault: stop.
void MemManage_Handler(void) { StopForever(); }

// Bus fault: stop.
void BusFault_Handler(void) { StopForever(); }

// Usage fault: stop.
void UsageFault_Handler(void) { StopForever(); }

// Supervisor call: nothing uses it; returns at once.
void SVC_Handler(void) {}

// Debug monitor: returns at once.
void DebugMon_Handler(void) {}

// Pendable service request: nothing uses it; returns at once.
void PendSV_Handler(void) {}

// 1 ms tick, interrupt priority 15 (the lowest): advances the HAL tick.
void SysTick_Handler(void) { HAL_IncTick(); }

// ---------------------------------------------------------------- device interrupts

// EXTI lines 0 to 4 (transceiver DIO0 to DIO4), interrupt context: the HAL
// clears the line's pending bit and calls HAL_GPIO_EXTI_Callback, which routes
// the event to the radio driver.
void EXTI0_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(DIO0_Pin); }
void EXTI1_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(DIO1_Pin); }
void EXTI2_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(DIO2_Pin); }
void EXTI3_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(DIO3_Pin); }
void EXTI4_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(DIO4_Pin); }

}  // extern "C"
