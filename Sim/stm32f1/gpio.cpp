/*
 * Works out the level of each pin of one port from its configuration, the output register, the
 * peripherals and whatever drives it from outside. Register writes, drive(), force(), release()
 * and set_alternate_level() each update their own piece of state and then call refresh() for the
 * pins concerned. refresh() alone computes levels_ and tells the Mcu about pins that changed.
 * State must therefore be stored before refresh() runs, and code that skips the call leaves
 * levels_ out of date.
 */
#include "gpio.h"

#include "mcu.h"

namespace sim {

namespace {

// Each pin has four bits, MODE in the lower two and CNF in the upper two, so pin n starts at bit
// 4n. config() returns the two together.
constexpr Field kCrlFields[] = {
    {"MODE0", 0, 2, "pin 0 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF0", 2, 2, "pin 0 configuration"},
    {"MODE1", 4, 2, "pin 1 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF1", 6, 2, "pin 1 configuration"},
    {"MODE2", 8, 2, "pin 2 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF2", 10, 2, "pin 2 configuration"},
    {"MODE3", 12, 2, "pin 3 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF3", 14, 2, "pin 3 configuration"},
    {"MODE4", 16, 2, "pin 4 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF4", 18, 2, "pin 4 configuration"},
    {"MODE5", 20, 2, "pin 5 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF5", 22, 2, "pin 5 configuration"},
    {"MODE6", 24, 2, "pin 6 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF6", 26, 2, "pin 6 configuration"},
    {"MODE7", 28, 2, "pin 7 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF7", 30, 2, "pin 7 configuration"},
};
// Bit positions start again from 0: pin 8 sits where pin 0 does in CRL.
constexpr Field kCrhFields[] = {
    {"MODE8", 0, 2, "pin 8 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF8", 2, 2, "pin 8 configuration"},
    {"MODE9", 4, 2, "pin 9 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF9", 6, 2, "pin 9 configuration"},
    {"MODE10", 8, 2, "pin 10 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF10", 10, 2, "pin 10 configuration"},
    {"MODE11", 12, 2, "pin 11 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF11", 14, 2, "pin 11 configuration"},
    {"MODE12", 16, 2, "pin 12 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF12", 18, 2, "pin 12 configuration"},
    {"MODE13", 20, 2, "pin 13 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF13", 22, 2, "pin 13 configuration"},
    {"MODE14", 24, 2, "pin 14 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF14", 26, 2, "pin 14 configuration"},
    {"MODE15", 28, 2, "pin 15 mode: 0 input, 1..3 output (10, 2, 50 MHz)"},
    {"CNF15", 30, 2, "pin 15 configuration"},
};
constexpr Field kIdrFields[] = {
    {"IDR0", 0, 1, "pin 0 input level"},
    {"IDR1", 1, 1, "pin 1 input level"},
    {"IDR2", 2, 1, "pin 2 input level"},
    {"IDR3", 3, 1, "pin 3 input level"},
    {"IDR4", 4, 1, "pin 4 input level"},
    {"IDR5", 5, 1, "pin 5 input level"},
    {"IDR6", 6, 1, "pin 6 input level"},
    {"IDR7", 7, 1, "pin 7 input level"},
    {"IDR8", 8, 1, "pin 8 input level"},
    {"IDR9", 9, 1, "pin 9 input level"},
    {"IDR10", 10, 1, "pin 10 input level"},
    {"IDR11", 11, 1, "pin 11 input level"},
    {"IDR12", 12, 1, "pin 12 input level"},
    {"IDR13", 13, 1, "pin 13 input level"},
    {"IDR14", 14, 1, "pin 14 input level"},
    {"IDR15", 15, 1, "pin 15 input level"},
};
constexpr Field kOdrFields[] = {
    {"ODR0", 0, 1, "pin 0 output level (pull direction of a pulled input)"},
    {"ODR1", 1, 1, "pin 1 output level (pull direction of a pulled input)"},
    {"ODR2", 2, 1, "pin 2 output level (pull direction of a pulled input)"},
    {"ODR3", 3, 1, "pin 3 output level (pull direction of a pulled input)"},
    {"ODR4", 4, 1, "pin 4 output level (pull direction of a pulled input)"},
    {"ODR5", 5, 1, "pin 5 output level (pull direction of a pulled input)"},
    {"ODR6", 6, 1, "pin 6 output level (pull direction of a pulled input)"},
    {"ODR7", 7, 1, "pin 7 output level (pull direction of a pulled input)"},
    {"ODR8", 8, 1, "pin 8 output level (pull direction of a pulled input)"},
    {"ODR9", 9, 1, "pin 9 output level (pull direction of a pulled input)"},
    {"ODR10", 10, 1, "pin 10 output level (pull direction of a pulled input)"},
    {"ODR11", 11, 1, "pin 11 output level (pull direction of a pulled input)"},
    {"ODR12", 12, 1, "pin 12 output level (pull direction of a pulled input)"},
    {"ODR13", 13, 1, "pin 13 output level (pull direction of a pulled input)"},
    {"ODR14", 14, 1, "pin 14 output level (pull direction of a pulled input)"},
    {"ODR15", 15, 1, "pin 15 output level (pull direction of a pulled input)"},
};
// The lower half sets and the upper half resets, so the reset bit of pin n is bit n + 16.
constexpr Field kBsrrFields[] = {
    {"BS0", 0, 1, "set pin 0"},
    {"BS1", 1, 1, "set pin 1"},
    {"BS2", 2, 1, "set pin 2"},
    {"BS3", 3, 1, "set pin 3"},
    {"BS4", 4, 1, "set pin 4"},
    {"BS5", 5, 1, "set pin 5"},
    {"BS6", 6, 1, "set pin 6"},
    {"BS7", 7, 1, "set pin 7"},
    {"BS8", 8, 1, "set pin 8"},
    {"BS9", 9, 1, "set pin 9"},
    {"BS10", 10, 1, "set pin 10"},
    {"BS11", 11, 1, "set pin 11"},
    {"BS12", 12, 1, "set pin 12"},
    {"BS13", 13, 1, "set pin 13"},
    {"BS14", 14, 1, "set pin 14"},
    {"BS15", 15, 1, "set pin 15"},
    {"BR0", 16, 1, "reset pin 0"},
    {"BR1", 17, 1, "reset pin 1"},
    {"BR2", 18, 1, "reset pin 2"},
    {"BR3", 19, 1, "reset pin 3"},
    {"BR4", 20, 1, "reset pin 4"},
    {"BR5", 21, 1, "reset pin 5"},
    {"BR6", 22, 1, "reset pin 6"},
    {"BR7", 23, 1, "reset pin 7"},
    {"BR8", 24, 1, "reset pin 8"},
    {"BR9", 25, 1, "reset pin 9"},
    {"BR10", 26, 1, "reset pin 10"},
    {"BR11", 27, 1, "reset pin 11"},
    {"BR12", 28, 1, "reset pin 12"},
    {"BR13", 29, 1, "reset pin 13"},
    {"BR14", 30, 1, "reset pin 14"},
    {"BR15", 31, 1, "reset pin 15"},
};
constexpr Field kBrrFields[] = {
    {"BR0", 0, 1, "reset pin 0"},
    {"BR1", 1, 1, "reset pin 1"},
    {"BR2", 2, 1, "reset pin 2"},
    {"BR3", 3, 1, "reset pin 3"},
    {"BR4", 4, 1, "reset pin 4"},
    {"BR5", 5, 1, "reset pin 5"},
    {"BR6", 6, 1, "reset pin 6"},
    {"BR7", 7, 1, "reset pin 7"},
    {"BR8", 8, 1, "reset pin 8"},
    {"BR9", 9, 1, "reset pin 9"},
    {"BR10", 10, 1, "reset pin 10"},
    {"BR11", 11, 1, "reset pin 11"},
    {"BR12", 12, 1, "reset pin 12"},
    {"BR13", 13, 1, "reset pin 13"},
    {"BR14", 14, 1, "reset pin 14"},
    {"BR15", 15, 1, "reset pin 15"},
};
constexpr Field kLckrFields[] = {
    {"LCK0", 0, 1, "lock pin 0 configuration"},
    {"LCK1", 1, 1, "lock pin 1 configuration"},
    {"LCK2", 2, 1, "lock pin 2 configuration"},
    {"LCK3", 3, 1, "lock pin 3 configuration"},
    {"LCK4", 4, 1, "lock pin 4 configuration"},
    {"LCK5", 5, 1, "lock pin 5 configuration"},
    {"LCK6", 6, 1, "lock pin 6 configuration"},
    {"LCK7", 7, 1, "lock pin 7 configuration"},
    {"LCK8", 8, 1, "lock pin 8 configuration"},
    {"LCK9", 9, 1, "lock pin 9 configuration"},
    {"LCK10", 10, 1, "lock pin 10 configuration"},
    {"LCK11", 11, 1, "lock pin 11 configuration"},
    {"LCK12", 12, 1, "lock pin 12 configuration"},
    {"LCK13", 13, 1, "lock pin 13 configuration"},
    {"LCK14", 14, 1, "lock pin 14 configuration"},
    {"LCK15", 15, 1, "lock pin 15 configuration"},
    {"LCKK", 16, 1, "lock key"},
};

constexpr std::uint32_t kPins = 0xFFFFu;
constexpr std::uint32_t kLockBits = 0x1FFFFu;  // LCK0..15 and LCKK
constexpr std::uint32_t LCKK = 1u << 16;

// BSRR and BRR read 0: they act on ODR and store nothing. The lock key
// sequence of LCKR is not modelled: the lock bits are stored as written.
constexpr Register kTable[] = {
    {Gpio::CRL, "CRL", Gpio::kResetCr, 0xFFFFFFFFu, 0, 0, kWriteHook,
     "configuration of pins 0..7", kCrlFields},
    {Gpio::CRH, "CRH", Gpio::kResetCr, 0xFFFFFFFFu, 0, 0, kWriteHook,
     "configuration of pins 8..15", kCrhFields},
    {Gpio::IDR, "IDR", 0, 0, 0, 0, kReadHook, "input data", kIdrFields},
    {Gpio::ODR, "ODR", 0, kPins, 0, 0, kWriteHook, "output data", kOdrFields},
    {Gpio::BSRR, "BSRR", 0, 0, 0, 0, kWriteHook, "bit set/reset (set wins)", kBsrrFields},
    {Gpio::BRR, "BRR", 0, 0, 0, 0, kWriteHook, "bit reset", kBrrFields},
    {Gpio::LCKR, "LCKR", 0, kLockBits, 0, 0, kNoHooks, "configuration lock", kLckrFields},
};

// Indexed by the Port value in the constructor, so the order must follow that enum.
constexpr const char* kPortNames[kPortCount] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD",
                                                "GPIOE", "GPIOF", "GPIOG"};

}  // namespace

// Name and address both come from the port number: port 2 is GPIOC at kBaseA + 2 * kStride.
Gpio::Gpio(Mcu& mcu, Port port)
    : Peripheral(kPortNames[static_cast<int>(port)],
                 kBaseA + static_cast<std::uint32_t>(port) * kStride, kTable),
      mcu_(mcu),
      port_(port) {}

// For pin 10 this picks CRH and shifts by 8, giving bits 11:8. The result is the whole nibble,
// with CNF in bits 3:2 and MODE in bits 1:0.
std::uint32_t Gpio::config(int pin) const {
  return (stored(pin < 8 ? kCrl : kCrh) >> (4 * (pin % 8))) & 0xFu;
}

// The index can be ignored because IDR is the only register with a read hook.
std::uint32_t Gpio::on_read(std::uint8_t, bool) {
  // IDR: the pin levels; analog inputs read 0.
  std::uint16_t analog = 0;
  for (int pin = 0; pin < kPinsPerPort; ++pin) {
    if (config(pin) == kCnfAnalog) analog = static_cast<std::uint16_t>(analog | (1u << pin));
  }
  // Analog pins are hidden only in the register read. levels_ keeps their real level, and
  // refresh() still reports its changes.
  return levels_ & ~analog;
}

void Gpio::on_write(std::uint8_t index, std::uint32_t old, std::uint32_t next, std::uint32_t value,
                    std::uint32_t) {
  switch (index) {
    case kCrl:
    case kCrh: {
      // Fields of locked pins keep their configuration.
      const std::uint32_t lckr = stored(kLckr);
      // The lock works only while LCKK is set. Since LCKR is stored as written, clearing LCKK
      // unlocks the pins again.
      if (lckr & LCKK) {
        for (int i = 0; i < 8; ++i) {
          const int pin = (index == kCrl ? 0 : 8) + i;
          // The lock bit is found by pin number but the nibble by position in the register. For
          // pin 10 in CRH, i is 2, so bits 11:8 are taken from the old value and the other pins
          // accept the new one.
          if ((lckr >> pin) & 1u) next = (next & ~(0xFu << (4 * i))) | (old & (0xFu << (4 * i)));
        }
      }
      // refresh() reads the configuration back through config(), so the store has to come first.
      stored(index) = next;
      refresh(static_cast<std::uint16_t>(index == kCrl ? 0x00FFu : 0xFF00u));
      return;
    }
    case kOdr:
      stored(kOdr) = next;
      // Only toggled bits are refreshed: 0x0003 to 0x0006 gives 0x0005. Input pins are included,
      // as their output bit may be the pull direction.
      refresh(static_cast<std::uint16_t>(old ^ next));
      return;
    case kBsrr: {
      // Works on the raw written value, because BSRR has no writable bits and stores nothing. A
      // write of 0x00030001 gives set = 1 and reset = 3 & ~1 = 2, so pin 0 goes high and pin 1 low
      // although both reset bits were written.
      const std::uint32_t set = value & kPins;
      const std::uint32_t reset = (value >> 16) & ~set;
      set_odr((stored(kOdr) & ~reset) | set);
      return;
    }
    // BRR is the only one left for this case: IDR and LCKR have no write hook.
    default: {  // BRR
      set_odr(stored(kOdr) & ~(value & kPins));
      return;
    }
  }
}

// Writing stored(kOdr) directly does not pass through on_write(), so the refresh of the changed
// pins is repeated here for BSRR and BRR.
void Gpio::set_odr(std::uint32_t odr) {
  const std::uint32_t old = stored(kOdr);
  stored(kOdr) = odr;
  refresh(static_cast<std::uint16_t>(old ^ odr));
}

void Gpio::on_reset() {
  // Every pin a floating input again, no peripheral driving one: levels
  // follow what drives them from outside.
  alternate_level_ = 0;
  // The external state, driven_ and forced_, is kept on purpose, so a pin held high from outside
  // stays high through the reset. All 16 pins are recomputed, but only those whose level differs
  // are reported.
  refresh(0xFFFFu);
}

// With driven false the pin is let go, and refresh() falls back to the pull or to low; the level
// passed in is still recorded but has no effect until the pin is driven again.
void Gpio::drive(int pin, bool driven, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  driven_ = driven ? (driven_ | bit) : (driven_ & ~bit);
  drive_level_ = high ? (drive_level_ | bit) : (drive_level_ & ~bit);
  refresh(bit);
}

// Takes precedence over drive() until release(). Calls to drive() in between are still recorded
// and show once the pin is released.
void Gpio::force(int pin, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  forced_ |= bit;
  force_level_ = high ? (force_level_ | bit) : (force_level_ & ~bit);
  refresh(bit);
}

// Only the forced flag is cleared. The old force level can remain, as it is not read without the
// flag and force() sets it anew.
void Gpio::release(int pin) {
  forced_ = static_cast<std::uint16_t>(forced_ & ~(1u << pin));
  refresh(static_cast<std::uint16_t>(1u << pin));
}

// The level is recorded whatever the pin's configuration. It shows only while the pin is an
// alternate function output, so a peripheral may set it before the firmware switches the pin over.
void Gpio::set_alternate_level(int pin, bool high) {
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
  alternate_level_ = high ? (alternate_level_ | bit) : (alternate_level_ & ~bit);
  refresh(bit);
}

// Takes a mask of the pins to recompute. Passing too many is harmless, since unchanged levels are
// not reported, but leaving out an affected pin keeps its old level.
void Gpio::refresh(std::uint16_t pins) {
  for (int pin = 0; pin < kPinsPerPort; ++pin) {
    if (!((pins >> pin) & 1u)) continue;
    const auto bit_of = [pin](std::uint16_t word) { return ((word >> pin) & 1u) != 0; };
    const std::uint32_t cfg = config(pin);
    const bool output = (cfg & kModeMask) != 0;
    // CNF stays in bits 3:2 without a shift, so kCnfPull and the masks 0x8 and 0x4 below apply to
    // the nibble as it is.
    const std::uint32_t cnf = cfg & 0xCu;
    // What the pin reads as when nothing on the chip drives it.
    bool outside = false;  // floating: reads low on this board
    // The order sets the priority: a forced level, then an external driver, then the pull
    // resistor, which exists only for inputs.
    if (bit_of(forced_)) {
      outside = bit_of(force_level_);
    } else if (bit_of(driven_)) {
      outside = bit_of(drive_level_);
    } else if (!output && cnf == kCnfPull) {
      outside = bit_of(odr());  // the pull direction follows the output register
    }
    bool high = false;
    if (!output) {
      high = outside;
    } else {
      const bool alternate = (cnf & 0x8u) != 0;
      const bool open_drain = (cnf & 0x4u) != 0;
      // CNF bit 3 selects the source: the peripheral's level if set, the output register if clear.
      const bool out = alternate ? bit_of(alternate_level_) : bit_of(odr());
      // An open-drain output can only pull low, so it is high only if its own output is 1 and the
      // outside is high. With output 1 and no external driver it reads low, as outputs get no pull
      // here. A push-pull output ignores the outside, even a forced level.
      high = open_drain ? (out && outside) : out;
    }
    if (high != bit_of(levels_)) {
      // levels_ is updated before the call below, so code reached from pin_changed() that reads
      // IDR sees the new level of this pin. Higher-numbered pins in the same refresh still have
      // their old level then, as pins are handled in ascending order.
      levels_ = static_cast<std::uint16_t>(high ? (levels_ | (1u << pin)) : (levels_ & ~(1u << pin)));
      mcu_.pin_changed(port_, pin, high);
    }
  }
}

}  // namespace sim
