// Device start-up of the STM32F103xE: the reset handler, which prepares the
// C and C++ run-time (initialised data copied from flash, the rest of the
// static data zeroed, the static constructors run) and enters main, and the
// default handler of unused interrupts. The vector table that leads here is
// in vectors.cpp.
#include <stddef.h>
#include <stdint.h>

#include "hal.h"
#include "vectors.h"

// ---------------------------------------------------------------- local definitions

extern "C" {

// Placed by the linker script.
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern Handler __preinit_array_start[];
extern Handler __preinit_array_end[];
extern Handler __init_array_start[];
extern Handler __init_array_end[];

void SystemInit(void);

}  // extern "C"

// The firmware's main, called by symbol name: C++ does not let a program name
// its own main function.
int FirmwareMain(void) __asm__("main");

namespace {

// Entries between two bounds the linker script places: they are separate
// symbols, so the distance is taken between their addresses.
template <typename T>
size_t EntriesBetween(const T* first, const T* last) {
  return (reinterpret_cast<uintptr_t>(last) - reinterpret_cast<uintptr_t>(first)) / sizeof(T);
}

void RunAll(Handler* table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    table[i]();
  }
}

}  // namespace

// ---------------------------------------------------------------- exported functions

extern "C" {

// Reset: the core runs from the 8 MHz internal oscillator on the stack the
// vector table gave it. Never returns.
__attribute__((noreturn)) void Reset_Handler(void) {
  const size_t dataWords = EntriesBetween(_sdata, _edata);
  for (size_t i = 0; i < dataWords; ++i) {
    _sdata[i] = _sidata[i];
  }
  const size_t bssWords = EntriesBetween(_sbss, _ebss);
  for (size_t i = 0; i < bssWords; ++i) {
    _sbss[i] = 0U;
  }
  SystemInit();
  RunAll(__preinit_array_start, EntriesBetween(__preinit_array_start, __preinit_array_end));
  RunAll(__init_array_start, EntriesBetween(__init_array_start, __init_array_end));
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
