// The alternate-function I/O block (base 0x40010000): EVCR, MAPR (with the
// serial-wire/JTAG configuration SWJ_CFG, whose bits are write-only and read
// back undefined), EXTICR1..4 (the port of each EXTI line 0..15) and MAPR2.
#pragma once

#include <cstdint>

#include "gpio.h"
#include "peripheral.h"

namespace sim {

class Afio : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40010000u;
  static constexpr std::uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C,
                                 EXTICR3 = 0x10, EXTICR4 = 0x14, MAPR2 = 0x1C;
  static constexpr std::uint32_t kSwjCfgMask = 0x07000000u;

  Afio();

  // What the SWJ_CFG bits read back as (undefined on silicon; a pattern here
  // so that software which writes them back unmasked is caught).
  void set_swj_read_noise(std::uint32_t bits) { swj_noise_ = bits & kSwjCfgMask; }
  // The SWJ_CFG value last written (bits 26:24 of MAPR).
  std::uint32_t swj_config() const { return (stored(kMapr) & kSwjCfgMask) >> 24; }
  std::uint32_t mapr() const { return stored(kMapr) & ~kSwjCfgMask; }
  // Port routed to EXTI line 0..15.
  Port exti_port(int line) const;

 private:
  enum : std::uint8_t { kEvcr, kMapr, kExticr1, kExticr2, kExticr3, kExticr4, kMapr2 };
  std::uint32_t on_read(std::uint8_t index, bool peek) override;

  std::uint32_t swj_noise_ = kSwjCfgMask;
};

}  // namespace sim
