// The radio channel of the virtual board: a shared medium on which
// transmissions (frequency, modem parameters, power, duration, payload) are
// events in virtual time. Receivers tuned to the same frequency and
// parameters hear them; overlapping transmissions collide. Tests and the
// scripted peer inject packets and see what the board's chip transmitted.
#pragma once

#include <cstdint>

#include "scheduler.h"

namespace sim {

class Channel {
 public:
  Channel(Scheduler& scheduler, std::uint64_t seed);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
};

}  // namespace sim
