#include "systick.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr std::uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2,
                        COUNTFLAG = 1u << 16;
constexpr std::uint32_t kLoadMask = 0x00FFFFFFu;

// Time of `cycles` clocks at `hz`, rounded to the nanosecond.
Time cycles_to_time(std::uint64_t cycles, std::uint32_t hz) {
  return (cycles * kSec + hz / 2) / hz;
}
}  // namespace

std::uint32_t SysTick::counter_hz() const {
  const std::uint32_t hclk = mcu_.rcc().hclk_hz();
  return (ctrl_ & CLKSOURCE) ? hclk : hclk / 8;
}

// While counting, the value is the number of clock edges left until the
// next transition to 0. Reaching 0 (or a write of VAL) leaves it at 0 for
// one count before the reload: LOAD + 1 edges to go then.
std::uint32_t SysTick::current_value() const {
  if (next_ == kNever) return val_;
  const Time now = mcu_.now();
  const Time left = next_ > now ? next_ - now : 0;
  const std::uint64_t edges = (std::uint64_t{left} * hz_ + kSec - 1) / kSec;
  return edges > load_ ? 0 : static_cast<std::uint32_t>(edges);
}

void SysTick::restart_from(std::uint32_t value) {
  hz_ = counter_hz();
  if (!(ctrl_ & ENABLE) || load_ == 0 || hz_ == 0) {
    val_ = value;
    next_ = kNever;
    period_ = 0;
    return;
  }
  period_ = cycles_to_time(std::uint64_t{load_} + 1, hz_);
  // From 0 the next clock reloads LOAD, then LOAD clocks down to 0.
  const std::uint64_t to_zero = value == 0 ? std::uint64_t{load_} + 1 : value;
  next_ = mcu_.now() + cycles_to_time(to_zero, hz_);
}

void SysTick::clock_changed() {
  if (next_ == kNever) return;
  restart_from(current_value());
}

void SysTick::expire() {
  ++expiries_;
  countflag_ = true;
  next_ += period_;
  if (ctrl_ & TICKINT) mcu_.nvic().set_pending(Nvic::kSysTick);
}

bool SysTick::read(std::uint32_t offset, bool peek, std::uint32_t& value) {
  switch (offset) {
    case CTRL:
      value = ctrl_ | (countflag_ ? COUNTFLAG : 0);
      if (!peek) countflag_ = false;
      return true;
    case LOAD:
      value = load_;
      return true;
    case VAL:
      value = current_value();
      return true;
    case CALIB:
      value = kCalib;
      return true;
    default:
      return false;
  }
}

bool SysTick::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  switch (offset) {
    case CTRL: {
      const std::uint32_t held = current_value();
      const bool was_on = next_ != kNever;
      ctrl_ = merge_lanes(ctrl_, value, mask) & (ENABLE | TICKINT | CLKSOURCE);
      if (!(ctrl_ & ENABLE)) {
        val_ = held;
        next_ = kNever;
      } else if (!was_on) {
        restart_from(val_);
      } else {
        restart_from(held);  // the clock source may have changed
      }
      return true;
    }
    case LOAD:
      load_ = merge_lanes(load_, value, mask) & kLoadMask;
      // The new value is used at the next reload; a stopped timer (LOAD 0)
      // starts again from the current count.
      if ((ctrl_ & ENABLE) && next_ == kNever) restart_from(val_);
      if (next_ != kNever) period_ = cycles_to_time(std::uint64_t{load_} + 1, hz_);
      if (load_ == 0 && next_ != kNever) {
        val_ = 0;
        next_ = kNever;
      }
      return true;
    case VAL:
      // Any write clears the counter and COUNTFLAG.
      countflag_ = false;
      restart_from(0);
      return true;
    case CALIB:
      return true;  // read-only
    default:
      return false;
  }
}

}  // namespace sim
