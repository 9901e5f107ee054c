// Memory-mapped register access. Every read and write of a peripheral
// register in this platform layer goes through these functions, so that the
// same register code also runs on a PC against the virtual board's model of
// the peripherals (build switch TAVREL_REGISTER_IMAGE): the PC's CPU side
// then supplies BusRead32, BusWrite32, BusRead8, BusWrite8 and the two wait
// points BusWaitTurn and BusTickRead. On the MCU each access is one volatile
// load or store and the wait points are nothing.
#pragma once

#include <stdint.h>

namespace stm32f1 {

#if defined(TAVREL_REGISTER_IMAGE)
uint32_t BusRead32(uintptr_t address);
void BusWrite32(uintptr_t address, uint32_t value);
uint8_t BusRead8(uintptr_t address);
void BusWrite8(uintptr_t address, uint8_t value);
// One turn of a polling loop whose flag was found not yet set: on the PC
// time moves on to the next thing the hardware does.
void BusWaitTurn();
// A read of the millisecond tick: on the PC a loop of nothing but tick reads
// moves time on to the next thing the hardware does.
void BusTickRead();

inline uint32_t Read(uintptr_t address) { return BusRead32(address); }
inline void Write(uintptr_t address, uint32_t value) { BusWrite32(address, value); }
inline uint8_t Read8(uintptr_t address) { return BusRead8(address); }
inline void Write8(uintptr_t address, uint8_t value) { BusWrite8(address, value); }
inline void WaitTurn() { BusWaitTurn(); }
inline void TickRead() { BusTickRead(); }
inline void SyncBarrier() {}
#else
inline uint32_t Read(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline void Write(uintptr_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}
inline uint8_t Read8(uintptr_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }
inline void Write8(uintptr_t address, uint8_t value) {
  *reinterpret_cast<volatile uint8_t*>(address) = value;
}
inline void WaitTurn() {}
inline void TickRead() {}
// Completes outstanding register writes and refetches the instruction stream,
// so a change of interrupt enables has taken effect on return.
inline void SyncBarrier() { __asm volatile("dsb 0xF\n\tisb 0xF" ::: "memory"); }
#endif

// Read-modify-write: clears `clear`, then sets `set`.
inline void Modify(uintptr_t address, uint32_t clear, uint32_t set) {
  Write(address, (Read(address) & ~clear) | set);
}
inline void SetBits(uintptr_t address, uint32_t bits) { Modify(address, 0U, bits); }
inline void ClearBits(uintptr_t address, uint32_t bits) { Modify(address, bits, 0U); }

// Address of a register of a peripheral instance given by its hal.h pointer.
template <typename Block>
inline uintptr_t At(const Block* instance, uintptr_t offset) {
  return reinterpret_cast<uintptr_t>(instance) + offset;
}

}  // namespace stm32f1
