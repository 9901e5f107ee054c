#include "board_factory.h"

#include "sx1276_model.h"

namespace sim {

BoardParts build_board(const BoardOptions& options, const BoardSite& site) {
  BoardParts parts;
  if (site.scheduler == nullptr) parts.own_scheduler = std::make_unique<Scheduler>();
  parts.scheduler = site.scheduler != nullptr ? site.scheduler : parts.own_scheduler.get();
  if (site.channel == nullptr) {
    parts.own_channel = std::make_unique<Channel>(*parts.scheduler, options.seed);
  }
  parts.channel = site.channel != nullptr ? site.channel : parts.own_channel.get();
  parts.hardware = std::make_unique<Hardware>(*parts.scheduler, *parts.channel, options);
  // A board on a channel of its own has no neighbour to be distant from.
  if (site.channel != nullptr) parts.channel->place(parts.hardware->chip().node(), site.position_m);
  return parts;
}

}  // namespace sim
