// The virtual board: the virtual MCU, the SX1276 chip model and the radio
// channel, wired as on the real board (SPI1 + PA4 chip select to the chip,
// PF6 to its reset, its DIO0..DIO5 to PF0..PF5). One board per process, like
// the firmware's static state.
//
// Two ways to drive the firmware:
//  - boot() then run_until()/run_for(): the firmware's main runs from reset
//    on a coroutine of its own and is suspended at the first platform call
//    at or after the requested virtual time (or when it halts).
//  - Direct calls from a test: the test calls firmware functions itself;
//    platform calls still advance virtual time and take interrupts. advance()
//    lets time pass with the core idle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class Mcu;
class Sx1276;
class Channel;

struct BoardOptions {
  bool crystal_starts = true;  // false: the HSE never becomes ready
  bool chip_present = true;    // false: nothing answers on SPI, DIO lines stay low
  std::uint64_t seed = 1;      // every random choice of the board derives from it
};

enum class StopReason {
  TimeReached,  // the requested virtual time was reached
  Halted,       // the core spins with interrupts masked (Error_Handler) or in a fault handler
  Returned,     // main returned (the firmware never should)
};

struct ConsoleLine {
  Time time;         // virtual time of the line's first character
  std::string text;  // the characters including "\r\n"
};

class Board {
 public:
  static Board& instance();

  // Before the first platform call or boot().
  void configure(const BoardOptions& options);
  const BoardOptions& options() const;

  Scheduler& scheduler();
  Mcu& mcu();
  Sx1276& chip();
  Channel& channel();
  Time now() const;

  // Firmware main from reset.
  void boot();
  StopReason run_until(Time t);
  StopReason run_for(Time d) { return run_until(now() + d); }
  bool halted() const;  // the core stopped with interrupts disabled or in a fault handler

  // Core idle (test-driven mode): events and interrupts are delivered.
  void advance(Time d);

  // Console: every byte USART1 shifted out, and the same split into lines.
  const std::string& console() const;
  std::vector<ConsoleLine> console_lines() const;

 private:
  Board();
  ~Board();
  struct Impl;
  Impl* impl_;
};

inline Board& board() { return Board::instance(); }

}  // namespace sim
