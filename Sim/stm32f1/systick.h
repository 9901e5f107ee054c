// The Cortex-M3 system timer (base 0xE000E010): CTRL (ENABLE, TICKINT,
// CLKSOURCE, COUNTFLAG cleared by reading CTRL), LOAD (24 bits), VAL (a
// write of any value clears it and COUNTFLAG) and CALIB. The counter counts
// down at the core clock (CLKSOURCE 1) or at HCLK/8 (CLKSOURCE 0, the
// STM32F1's external reference), reloads from LOAD on the clock after it
// reached 0, and on the transition to 0 sets COUNTFLAG and, with TICKINT,
// makes the SysTick exception pending. A period is LOAD + 1 clocks; LOAD 0
// stops it. A change of the clock re-times the count from where it is.
//
// Each transition to 0 is one event of the scheduler, the timer's own,
// rescheduled every period. At an instant it shares with other events it
// runs first: the core's view of the counter is settled before the
// peripherals act.
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Mcu;

class SysTick : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE000E010u;
  static constexpr std::uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
  static constexpr std::uint32_t kCalib = 0x00002328u;  // 9000: 1 ms at HCLK/8 = 9 MHz

  explicit SysTick(Mcu& mcu);

  // Time of the next transition to 0, or kNever.
  Time next_expiry() const { return expiry_.pending() ? expiry_.time() : kNever; }
  // The clock the counter runs on changed (from the RCC).
  void clock_changed();

  bool running() const { return expiry_.pending(); }
  Time period() const { return period_; }
  std::uint64_t expiries() const { return expiries_; }
  std::uint32_t load() const { return stored(kLoad); }

 private:
  enum : std::uint8_t { kCtrl, kLoad, kVal, kCalibration };
  std::uint32_t on_read(std::uint8_t index, bool peek) override;
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  std::uint32_t counter_hz() const;
  std::uint32_t current_value() const;
  // Starts counting down from `value` at time now.
  void restart_from(std::uint32_t value);
  // Time reached next_expiry(): COUNTFLAG, the exception, the next period.
  void expire();
  // The counter stops: no transition ahead.
  void stop_counting() { expiry_.cancel(); }

  Mcu& mcu_;
  // COUNTFLAG and TICKINT of CTRL apart, for the expiry every period.
  bool countflag_ = false;
  bool tickint_ = false;
  std::uint32_t val_ = 0;   // while stopped
  Time period_ = 0;         // LOAD + 1 clocks
  std::uint32_t hz_ = 0;    // counter clock of the pending expiry and period_
  std::uint64_t expiries_ = 0;
  Event expiry_;  // at the next transition to 0, while counting
};

}  // namespace sim
