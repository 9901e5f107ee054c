// The external interrupt/event controller (base 0x40010400), lines 0..18:
// IMR, EMR, RTSR, FTSR, SWIER and PR. An edge of the selected kind on an
// unmasked line (GPIO lines 0..15 through the AFIO routing) sets its pending
// bit; writing 1 to a PR bit clears it (and the line's SWIER bit), writing 0
// does nothing. Writing 1 to a SWIER bit of an unmasked line sets its
// pending bit too. The interrupt request of a line is its pending bit while
// it is unmasked; lines 0..4 have an NVIC input each, 5..9 and 10..15 share
// one (EXTI9_5, EXTI15_10).
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Mcu;

class Exti : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x40010400u;
  static constexpr std::uint32_t IMR = 0x00, EMR = 0x04, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10,
                                 PR = 0x14;
  static constexpr std::uint32_t kLineMask = 0x7FFFFu;  // 19 lines

  explicit Exti(Mcu& mcu);

  // An edge on GPIO line `line` (the pin of the routed port changed level).
  void edge(int line, bool rising);

  std::uint32_t imr() const { return stored(kImr); }
  std::uint32_t emr() const { return stored(kEmr); }
  std::uint32_t rtsr() const { return stored(kRtsr); }
  std::uint32_t ftsr() const { return stored(kFtsr); }
  std::uint32_t pr() const { return stored(kPr); }
  bool pending(int line) const { return (stored(kPr) >> line) & 1u; }
  // The NVIC device interrupt of a line (6..10, 23 or 40).
  static int irq_of_line(int line);

 private:
  enum : std::uint8_t { kImr, kEmr, kRtsr, kFtsr, kSwier, kPr };
  void on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                std::uint32_t mask) override;
  void on_reset() override;
  void update_requests();

  Mcu& mcu_;
};

}  // namespace sim
