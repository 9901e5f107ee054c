/*
 * Runs an endless loop over four one-shot timers, of which only the last is armed. A pass returns
 * at once while the tick is unchanged. On a new tick it disarms each expired timer before running
 * its callback, which lets the step callback arm its own timer again.
 */
#include "speed_firmware.h"

#include "hal.h"
#include "sim_test_util.h"

namespace speedfw {

std::uint32_t step_count = 0;

namespace {

struct Timer {
  std::uint32_t timestamp;
  std::uint32_t reload;
  bool started;
  void (*callback)();
};

constexpr std::uint32_t kStepPeriodMs = 2000;

Timer timers[4];
std::uint32_t last_pass_tick = 0;

void start(Timer& t) {
  if (t.started) return;
  t.timestamp = HAL_GetTick();
  t.started = true;
}

void on_step() {
  ++step_count;
  timers[3].reload = kStepPeriodMs;
  start(timers[3]);
}

// Tests and disarms an expired timer in one step with respect to interrupts.
bool take_expiry(Timer& t) {
  const std::uint32_t primask = __get_PRIMASK();
  __disable_irq();
  bool expired = false;
  // Unsigned subtraction survives tick wrap: started at 0xFFFFFF00, tick 0x6D0 gives 0x7D0, the
  // full 2000 ms.
  if (t.started && HAL_GetTick() - t.timestamp >= t.reload) {
    t.started = false;
    expired = true;
  }
  __set_PRIMASK(primask);
  return expired;
}

void service() {
  if (HAL_GetTick() == last_pass_tick) return;
  last_pass_tick = HAL_GetTick();
  for (Timer& t : timers) {
    if (take_expiry(t) && t.callback != nullptr) t.callback();
  }
}

}  // namespace

void main_loop() {
  simtest::init_core();
  simtest::configure_oscillator();
  simtest::configure_clocks();
  for (Timer& t : timers) t = Timer{0, 0, false, nullptr};
  timers[3].callback = on_step;
  timers[3].reload = kStepPeriodMs;
  start(timers[3]);
  while (true) service();
}

}  // namespace speedfw
