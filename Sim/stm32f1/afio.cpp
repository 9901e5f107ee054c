#include "afio.h"

namespace sim {

bool Afio::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case EVCR:
      value = evcr_;
      return true;
    case MAPR:
      value = mapr_ | swj_noise_;
      return true;
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4:
      value = exticr_[(offset - EXTICR1) / 4];
      return true;
    case MAPR2:
      value = mapr2_;
      return true;
    default:
      return false;
  }
}

bool Afio::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case EVCR:
      evcr_ = merge_lanes(evcr_, value, mask) & 0xFFu;
      return true;
    case MAPR: {
      const std::uint32_t next = merge_lanes(mapr_ | swj_written_, value, mask);
      swj_written_ = next & kSwjCfgMask;
      mapr_ = next & 0x001FFFFFu;
      return true;
    }
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4: {
      std::uint32_t& reg = exticr_[(offset - EXTICR1) / 4];
      reg = merge_lanes(reg, value, mask) & 0xFFFFu;
      return true;
    }
    case MAPR2:
      mapr2_ = merge_lanes(mapr2_, value, mask) & 0x000007E0u;
      return true;
    default:
      return false;
  }
}

Port Afio::exti_port(int line) const {
  if (line < 0 || line > 15) return Port::A;
  const std::uint32_t code = (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu;
  return code < kPortCount ? static_cast<Port>(code) : Port::A;
}

}  // namespace sim
