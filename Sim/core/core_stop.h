// How a core's run stands, the same record for both cores (the native core
// and the emulated one), the runner, the soak and the gdb server: whether the
// firmware still runs and, once it stopped, when, where and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scheduler.h"

namespace sim {

enum class CoreState : std::uint8_t {
  Running,   // the firmware runs (or was suspended at the requested time)
  Stopped,   // an endless loop no exception can leave (Error_Handler, the default handler)
  Faulted,   // a fault was raised, or the core locked up
  Returned,  // the entry function returned (the native core's reset handler never should)
};

struct CoreStop {
  CoreState state = CoreState::Running;
  Time time = 0;                    // virtual time of the stop
  std::optional<std::uint32_t> pc;  // where the core spins or locked up (the emulated core)
  std::string place;                // the handler or symbol holding it ("Error_Handler")
  std::string fault;  // the fault raised, with the faulting instruction (empty if none)

  // Whether the core stopped for good: stopped or faulted (a returned entry is no stop).
  bool stopped() const { return state == CoreState::Stopped || state == CoreState::Faulted; }
};

}  // namespace sim
