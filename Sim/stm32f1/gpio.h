// A GPIO port (GPIOA at 0x40010800, then every 0x400 up to GPIOG): CRL and
// CRH (a 4-bit MODE/CNF field per pin), IDR, ODR, BSRR (set in the low
// half, reset in the high half, set wins), BRR and LCKR, with their reset
// values (every pin a floating input).
//
// Each pin has a level:
//  - general-purpose push-pull output: the ODR bit;
//  - open-drain output: low for ODR 0, else as an input;
//  - alternate-function output: the level the peripheral drives;
//  - input: a test's forced level, else an outside driver (the transceiver's
//    DIO outputs, board pull-ups), else the pull the ODR bit selects, else
//    low (a floating input reads low on this board);
//  - analog input: reads 0 in IDR.
// Every change of level is reported to the MCU (pin history, EXTI edges,
// SPI chip select, the board's listeners).
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Mcu;

enum class Port : std::uint8_t { A = 0, B, C, D, E, F, G };
constexpr int kPortCount = 7;
constexpr int kPinsPerPort = 16;

struct PinChange {
  Time time;
  Port port;
  std::uint8_t pin;
  bool level;
};

class Gpio : public Peripheral {
 public:
  static constexpr std::uint32_t kBaseA = 0x40010800u;
  static constexpr std::uint32_t kStride = 0x400u;
  static constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10,
                                 BRR = 0x14, LCKR = 0x18;
  static constexpr std::uint32_t kResetCr = 0x44444444u;

  // A pin's 4-bit configuration field.
  static constexpr std::uint32_t kModeMask = 0x3u;    // 00 input, else output speed
  static constexpr std::uint32_t kCnfAnalog = 0x0u;   // input CNF codes (bits 3:2)
  static constexpr std::uint32_t kCnfFloating = 0x4u;
  static constexpr std::uint32_t kCnfPull = 0x8u;
  static constexpr std::uint32_t kCnfGpOpenDrain = 0x4u;  // output CNF codes
  static constexpr std::uint32_t kCnfAfPushPull = 0x8u;
  static constexpr std::uint32_t kCnfAfOpenDrain = 0xCu;

  Gpio(Mcu& mcu, Port port);

  Port port() const { return port_; }
  bool level(int pin) const { return (levels_ >> pin) & 1u; }
  std::uint16_t levels() const { return levels_; }
  std::uint16_t odr() const { return static_cast<std::uint16_t>(stored(kOdr)); }
  // The pin's 4-bit MODE/CNF field.
  std::uint32_t config(int pin) const;
  bool is_output(int pin) const { return (config(pin) & kModeMask) != 0; }
  bool is_alternate_output(int pin) const {
    return is_output(pin) && (config(pin) & 0x8u) != 0;
  }

  void drive(int pin, bool driven, bool high);
  void force(int pin, bool high);
  void release(int pin);
  // Level a peripheral drives on an alternate-function output (SPI, USART).
  void set_alternate_level(int pin, bool high);

 private:
  enum : std::uint8_t { kCrl, kCrh, kIdr, kOdr, kBsrr, kBrr, kLckr };
  std::uint32_t on_read(std::uint8_t index, bool peek) override;
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  void set_odr(std::uint32_t odr);
  void refresh(std::uint16_t pins);

  Mcu& mcu_;
  Port port_;
  std::uint16_t levels_ = 0;
  std::uint16_t driven_ = 0, drive_level_ = 0;
  std::uint16_t forced_ = 0, force_level_ = 0;
  std::uint16_t alternate_level_ = 0;
};

}  // namespace sim
