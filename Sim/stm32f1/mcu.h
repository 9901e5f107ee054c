// The STM32F103xE as the firmware sees it: its peripherals on the bus at
// their silicon addresses, in the virtual time of a Scheduler. The bus
// routes each access to its block (RCC, FLASH interface, AFIO, EXTI, GPIO
// ports A..G, SPI1, USART1, and in the core's system control space the
// SysTick, the NVIC and the SCB). A peripheral whose clock is off ignores
// writes and reads 0; an address no block implements reads 0 and ignores
// writes; both raise a warning.
//
// The blocks are wired as in the chip: the RCC clocks the others and gives
// their frequencies, pin edges reach the EXTI through the AFIO routing, the
// EXTI and the SysTick raise exceptions in the NVIC, SPI1 exchanges bytes
// with the device whose chip-select pin is low.
//
// Nothing here executes code: a core (Sim/core) issues the accesses, lets
// time pass and takes the exceptions the NVIC offers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afio.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "nvic.h"
#include "observers.h"
#include "rcc.h"
#include "scheduler.h"
#include "spi.h"
#include "systick.h"
#include "usart.h"

namespace sim {

// The two kinds of warnings: a limit of the model (something the silicon
// does that the model does not), or a rule of the hardware the firmware
// broke (what the silicon would pass over silently or do wrong).
enum class Warning : std::uint8_t {
  NotModelled,
  Misuse,
};
// "not modelled", "firmware misuse".
const char* warning_kind_name(Warning kind);

class Mcu {
 public:
  explicit Mcu(Scheduler& scheduler);
  ~Mcu();
  Mcu(const Mcu&) = delete;
  Mcu& operator=(const Mcu&) = delete;

  Scheduler& scheduler() { return sched_; }
  Time now() const { return sched_.now(); }

  // ------------------------------------------------------------ the bus
  // Accesses as the core issues them; they take no time here (the core
  // charges it). Byte accesses reach the byte's lane of its word.
  std::uint32_t read32(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value);
  std::uint8_t read8(std::uint32_t address);
  void write8(std::uint32_t address, std::uint8_t value);
  void write16(std::uint32_t address, std::uint16_t value);
  // A register's content without the side effects of a read (tests, traces).
  std::uint32_t peek32(std::uint32_t address);
  // The same, for a debugger: false where no block implements a register
  // (an unclocked block's registers read 0, as on silicon).
  bool peek(std::uint32_t address, std::uint32_t& value);
  // Whether a block is mapped at `address` (the emulated core faults on the rest).
  bool mapped(std::uint32_t address) const;

  // ------------------------------------------------------------ the blocks
  Rcc& rcc() { return rcc_; }
  Flash& flash() { return flash_; }
  Afio& afio() { return afio_; }
  Exti& exti() { return exti_; }
  Gpio& gpio(Port port) { return *gpio_[static_cast<int>(port)]; }
  Nvic& nvic() { return nvic_; }
  SysTick& systick() { return systick_; }
  Spi& spi1() { return spi1_; }
  Usart& usart1() { return usart1_; }

  // ------------------------------------------------------------ pins
  // Level on a pin, whatever the port's clock.
  bool level(Port port, int pin) const { return gpio_[static_cast<int>(port)]->level(pin); }
  bool is_output(Port port, int pin) const { return gpio_[static_cast<int>(port)]->is_output(pin); }
  // Something outside drives an input pin (the chip's DIO outputs);
  // `driven` false releases it (pull or floating decides).
  void drive_pin(Port port, int pin, bool driven, bool high) {
    gpio_[static_cast<int>(port)]->drive(pin, driven, high);
  }
  // Test override of an input pin, stronger than any outside driver.
  void force_pin(Port port, int pin, bool high) { gpio_[static_cast<int>(port)]->force(pin, high); }
  void release_pin(Port port, int pin) { gpio_[static_cast<int>(port)]->release(pin); }
  // Called after every level change of any pin: for the MCU's life, or
  // until the returned Subscription goes. The MCU keeps no history.
  void on_pin_change(std::function<void(const PinChange&)> listener);
  Subscription watch_pins(std::function<void(const PinChange&)> listener);

  // ------------------------------------------------------------ SPI1 and USART1
  // Attaches a device to SPI1 with its chip select on a pin: its falling
  // edge selects the device, its rising edge deselects it; bytes reach the
  // device only while it is selected. nullptr detaches.
  void attach_spi_device(SpiDevice* device, Port cs_port, int cs_pin);
  // The console: each byte USART1 starts to shift out, with its time, as
  // it goes (SPI1's frames: spi1().on_frame, spi1().watch_frames).
  void on_console_byte(std::function<void(char, Time)> listener) {
    usart1_.on_byte(std::move(listener));
  }
  Subscription watch_console(std::function<void(char, Time)> listener) {
    return usart1_.watch_bytes(std::move(listener));
  }

  // ------------------------------------------------------------ reset
  // A system reset of the MCU: every block back to its table's reset
  // values (the RCC keeps its backup domain and reset flags, with SFTRSTF
  // set); pins float, scheduled block events are cancelled. What drives the
  // pins from outside stays. The core's side (registers, RAM) is the core's.
  void system_reset();
  // The firmware asked for a system reset (SCB AIRCR with the key and
  // SYSRESETREQ). The core that runs the MCU sees it after the write and
  // carries it out (the board's reset path); take_reset_request() clears it.
  void request_system_reset() { reset_requested_ = true; }
  bool reset_requested() const { return reset_requested_; }
  bool take_reset_request() {
    const bool requested = reset_requested_;
    reset_requested_ = false;
    return requested;
  }

  // ------------------------------------------------------------ register views
  // Every block on the bus, in address order of their regions (the NVIC
  // and SCB are one block with two sections).
  std::vector<const Peripheral*> peripherals() const;

  // ------------------------------------------------------------ diagnostics
  // What the model reports about the firmware's use of the hardware, of two
  // kinds: "firmware misuse" (writes to an unclocked peripheral, SPI with its
  // pins not in alternate-function mode, flash wait states too few for the
  // clock, ...) and "not modelled" (an unmodelled register, a mode the
  // model does not cover). Each distinct text is kept once and printed once
  // to stderr as "vboard warning (KIND): TEXT".
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The texts of one kind.
  std::vector<std::string> warnings(Warning kind) const;
  void warn(Warning kind, const std::string& text);

  // ------------------------------------------------------------ wiring (used by the blocks)
  void pin_changed(Port port, int pin, bool level);

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* block;
    std::uint32_t enable_register;  // RCC enable register offset, or 0 for always clocked
    std::uint32_t enable_bit;
  };
  // The block at `address`, from two tables indexed by address bits: the
  // peripheral space in 1 KiB slots, the system control space in 16-byte
  // slots (the SysTick's registers share a kilobyte with the NVIC's).
  static constexpr std::uint32_t kPeripheralBase = 0x40000000u, kPeripheralSpan = 0x30000u,
                                 kPeripheralSlot = 10;
  static constexpr std::uint32_t kSystemBase = 0xE000E000u, kSystemSpan = 0x1000u, kSystemSlot = 4;
  static constexpr std::size_t kPeripheralSlots = kPeripheralSpan >> kPeripheralSlot;
  static constexpr std::size_t kSystemSlots = kSystemSpan >> kSystemSlot;
  const Region* find(std::uint32_t address) const {
    if (address - kPeripheralBase < kPeripheralSpan) {
      return peripheral_slots_[(address - kPeripheralBase) >> kPeripheralSlot];
    }
    if (address - kSystemBase < kSystemSpan) return system_slots_[(address - kSystemBase) >> kSystemSlot];
    return nullptr;
  }
  // A write of the byte lanes in `mask` of the word at `address`.
  void write_lanes(std::uint32_t address, std::uint32_t value, std::uint32_t mask);
  bool clocked(const Region& region) const;

  Scheduler& sched_;
  Rcc rcc_;
  Flash flash_;
  Afio afio_;
  Exti exti_;
  std::vector<std::unique_ptr<Gpio>> gpio_;
  Nvic nvic_;
  SysTick systick_;
  Spi spi1_;
  Usart usart1_;
  std::vector<Region> regions_;  // fixed after construction
  const Region* peripheral_slots_[kPeripheralSlots] = {};
  const Region* system_slots_[kSystemSlots] = {};

  Observers<const PinChange&> pin_observers_;
  std::vector<std::string> warnings_;
  std::vector<Warning> warning_kinds_;  // of each text in warnings_
  bool reset_requested_ = false;
};

// "PA4", "PF0", ...
std::string pin_name(Port port, int pin);

}  // namespace sim
