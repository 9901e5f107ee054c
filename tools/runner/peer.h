// The scripted peer transmitter of the runner: puts a scenario's packets on
// the virtual board's radio channel at their times.
#pragma once

#include "scenario.h"

namespace sim {
class Scheduler;
class Channel;
}  // namespace sim

namespace runner {

// Schedules every packet of `scenario` on `channel`. Call after the board is
// configured and before it runs.
void schedule_peer(const Scenario& scenario, sim::Scheduler& scheduler, sim::Channel& channel);

}  // namespace runner
