#include "usart.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr int kTxPin = 9;  // PA9
constexpr std::uint32_t kSrClearedByZero = 0x0360u;  // CTS, LBD, TC, RXNE
// Stop bits in half bits, by CR2 STOP code: 1, 0.5, 2, 1.5.
constexpr std::uint32_t kStopHalfBits[4] = {2, 1, 4, 3};
}  // namespace

Time Usart::char_time() const {
  const std::uint64_t pclk = mcu_.rcc().pclk2_hz();
  const std::uint64_t brr = brr_ < 16 ? 16 : brr_;
  const std::uint64_t half_bits =
      2 * (1 + ((cr1_ & CR1_M) ? 9 : 8)) + kStopHalfBits[(cr2_ >> 12) & 0x3u];
  return (half_bits * brr * kSec / 2 + pclk / 2) / pclk;
}

bool Usart::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case SR:
      value = sr_;
      return true;
    case DR:
      value = 0;  // nothing is received
      return true;
    case BRR:
      value = brr_;
      return true;
    case CR1:
      value = cr1_;
      return true;
    case CR2:
      value = cr2_;
      return true;
    case CR3:
      value = cr3_;
      return true;
    case GTPR:
      value = gtpr_;
      return true;
    default:
      return false;
  }
}

bool Usart::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case SR: {
      // rc_w0 bits (CTS, LBD, TC, RXNE) clear where 0 is written.
      const std::uint32_t cleared = ~value & mask & kSrClearedByZero;
      sr_ &= ~cleared;
      return true;
    }
    case DR:
      if (!(mask & 0xFFu)) return true;
      tdr_ = static_cast<std::uint8_t>(value);
      tdr_full_ = true;
      sr_ &= ~(SR_TXE | SR_TC);
      if (!shifting_ && (cr1_ & CR1_UE) && (cr1_ & CR1_TE)) start_char(tdr_);
      return true;
    case BRR:
      brr_ = merge_lanes(brr_, value, mask) & 0xFFFFu;
      return true;
    case CR1: {
      const bool was_on = (cr1_ & CR1_UE) && (cr1_ & CR1_TE);
      cr1_ = merge_lanes(cr1_, value, mask) & 0x3FFFu;
      const bool on = (cr1_ & CR1_UE) && (cr1_ & CR1_TE);
      if (on && !was_on && !shifting_) start_idle_frame();
      return true;
    }
    case CR2:
      cr2_ = merge_lanes(cr2_, value, mask) & 0x7F7Fu;
      return true;
    case CR3:
      cr3_ = merge_lanes(cr3_, value, mask) & 0x07FFu;
      return true;
    case GTPR:
      gtpr_ = merge_lanes(gtpr_, value, mask) & 0xFFFFu;
      return true;
    default:
      return false;
  }
}

void Usart::start_char(std::uint8_t byte) {
  tdr_full_ = false;
  shifting_ = true;
  sr_ |= SR_TXE;
  sr_ &= ~SR_TC;
  if (!mcu_.gpio(Port::A).is_alternate_output(kTxPin)) {
    mcu_.warn("USART1 transmits while PA9 (TX) is not an alternate-function output: "
              "nothing reaches the console");
  } else {
    const Time now = mcu_.now();
    output_.push_back(static_cast<char>(byte));
    output_times_.push_back(now);
    for (const auto& listener : listeners_) listener(static_cast<char>(byte), now);
  }
  char_event_ = mcu_.scheduler().after(char_time(), [this] { end_char(); });
}

void Usart::start_idle_frame() {
  shifting_ = true;
  char_event_ = mcu_.scheduler().after(char_time(), [this] { end_char(); });
}

void Usart::end_char() {
  char_event_ = 0;
  shifting_ = false;
  if (!tdr_full_) {
    sr_ |= SR_TC;  // nothing loaded: the transmission is complete
  } else if ((cr1_ & CR1_UE) && (cr1_ & CR1_TE)) {
    start_char(tdr_);
  }
}

}  // namespace sim
