#include "gpio.h"

#include "mcu.h"

namespace sim {

std::uint32_t Gpio::config(int pin) const {
  return (cr_[pin / 8] >> (4 * (pin % 8))) & 0xFu;
}

bool Gpio::read(std::uint32_t offset, bool, std::uint32_t& value) {
  switch (offset) {
    case CRL:
    case CRH:
      value = cr_[offset / 4];
      return true;
    case IDR: {
      std::uint16_t analog = 0;
      for (int pin = 0; pin < kPinsPerPort; ++pin) {
        if (config(pin) == (kCnfAnalog | 0u)) analog = static_cast<std::uint16_t>(analog | (1u << pin));
      }
      value = levels_ & ~analog;
      return true;
    }
    case ODR:
      value = odr_;
      return true;
    case BSRR:
    case BRR:
      value = 0;  // write-only
      return true;
    case LCKR:
      value = lckr_;
      return true;
    default:
      return false;
  }
}

bool Gpio::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  switch (offset) {
    case CRL:
    case CRH: {
      std::uint32_t& cr = cr_[offset / 4];
      const std::uint32_t old = cr;
      cr = merge_lanes(cr, value, mask);
      // Lanes of locked pins keep their configuration.
      if (lckr_ & 0x10000u) {
        for (int i = 0; i < 8; ++i) {
          const int pin = static_cast<int>(offset / 4) * 8 + i;
          if ((lckr_ >> pin) & 1u) cr = (cr & ~(0xFu << (4 * i))) | (old & (0xFu << (4 * i)));
        }
      }
      refresh(static_cast<std::uint16_t>(offset == CRL ? 0x00FFu : 0xFF00u));
      return true;
    }
    case IDR:
      return true;  // read-only
    case ODR: {
      const std::uint16_t old = odr_;
      odr_ = static_cast<std::uint16_t>(merge_lanes(odr_, value, mask));
      refresh(static_cast<std::uint16_t>(old ^ odr_));
      return true;
    }
    case BSRR: {
      const std::uint16_t set = static_cast<std::uint16_t>(value);
      const std::uint16_t reset = static_cast<std::uint16_t>((value >> 16) & ~set);
      const std::uint16_t old = odr_;
      odr_ = static_cast<std::uint16_t>((odr_ & ~reset) | set);
      refresh(static_cast<std::uint16_t>(old ^ odr_));
      return true;
    }
    case BRR: {
      const std::uint16_t old = odr_;
      odr_ = static_cast<std::uint16_t>(odr_ & ~value);
      refresh(static_cast<std::uint16_t>(old ^ odr_));
      return true;
    }
    case LCKR:
      // The lock key sequence is not modelled: the lock bits are stored.
      lckr_ = merge_lanes(lckr_, value, mask) & 0x1FFFFu;
      return true;
    default:
      return false;
  }
}

void Gpio::drive(int pin, bool driven, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  driven_ = driven ? (driven_ | bit) : (driven_ & ~bit);
  drive_level_ = high ? (drive_level_ | bit) : (drive_level_ & ~bit);
  refresh(bit);
}

void Gpio::force(int pin, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  forced_ |= bit;
  force_level_ = high ? (force_level_ | bit) : (force_level_ & ~bit);
  refresh(bit);
}

void Gpio::release(int pin) {
  forced_ = static_cast<std::uint16_t>(forced_ & ~(1u << pin));
  refresh(static_cast<std::uint16_t>(1u << pin));
}

void Gpio::set_alternate_level(int pin, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  alternate_level_ = high ? (alternate_level_ | bit) : (alternate_level_ & ~bit);
  refresh(bit);
}

void Gpio::refresh(std::uint16_t pins) {
  for (int pin = 0; pin < kPinsPerPort; ++pin) {
    if (!((pins >> pin) & 1u)) continue;
    const auto bit_of = [pin](std::uint16_t word) { return ((word >> pin) & 1u) != 0; };
    const std::uint32_t cfg = config(pin);
    const bool output = (cfg & kModeMask) != 0;
    const std::uint32_t cnf = cfg & 0xCu;
    // What the pin reads as when nothing on the chip drives it.
    bool outside = false;  // floating: reads low on this board
    if (bit_of(forced_)) {
      outside = bit_of(force_level_);
    } else if (bit_of(driven_)) {
      outside = bit_of(drive_level_);
    } else if (!output && cnf == kCnfPull) {
      outside = bit_of(odr_);  // the pull direction follows the output register
    }
    bool high = false;
    if (!output) {
      high = outside;
    } else {
      const bool alternate = (cnf & 0x8u) != 0;
      const bool open_drain = (cnf & 0x4u) != 0;
      const bool out = alternate ? bit_of(alternate_level_) : bit_of(odr_);
      high = open_drain ? (out && outside) : out;
    }
    if (high != bit_of(levels_)) {
      levels_ = static_cast<std::uint16_t>(high ? (levels_ | (1u << pin)) : (levels_ & ~(1u << pin)));
      mcu_.pin_changed(port_, pin, high);
    }
  }
}

}  // namespace sim
