// The flash memory interface (base 0x40022000): ACR with the wait states
// (LATENCY), the half-cycle access and the prefetch buffer (PRFTBE, with its
// status PRFTBS following it). The other registers (key, option and
// programming registers) read their reset values and are not modelled
// further: the firmware never programs the flash.
//
// The wait states are checked against the system clock whenever either
// changes: fewer than the reference manual requires (0 up to 24 MHz, 1 up to
// 48 MHz, 2 up to 72 MHz) means the core would fetch corrupted instructions.
// The model reports it and raises a HardFault.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Mcu;

class Flash : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40022000u;
  static constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10,
                                 AR = 0x14, OBR = 0x1C, WRPR = 0x20;

  static constexpr std::uint32_t ACR_LATENCY_Msk = 0x7u, ACR_HLFCYA = 1u << 3,
                                 ACR_PRFTBE = 1u << 4, ACR_PRFTBS = 1u << 5;

  explicit Flash(Mcu& mcu);

  std::uint32_t latency() const { return stored(kAcr) & ACR_LATENCY_Msk; }
  bool prefetch() const { return (stored(kAcr) & ACR_PRFTBE) != 0; }
  // Wait states the reference manual requires at `sysclk_hz`.
  static std::uint32_t required_latency(std::uint32_t sysclk_hz);
  // Checks the wait states against the clock (after a change of either).
  void check();

 private:
  enum : std::uint8_t { kAcr, kKeyr, kOptkeyr, kSr, kCr, kAr, kObr, kWrpr };
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override { faulted_ = false; }

  Mcu& mcu_;
  bool faulted_ = false;
};

}  // namespace sim
