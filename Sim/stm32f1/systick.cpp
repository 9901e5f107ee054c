#include "systick.h"

#include "mcu.h"

namespace sim {

namespace {
constexpr std::uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2,
                        COUNTFLAG = 1u << 16;
constexpr std::uint32_t kLoadMask = 0x00FFFFFFu;

constexpr Field kCtrlFields[] = {
    {"ENABLE", 0, 1, "counter enable"},
    {"TICKINT", 1, 1, "SysTick exception on reaching 0"},
    {"CLKSOURCE", 2, 1, "clock: 1 core clock, 0 core clock / 8"},
    {"COUNTFLAG", 16, 1, "reached 0 since last read"},
};
constexpr Field kLoadFields[] = {{"RELOAD", 0, 24, "reload value"}};
constexpr Field kValFields[] = {{"CURRENT", 0, 24, "current value (a write clears it)"}};
constexpr Field kCalibFields[] = {
    {"TENMS", 0, 24, "reload value for 10 ms"},
    {"SKEW", 30, 1, "TENMS is not exact"},
    {"NOREF", 31, 1, "no reference clock"},
};

constexpr Register kTable[] = {
    {SysTick::CTRL, "CTRL", 0, ENABLE | TICKINT | CLKSOURCE, 0, 0, kReadHook | kWriteHook,
     "control and status", kCtrlFields},
    {SysTick::LOAD, "LOAD", 0, kLoadMask, 0, 0, kWriteHook, "reload value", kLoadFields},
    {SysTick::VAL, "VAL", 0, 0, 0, 0, kReadHook | kWriteHook, "current value", kValFields},
    {SysTick::CALIB, "CALIB", SysTick::kCalib, 0, 0, 0, kNoHooks, "calibration value",
     kCalibFields},
};

// Time of `cycles` clocks at `hz`, rounded to the nanosecond.
Time cycles_to_time(std::uint64_t cycles, std::uint32_t hz) {
  return (cycles * kSec + hz / 2) / hz;
}
}  // namespace

SysTick::SysTick(Mcu& mcu)
    : Peripheral("SysTick", kBase, kTable),
      mcu_(mcu),
      expiry_(mcu.scheduler(), &Event::call<SysTick, &SysTick::expire>, this,
              Event::Order::First) {}

std::uint32_t SysTick::counter_hz() const {
  const std::uint32_t hclk = mcu_.rcc().hclk_hz();
  return (stored(kCtrl) & CLKSOURCE) ? hclk : hclk / 8;
}

// While counting, the value is the number of clock edges left until the
// next transition to 0. Reaching 0 (or a write of VAL) leaves it at 0 for
// one count before the reload: LOAD + 1 edges to go then.
std::uint32_t SysTick::current_value() const {
  if (!running()) return val_;
  const Time now = mcu_.now();
  const Time next = expiry_.time();
  const Time left = next > now ? next - now : 0;
  const std::uint64_t edges = cycles_covering(left, hz_);
  return edges > load() ? 0 : static_cast<std::uint32_t>(edges);
}

void SysTick::restart_from(std::uint32_t value) {
  hz_ = counter_hz();
  if (!(stored(kCtrl) & ENABLE) || load() == 0 || hz_ == 0) {
    val_ = value;
    stop_counting();
    period_ = 0;
    return;
  }
  period_ = cycles_to_time(std::uint64_t{load()} + 1, hz_);
  // From 0 the next clock reloads LOAD, then LOAD clocks down to 0.
  const std::uint64_t to_zero = value == 0 ? std::uint64_t{load()} + 1 : value;
  expiry_.at(mcu_.now() + cycles_to_time(to_zero, hz_));
  expiry_.set_period(period_);
}

void SysTick::clock_changed() {
  if (!running()) return;
  restart_from(current_value());
}

void SysTick::expire() {
  ++expiries_;
  countflag_ = true;
  if (tickint_) mcu_.nvic().set_pending(Nvic::kSysTick);
}

std::uint32_t SysTick::on_read(std::uint8_t index, bool peek) {
  if (index == kVal) return current_value();
  // CTRL: reading clears COUNTFLAG.
  const std::uint32_t value = stored(kCtrl) | (countflag_ ? COUNTFLAG : 0u);
  if (!peek) countflag_ = false;
  return value;
}

void SysTick::on_write(std::uint8_t index, std::uint32_t, std::uint32_t next, std::uint32_t,
                       std::uint32_t) {
  switch (index) {
    case kCtrl: {
      const std::uint32_t held = current_value();
      const bool was_on = running();
      stored(kCtrl) = next;
      tickint_ = (next & TICKINT) != 0;
      if (!(next & ENABLE)) {
        val_ = held;
        stop_counting();
      } else if (!was_on) {
        restart_from(val_);
      } else {
        restart_from(held);  // the clock source may have changed
      }
      return;
    }
    case kLoad:
      stored(kLoad) = next;
      // The new value is used at the next reload; a stopped timer (LOAD 0)
      // starts again from the current count.
      if ((stored(kCtrl) & ENABLE) && !running()) restart_from(val_);
      if (running()) {
        period_ = cycles_to_time(std::uint64_t{load()} + 1, hz_);
        expiry_.set_period(period_);
      }
      if (load() == 0 && running()) {
        val_ = 0;
        stop_counting();
      }
      return;
    default:  // VAL: any write clears the counter and COUNTFLAG
      countflag_ = false;
      restart_from(0);
      return;
  }
}

void SysTick::on_reset() {
  countflag_ = false;
  tickint_ = false;
  val_ = 0;
  stop_counting();
  period_ = 0;
  hz_ = 0;
}

}  // namespace sim
