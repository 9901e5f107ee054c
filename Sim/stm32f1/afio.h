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

  bool read(std::uint32_t offset, bool peek, std::uint32_t& value) override;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;

  // What the SWJ_CFG bits read back as (undefined on silicon; a pattern here
  // so that software which writes them back unmasked is caught).
  void set_swj_read_noise(std::uint32_t bits) { swj_noise_ = bits & kSwjCfgMask; }
  // The SWJ_CFG value last written (bits 26:24 of MAPR).
  std::uint32_t swj_config() const { return (swj_written_ & kSwjCfgMask) >> 24; }
  std::uint32_t mapr() const { return mapr_; }
  // Port routed to EXTI line 0..15.
  Port exti_port(int line) const;

 private:
  std::uint32_t evcr_ = 0;
  std::uint32_t mapr_ = 0;  // without SWJ_CFG
  std::uint32_t swj_written_ = 0;
  std::uint32_t swj_noise_ = kSwjCfgMask;
  std::uint32_t exticr_[4] = {};
  std::uint32_t mapr2_ = 0;
};

}  // namespace sim
