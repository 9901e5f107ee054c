// Device start-up of the STM32F103xE: the vector table at the start of flash
// and the reset handler, which prepares the C and C++ run-time (initialised
// data copied from flash, the rest of the static data zeroed, the console
// streams set up, the static constructors run) and enters main.
#include <stdint.h>

#include <array>

#include "hal.h"

// ---------------------------------------------------------------- local definitions

using Handler = void (*)(void);

extern "C" {

// Placed by the linker script.
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern uint32_t _estack[];  // top of the 1024-byte main stack
extern Handler __preinit_array_start[];
extern Handler __preinit_array_end[];
extern Handler __init_array_start[];
extern Handler __init_array_end[];

void Reset_Handler(void);
void Default_Handler(void);
void SystemInit(void);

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

// Sets up the C library's standard streams without allocating (console.cpp).
void tavrel_console_streams_init(void);

}  // extern "C"

// The firmware's main, called by symbol name: C++ does not let a program name
// its own main function.
int FirmwareMain(void) __asm__("main");

namespace {

constexpr uint32_t SYSTEM_VECTOR_COUNT = 15U;  // reset .. SysTick
constexpr uint32_t DEVICE_VECTOR_COUNT = DEVICE_IRQ_COUNT;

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

struct VectorTable {
  uint32_t* initialStack;
  std::array<Handler, SYSTEM_VECTOR_COUNT> system;
  std::array<Handler, DEVICE_VECTOR_COUNT> device;
};
static_assert(sizeof(VectorTable) == (1U + SYSTEM_VECTOR_COUNT + DEVICE_VECTOR_COUNT) * 4U);

}  // namespace

// ---------------------------------------------------------------- vector table

// The processor reads the initial stack pointer and the reset vector from
// here at reset; the linker script places it first in flash.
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

// ---------------------------------------------------------------- exported functions

extern "C" {

// Reset: the core runs from the 8 MHz internal oscillator on the stack the
// vector table gave it. Never returns.
__attribute__((noreturn)) void Reset_Handler(void) {
  for (uint32_t *from = _sidata, *to = _sdata; to < _edata;) {
    *to++ = *from++;
  }
  for (uint32_t* to = _sbss; to < _ebss;) {
    *to++ = 0U;
  }
  SystemInit();
  tavrel_console_streams_init();
  for (Handler* init = __preinit_array_start; init < __preinit_array_end; ++init) {
    (*init)();
  }
  for (Handler* init = __init_array_start; init < __init_array_end; ++init) {
    (*init)();
  }
  (void)FirmwareMain();
  for (;;) {
  }
}

// Every device interrupt without an entry point of its own: stops here for
// good (none of them is ever enabled).
void Default_Handler(void) {
  for (;;) {
  }
}

// Nothing to do before main: the clocks are left on the internal oscillator
// for the firmware to configure, and the vector table stays at the start of
// flash.
void SystemInit(void) {}

}  // extern "C"
