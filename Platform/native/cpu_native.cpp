// The CPU side of the firmware compiled for the PC. The platform layer that
// ships (Platform/stm32f1) runs unchanged; its register seam and its wait
// points end here, in the virtual board's native core, and so do the core
// intrinsics (PRIMASK, __NOP). The rest is what a device start-up file gives
// the firmware: the reset handler behind the shared vector table, default
// handlers, and a console character sink for tests without a firmware one.
#include <cstdio>
#include <iterator>

#include "native_board.h"
#include "hal.h"
#include "mmio.h"
#include "native_core.h"
#include "vectors.h"

// ---------------------------------------------------------------- local definitions

// The firmware's main under its symbol name on the PC (firmware_names.h), so
// the process keeps its own; absent when a test links no start-up module.
extern "C" int tavrel_main(void) __attribute__((weak));

namespace {

// The default board's core, for code called directly with no core current.
// It is the same core on every call (the board is built on the first), so
// the compiler may treat the call as free of side effects: without that,
// the mere possibility of the call makes each of the firmware's PRIMASK
// changes and tick reads a call that may change any memory.
[[gnu::const, gnu::noinline]] sim::NativeCore& DefaultCore() {
  return sim::native_board().core();
}

sim::NativeCore& Core() {
  sim::NativeCore* core = sim::NativeCore::current();
  return core != nullptr ? *core : DefaultCore();
}

uint32_t Address(uintptr_t address) { return static_cast<uint32_t>(address); }

}  // namespace

// ---------------------------------------------------------------- register seam

namespace stm32f1 {

uint32_t BusRead32(uintptr_t address) { return Core().read32(Address(address)); }
void BusWrite32(uintptr_t address, uint32_t value) { Core().write32(Address(address), value); }
uint8_t BusRead8(uintptr_t address) { return Core().read8(Address(address)); }
void BusWrite8(uintptr_t address, uint8_t value) { Core().write8(Address(address), value); }
void BusWaitTurn() { Core().poll_turn(); }
void BusTickRead() { Core().tick_read(); }

}  // namespace stm32f1

// ---------------------------------------------------------------- core intrinsics

void __enable_irq(void) { Core().set_primask(false); }
void __disable_irq(void) { Core().set_primask(true); }
uint32_t __get_PRIMASK(void) { return Core().primask() ? 1U : 0U; }
void __set_PRIMASK(uint32_t priMask) { Core().set_primask((priMask & 1U) != 0U); }
void __NOP(void) { Core().nop(); }

// ---------------------------------------------------------------- start-up

extern "C" {

// The stack pointer entry of the vector table has no meaning on the PC.
uint32_t _estack[1];

// Reset: the firmware's static data is set up by the PC's own start-up.
void Reset_Handler(void) {
  if (tavrel_main != nullptr) {
    (void)tavrel_main();
  }
}

// Spins in __NOP, where the native core sees a stopped core.
void Default_Handler(void) {
  for (;;) {
    __NOP();
  }
}

// Defaults for a firmware that brings no handlers of its own (tests that
// link no start-up module): faults stop, the tick counts, the EXTI lines of
// the transceiver reach the HAL. The firmware's definitions replace them.
__attribute__((weak)) void NMI_Handler(void) { Default_Handler(); }
__attribute__((weak)) void HardFault_Handler(void) { Default_Handler(); }
__attribute__((weak)) void MemManage_Handler(void) { Default_Handler(); }
__attribute__((weak)) void BusFault_Handler(void) { Default_Handler(); }
__attribute__((weak)) void UsageFault_Handler(void) { Default_Handler(); }
__attribute__((weak)) void SVC_Handler(void) {}
__attribute__((weak)) void DebugMon_Handler(void) {}
__attribute__((weak)) void PendSV_Handler(void) {}
__attribute__((weak)) void SysTick_Handler(void) { HAL_IncTick(); }
__attribute__((weak)) void EXTI0_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0); }
__attribute__((weak)) void EXTI1_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1); }
__attribute__((weak)) void EXTI2_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2); }
__attribute__((weak)) void EXTI3_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_3); }
__attribute__((weak)) void EXTI4_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4); }

// The console character sink when no firmware supplies one: one byte on
// USART1 through a handle of its own, 100 ms time-out.
__attribute__((weak)) int tavrel_fputc(int ch, FILE* f) {
  (void)f;
  static UART_HandleTypeDef console{};
  if (console.gState == HAL_UART_STATE_RESET) {
    console.Instance = USART1;
    console.Init.BaudRate = 115200;
    console.Init.WordLength = UART_WORDLENGTH_8B;
    console.Init.Mode = UART_MODE_TX_RX;
    HAL_UART_Init(&console);
  }
  const uint8_t c = static_cast<uint8_t>(ch);
  HAL_UART_Transmit(&console, &c, 1, 100);
  return ch;
}

}  // extern "C"

// ---------------------------------------------------------------- the firmware for the board

namespace {

// The vector table as the native core takes it: one handler per exception
// number (entry 0, the stack pointer, has none).
struct Registration {
  Registration() {
    table[0] = nullptr;
    for (uint32_t i = 0; i < SYSTEM_VECTOR_COUNT; ++i) table[1 + i] = __Vectors.system[i];
    for (uint32_t i = 0; i < DEVICE_VECTOR_COUNT; ++i) {
      table[1 + SYSTEM_VECTOR_COUNT + i] = __Vectors.device[i];
    }
    sim::register_native_firmware(
        sim::NativeFirmware{table, static_cast<int>(std::size(table)), Default_Handler});
  }
  Handler table[1 + SYSTEM_VECTOR_COUNT + DEVICE_VECTOR_COUNT];
};

Registration registration;

}  // namespace
