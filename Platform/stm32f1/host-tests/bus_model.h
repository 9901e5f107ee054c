// A model of the STM32F103 peripheral bus for running the register-level
// platform layer on a PC. Registers hold their reset values and react to
// writes as the reference manual describes for the parts the platform relies
// on: oscillator and PLL ready flags following their enables, the clock
// switch status following the switch, GPIO set/reset registers acting on the
// output register, write-1-to-clear EXTI pending bits, NVIC set/clear enable
// pairs, the SPI data register exchanging a byte with an attached device,
// the USART shifting characters out. Every hardware reaction can be withheld
// to provoke the time-outs; each turn of a polling loop advances the HAL tick.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace busmodel {

struct Access {
  std::uintptr_t address;
  std::uint32_t value;  // value written (the whole word after a byte write)
};

struct Model {
  // Hardware behaviour, all as on a working board by default.
  bool crystalStarts = true;       // HSERDY follows HSEON
  bool pllLocks = true;            // PLLRDY follows PLLON (with its source ready)
  bool clockSwitchFollows = true;  // SWS follows SW
  bool spiAnswers = true;          // RXNE comes after each byte written to SPI DR
  bool uartShifts = true;          // TXE/TC come back after each character
  std::uint32_t swjReadNoise = 0;  // what AFIO_MAPR's write-only SWJ bits read back as

  std::deque<std::uint8_t> spiMiso;   // bytes the SPI device answers with (0xFF when empty)
  std::vector<std::uint8_t> spiMosi;  // bytes the MCU clocked out
  std::map<std::uintptr_t, std::vector<std::uint8_t>> uartOut;  // per USART instance
  std::vector<Access> writes;                                   // every register write, in order
  std::uint64_t waitTurns = 0;

  // Called after a character was written to a USART data register (e.g. to
  // model an interrupt arriving mid-transmission).
  std::function<void(std::uintptr_t usart)> onUartWrite;

  // Register storage, reset values applied.
  void Reset();
  std::uint32_t Peek(std::uintptr_t address) const;        // current content, no side effects
  void Poke(std::uintptr_t address, std::uint32_t value);  // set content, no side effects

  // Index of the first write to `address` (optionally with `value & mask` ==
  // `expected`) at or after `from`, or -1.
  long FirstWrite(std::uintptr_t address, std::uint32_t mask = 0, std::uint32_t expected = 0,
                  std::size_t from = 0) const;

  std::uint32_t Read(std::uintptr_t address);
  void Write(std::uintptr_t address, std::uint32_t value);

  std::map<std::uintptr_t, std::uint32_t> words;
};

Model& model();

}  // namespace busmodel
