#include "exti.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kExti9To5Irq = 23;
constexpr int kExti15To10Irq = 40;
constexpr int kExti0Irq = 6;
}  // namespace

int Exti::irq_of_line(int line) {
  if (line < 5) return kExti0Irq + line;
  if (line < 10) return kExti9To5Irq;
  return kExti15To10Irq;  // lines 16..18 (PVD, RTC alarm, USB wake-up) are not routed here
}

bool Exti::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case IMR:
      value = imr_;
      return true;
    case EMR:
      value = emr_;
      return true;
    case RTSR:
      value = rtsr_;
      return true;
    case FTSR:
      value = ftsr_;
      return true;
    case SWIER:
      value = swier_;
      return true;
    case PR:
      value = pr_;
      return true;
    default:
      return false;
  }
}

bool Exti::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  switch (offset) {
    case IMR:
      imr_ = merge_lanes(imr_, value, mask) & kLineMask;
      break;
    case EMR:
      emr_ = merge_lanes(emr_, value, mask) & kLineMask;
      return true;
    case RTSR:
      rtsr_ = merge_lanes(rtsr_, value, mask) & kLineMask;
      return true;
    case FTSR:
      ftsr_ = merge_lanes(ftsr_, value, mask) & kLineMask;
      return true;
    case SWIER: {
      const std::uint32_t rose = value & ~swier_ & kLineMask;
      swier_ = merge_lanes(swier_, value, mask) & kLineMask;
      pr_ |= rose & imr_;
      break;
    }
    case PR:
      pr_ &= ~(value & kLineMask);  // write 1 to clear
      swier_ &= ~(value & kLineMask);
      break;
    default:
      return false;
  }
  update_requests();
  return true;
}

void Exti::edge(int line, bool rising) {
  const std::uint32_t bit = 1u << line;
  const std::uint32_t trigger = rising ? rtsr_ : ftsr_;
  // The edge reaches the pending register only through an unmasked line.
  if (!(trigger & bit) || !(imr_ & bit)) return;
  pr_ |= bit;
  update_requests();
}

void Exti::update_requests() {
  const std::uint32_t request = pr_ & imr_;
  bool level[3] = {false, false, false};  // EXTI9_5, EXTI15_10, (unused)
  for (int line = 0; line < 5; ++line) {
    mcu_.nvic().set_irq_input(kExti0Irq + line, ((request >> line) & 1u) != 0);
  }
  level[0] = (request & 0x03E0u) != 0;
  level[1] = (request & 0xFC00u) != 0;
  mcu_.nvic().set_irq_input(kExti9To5Irq, level[0]);
  mcu_.nvic().set_irq_input(kExti15To10Irq, level[1]);
}

}  // namespace sim
