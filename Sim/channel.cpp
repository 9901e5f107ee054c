/*
 * Constructs and destroys a channel, using neither the scheduler nor the seed.
 */
#include "channel.h"

namespace sim {

Channel::Channel(Scheduler&, std::uint64_t) {}
Channel::~Channel() = default;

}  // namespace sim
