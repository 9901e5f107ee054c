// The scripted peer transmitter of the runner: puts a scenario's packets on
// the virtual board's radio channel at their times.
#pragma once

#include "channel.h"
#include "scenario.h"

namespace sim {
class Scheduler;
}  // namespace sim

namespace runner {

// The transmission a scenario line puts on the channel.
sim::Transmission to_transmission(const PeerPacket& packet);

// Schedules every packet of `scenario` on `channel`. Call after the board is
// configured and before it runs.
void schedule_peer(const Scenario& scenario, sim::Channel& channel);

}  // namespace runner
