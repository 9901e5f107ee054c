// A stand-in for the firmware's idle main loop: one-shot millisecond timers
// polled by a service pass that reads the tick the way the firmware's timer
// service does (once per pass while nothing changes; on a new tick once
// more, then once per armed timer inside a masked section).
#pragma once

#include <cstdint>

namespace speedfw {

extern std::uint32_t step_count;  // expiries of the 2000 ms step timer

// Configures the core and clocks, arms the step timer, then services the
// timers forever.
void main_loop();

}  // namespace speedfw
