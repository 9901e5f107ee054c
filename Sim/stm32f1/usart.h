// USART1 (base 0x40013800), transmit side: SR, DR, BRR, CR1, CR2, CR3, GTPR
// with their reset values (SR: TXE and TC set).
//
// When the transmitter becomes enabled (UE and TE both set) it first sends
// an idle frame, one frame time of ones. With UE and TE set, a write to DR
// loads the transmit data register (TXE and TC clear); when the shift
// register is idle the character moves into it at once (TXE sets again) and
// takes one frame time: a start bit, 8 or 9
// data bits (M) and the stop bits of CR2, at PCLK2 / BRR bits per second.
// When the last frame ends with nothing loaded, TC sets. TC clears by
// writing 0 to it. Each character that starts to shift out on TX (PA9, in
// alternate-function mode) is the console's next byte, stamped with its
// start time. Reception is not modelled (nothing drives RX).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "observers.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Mcu;

class Usart : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40013800u;
  static constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10,
                                 CR3 = 0x14, GTPR = 0x18;
  static constexpr std::uint32_t SR_TC = 1u << 6, SR_TXE = 1u << 7;
  static constexpr std::uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_M = 1u << 12,
                                 CR1_UE = 1u << 13;

  explicit Usart(Mcu& mcu);

  // One character frame at the current BRR, CR1, CR2 and PCLK2.
  Time char_time() const;
  std::uint32_t brr() const { return stored(kBrr); }

  // Called with each character that starts to shift out on TX and its
  // start time: for the block's life, or until the returned Subscription
  // goes. The block keeps no output of its own.
  void on_byte(std::function<void(char, Time)> listener) { observers_.add(std::move(listener)); }
  Subscription watch_bytes(std::function<void(char, Time)> listener) {
    return observers_.attach(std::move(listener));
  }

 private:
  enum : std::uint8_t { kSr, kDr, kBrr, kCr1, kCr2, kCr3, kGtpr };
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  bool transmitter_on() const { return (stored(kCr1) & CR1_UE) && (stored(kCr1) & CR1_TE); }
  void start_char(std::uint8_t byte);
  void start_idle_frame();
  void end_char();

  Mcu& mcu_;
  std::uint8_t tdr_ = 0;
  bool tdr_full_ = false;
  bool shifting_ = false;
  Event char_event_;  // the end of the frame being shifted out
  Observers<char, Time> observers_;
};

}  // namespace sim
