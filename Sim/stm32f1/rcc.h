// RCC, the reset and clock control (base 0x40021000): the internal RC
// oscillator (HSI, 8 MHz), the crystal oscillator (HSE, the board's 8 MHz
// crystal) with its start-up time, the PLL with its lock time, the clock
// switch and its status, the AHB and APB prescalers, and the peripheral
// clock enables.
//
// Registers: CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR,
// BDCR, CSR, with their reset values. Read-only bits (HSIRDY, HSICAL,
// HSERDY, PLLRDY, SWS) ignore writes; the PLL configuration bits are
// writable only while the PLL is off; HSEBYP only while the HSE is off; an
// oscillator that clocks the system cannot be turned off.
//
// Faults for tests and the runner: a crystal that never starts (HSERDY
// never comes), a PLL that never locks.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Mcu;

class Rcc : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40021000u;
  static constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C,
                                 APB1RSTR = 0x10, AHBENR = 0x14, APB2ENR = 0x18,
                                 APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;

  static constexpr std::uint32_t kHsiHz = 8000000;
  static constexpr std::uint32_t kHseHz = 8000000;       // the board's crystal
  static constexpr Time kHsiStartupTime = 2 * kUs;       // HSI ready after HSION
  static constexpr Time kHseStartupTime = 1 * kMs;       // crystal, when it starts at all
  static constexpr Time kPllLockTime = 200 * kUs;        // PLL lock after PLLON
  static constexpr std::uint32_t kHsiCalibration = 0x5Au;  // HSICAL, factory value
  static constexpr std::uint32_t kMaxSysclkHz = 72000000;
  static constexpr std::uint32_t kMaxPclk1Hz = 36000000;

  enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

  explicit Rcc(Mcu& mcu);

  // Fault injection, before or during a run.
  void set_crystal_starts(bool starts) { crystal_starts_ = starts; }
  bool crystal_starts() const { return crystal_starts_; }
  void set_pll_locks(bool locks) { pll_locks_ = locks; }
  bool pll_locks() const { return pll_locks_; }

  // The clock tree as it stands.
  Source system_source() const { return static_cast<Source>((stored(kCfgr) >> 2) & 0x3u); }
  std::uint32_t sysclk_hz() const;
  std::uint32_t hclk_hz() const;
  std::uint32_t pclk1_hz() const;
  std::uint32_t pclk2_hz() const;
  std::uint32_t pll_output_hz() const;
  std::uint32_t apb2enr() const { return stored(kApb2enr); }
  std::uint32_t apb1enr() const { return stored(kApb1enr); }
  std::uint32_t ahbenr() const { return stored(kAhbenr); }
  // Content of an enable register by offset (AHBENR, APB2ENR, APB1ENR).
  std::uint32_t enable_register(std::uint32_t offset) const;

  // A system reset: every register to its reset value but the backup
  // domain (BDCR) and the reset flags of CSR, which gain SFTRSTF.
  void system_reset();

  // Called after every change of HCLK, PCLK1 or PCLK2 (SysTick, flash check).
  void on_clock_change(std::function<void()> listener) { on_clock_change_ = std::move(listener); }

 private:
  enum : std::uint8_t {
    kCr, kCfgr, kCir, kApb2rstr, kApb1rstr, kAhbenr, kApb2enr, kApb1enr, kBdcr, kCsr
  };
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  void write_cr(std::uint32_t old, std::uint32_t next);
  void write_cfgr(std::uint32_t next);
  void set_ready(std::uint32_t bit, bool ready);
  bool ready(std::uint32_t bit) const { return (stored(kCr) & bit) != 0; }
  void hse_ready_event();
  void pll_lock_event();
  void start_pll_lock();
  void try_switch();
  void clocks_changed();
  bool hse_in_use() const;
  bool hsi_in_use() const;

  Mcu& mcu_;
  bool crystal_starts_ = true;
  bool pll_locks_ = true;

  void hsi_ready_event();
  // The oscillators' start-up and the PLL's lock.
  Event hsi_event_, hse_event_, pll_event_;
  std::function<void()> on_clock_change_;
};

}  // namespace sim
