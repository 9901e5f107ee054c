// The exception vector table of the STM32F103xE: the initial stack pointer,
// the 15 system exception entries and the 60 device interrupt entries, in
// the order the core reads them. The same table serves the image (placed at
// the start of flash) and the firmware compiled for the PC (whose native
// core takes its handlers from it).
#pragma once

#include <stdint.h>

#include <array>

#include "hal.h"

using Handler = void (*)(void);

constexpr uint32_t SYSTEM_VECTOR_COUNT = 15U;  // reset .. SysTick
constexpr uint32_t DEVICE_VECTOR_COUNT = DEVICE_IRQ_COUNT;

struct VectorTable {
  uint32_t* initialStack;
  std::array<Handler, SYSTEM_VECTOR_COUNT> system;
  std::array<Handler, DEVICE_VECTOR_COUNT> device;
};
static_assert(sizeof(VectorTable) ==
              (1U + SYSTEM_VECTOR_COUNT + DEVICE_VECTOR_COUNT) * sizeof(Handler));

extern "C" {

extern uint32_t _estack[];  // top of the main stack
extern const VectorTable __Vectors;

void Reset_Handler(void);
// Every device interrupt without an entry point of its own ends here and
// stops for good (none of them is ever enabled).
void Default_Handler(void);

// Exception handlers and interrupt entry points of the firmware. They are
// plain (not weak) references: an image that lacks one of them does not link,
// rather than sending that exception to the default handler.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void EXTI0_IRQHandler(void);
void EXTI1_IRQHandler(void);
void EXTI2_IRQHandler(void);
void EXTI3_IRQHandler(void);
void EXTI4_IRQHandler(void);

}  // extern "C"
