// The exception vector table. On the MCU the linker script places it first
// in flash, where the core reads the initial stack pointer and the reset
// vector at reset.
#include "vectors.h"

namespace {

// Device interrupts: every one goes to the default handler except EXTI lines
// 0 to 4, the transceiver's DIO0..DIO4.
constexpr std::array<Handler, DEVICE_VECTOR_COUNT> DeviceVectors() {
  std::array<Handler, DEVICE_VECTOR_COUNT> table{};
  for (Handler& entry : table) {
    entry = Default_Handler;
  }
  table[EXTI0_IRQn] = EXTI0_IRQHandler;
  table[EXTI1_IRQn] = EXTI1_IRQHandler;
  table[EXTI2_IRQn] = EXTI2_IRQHandler;
  table[EXTI3_IRQn] = EXTI3_IRQHandler;
  table[EXTI4_IRQn] = EXTI4_IRQHandler;
  return table;
}

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable __Vectors = {
    _estack,
    {
        Reset_Handler,       // 1  reset
        NMI_Handler,         // 2  non-maskable interrupt
        HardFault_Handler,   // 3  hard fault
        MemManage_Handler,   // 4  memory management fault
        BusFault_Handler,    // 5  bus fault
        UsageFault_Handler,  // 6  usage fault
        nullptr,             // 7  reserved
        nullptr,             // 8  reserved
        nullptr,             // 9  reserved
        nullptr,             // 10 reserved
        SVC_Handler,         // 11 supervisor call
        DebugMon_Handler,    // 12 debug monitor
        nullptr,             // 13 reserved
        PendSV_Handler,      // 14 pendable service request
        SysTick_Handler,     // 15 system tick
    },
    DeviceVectors(),
};
