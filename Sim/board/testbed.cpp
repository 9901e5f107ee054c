#include "testbed.h"

#include <algorithm>

#include "board_factory.h"

namespace sim {

Testbed::Testbed(const ElfImage& image, const TestbedOptions& options)
    : channel_(air_, options.board.seed) {
  const int count = std::clamp(options.boards, 1, kMaxBoards);
  boards_.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Board& b = boards_[index(k)];
    BoardOptions board_options = options.board;
    board_options.seed += static_cast<std::uint64_t>(k);
    BoardSite site;
    site.scheduler = count == 1 ? &air_ : nullptr;
    site.channel = &channel_;
    site.position_m = k * options.spacing_m;
    BoardParts parts = build_board(board_options, site);
    b.own_clock = std::move(parts.own_scheduler);
    b.clock = parts.scheduler;
    b.hardware = std::move(parts.hardware);
    b.reset_at = static_cast<Time>(k) * options.stagger;
    b.image = &image;
  }
  release_from_reset();
}

Testbed::~Testbed() = default;

CoreStop Testbed::stop(int board) const {
  const EmulatedCore* c = core(board);
  return c != nullptr ? c->stop() : CoreStop{};
}

bool Testbed::any_running() const {
  return std::any_of(boards_.begin(), boards_.end(), [](const Board& b) {
    return b.core == nullptr || b.core->state() == CoreState::Running;
  });
}

void Testbed::release_from_reset() {
  for (Board& b : boards_) {
    if (b.core == nullptr && b.reset_at <= now_) {
      b.core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
    }
  }
}

EmulatedCore* Testbed::reset_board(int board, const ElfImage* image) {
  Board& b = boards_[index(board)];
  if (image != nullptr) b.image = image;
  b.core.reset();  // the core goes with the MCU it runs on
  b.hardware->power_cycle();
  b.reset_at = std::min(b.reset_at, b.clock->now());
  b.core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
  return b.core.get();
}

CoreState Testbed::run_until(Time t) {
  if (boards_.size() == 1) {
    // One board: its core runs the air's events with its own.
    const CoreState state = boards_.front().core->run_until(t);
    now_ = std::max(now_, t);
    return state;
  }
  while (now_ < t) {
    Time end = std::min({t, now_ + kSyncQuantum, air_.next_event_time()});
    for (const Board& b : boards_) {
      if (b.core == nullptr) end = std::min(end, b.reset_at);
    }
    turn(std::max(end, now_ + 1));
  }
  return any_running() ? CoreState::Running : boards_.front().core->state();
}

void Testbed::turn(Time t) {
  for (Board& b : boards_) {
    if (b.core != nullptr) {
      b.core->run_until(t);
    } else {
      b.clock->run_until(t);
    }
  }
  air_.run_until(t);
  now_ = t;
  release_from_reset();
}

}  // namespace sim
