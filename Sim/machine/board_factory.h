// Putting a board together, the one way every owner of a board does it (the
// native board, the testbed, the test rigs): its scheduler and its channel,
// each its own or shared with other boards, and its hardware on them,
// placed on the channel's line. The core that runs the firmware on the
// board's MCU is the owner's: the native core or an emulated one.
#pragma once

#include <memory>

#include "channel.h"
#include "hardware.h"
#include "scheduler.h"

namespace sim {

// Where a board goes.
struct BoardSite {
  Scheduler* scheduler = nullptr;  // null: a scheduler of the board's own
  Channel* channel = nullptr;      // null: a channel of its own, on the board's scheduler,
                                   // with the board's seed
  double position_m = 0.0;         // the board's place on a shared channel's line
};

// A board's parts. Members go in reverse order: the hardware before the
// channel and the scheduler it runs on.
struct BoardParts {
  std::unique_ptr<Scheduler> own_scheduler;  // none when shared
  std::unique_ptr<Channel> own_channel;      // none when shared
  Scheduler* scheduler = nullptr;
  Channel* channel = nullptr;
  std::unique_ptr<Hardware> hardware;
};

BoardParts build_board(const BoardOptions& options, const BoardSite& site = {});

}  // namespace sim
