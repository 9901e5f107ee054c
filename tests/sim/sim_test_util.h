// Shared set-up of the platform-layer tests on the virtual board: the clock
// tree, pins and peripherals configured through the platform layer as the
// firmware does it, and the few things a fake firmware does besides (work
// that takes time, register writes from firmware context).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "native_board.h"
#include "hal.h"
#include "mcu.h"
#include "native_core.h"
#include "spi_device.h"

namespace simtest {

extern SPI_HandleTypeDef spi1;
extern UART_HandleTypeDef uart1;

// HAL_Init only (core at 8 MHz, tick from the 16 MHz power-on value).
void init_core();
// The 48 MHz clock tree from the crystal; returns the two HAL results.
HAL_StatusTypeDef configure_oscillator();
HAL_StatusTypeDef configure_clocks();
// Clocks, the board's pins (DIO inputs with rising-edge interrupts and
// pull-down on PF0..PF5, outputs PF6..PF8, PA0, PA1, chip select PA4 high),
// SPI1 (6 MHz, mode 0) and USART1 (115200 8N1) with their pins.
void bring_up();
// DIO0/DIO1 interrupts enabled at priority 0.
void enable_dio_interrupts();

// The core the platform layer runs on (the board's, unless a test set up
// a core of its own) and its MCU.
inline sim::NativeCore& core() {
  sim::NativeCore* current = sim::NativeCore::current();
  return current != nullptr ? *current : sim::native_board().core();
}
inline sim::Mcu& mcu() { return core().mcu(); }
// One-shot stimuli (a pin edge, an empty event) on the current core's time,
// owned by the board or by the test rig that set up a core of its own and
// registered its set while it lives.
void set_rig_stimuli(sim::EventSet* stimuli);
sim::EventSet& stimuli();
inline sim::Time now() { return core().now(); }

// A register write from firmware context: it costs a bus access and
// interrupts are taken at it.
inline void write_register(std::uint32_t address, std::uint32_t value) {
  core().write32(address, value);
}
// Firmware busy for `d`: register reads, each one an interrupt point.
void busy_for(sim::Time d);
// A main loop reading nothing but the tick until it changes: returns right
// after the tick interrupt (its handler has returned).
std::uint32_t wait_for_next_tick();

bool contains(const std::vector<std::string>& warnings, const std::string& part);

// A device on SPI1 that answers each byte with its complement and logs what
// it sees; `on_byte` (if set) runs at the start of each byte.
class FakeDevice : public sim::SpiDevice {
 public:
  void select() override { log.push_back("select"); }
  std::uint8_t transfer(std::uint8_t mosi) override {
    bytes.push_back(mosi);
    times.push_back(now());
    log.push_back("byte");
    if (on_byte) on_byte();
    return static_cast<std::uint8_t>(~mosi);
  }
  void deselect() override { log.push_back("deselect"); }

  std::vector<std::string> log;
  std::vector<std::uint8_t> bytes;
  std::vector<sim::Time> times;
  std::function<void()> on_byte;
};

}  // namespace simtest
