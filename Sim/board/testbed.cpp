/*
 * Runs one or more emulated boards in step with a shared air. With several boards, each pass of
 * run_until picks an end time, and turn brings the boards to it one after another, then the air,
 * and only then moves now_ and releases boards whose reset time has come. Resets requested by
 * firmware are carried out inside run_core, so a board can be reset and go on within one turn.
 */
#include "testbed.h"

#include <algorithm>

#include "sx1276.h"

namespace sim {

Testbed::Testbed(const ElfImage& image, const TestbedOptions& options)
    : channel_(air_, options.board.seed) {
  const int count = std::clamp(options.boards, 1, kMaxBoards);
  boards_.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Board& b = boards_[index(k)];
    if (count == 1) {
      b.clock = &air_;
    } else {
      b.own_clock = std::make_unique<Scheduler>();
      b.clock = b.own_clock.get();
    }
    BoardOptions board_options = options.board;
    board_options.seed += static_cast<std::uint64_t>(k);
    b.hardware = std::make_unique<BoardHardware>(*b.clock, channel_, board_options);
    b.reset_at = static_cast<Time>(k) * options.stagger;
    b.image = &image;
    channel_.place(b.hardware->chip().node(), k * options.spacing_m);
  }
  release_from_reset();
}

Testbed::~Testbed() = default;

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

EmulatedCore* Testbed::reset_board(int board, const ElfImage* image, ResetKind kind) {
  Board& b = boards_[index(board)];
  if (image != nullptr) b.image = image;
  if (kind == ResetKind::System && b.core != nullptr) {
    b.hardware->system_reset();
    // The new core is built while the old one still exists, because keep_debug_state reads from
    // it.
    auto core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
    core->keep_debug_state(*b.core);
    b.core = std::move(core);
  } else {
    b.core.reset();  // the core goes with the MCU it runs on
    b.hardware->power_cycle();
    b.core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
  }
  // A board released early records the present time: planned for 300 us and reset at 120 us, it
  // gets 120 us. One already out keeps its earlier time.
  b.reset_at = std::min(b.reset_at, b.clock->now());
  for (const auto& listener : reset_listeners_) listener(board, *b.core);
  return b.core.get();
}

void Testbed::run_core(int k, Time t) {
  // A request may also come from a run outside the testbed's (a test's call).
  for (;;) {
    if (boards_[index(k)].core->reset_requested()) reset_board(k, nullptr, ResetKind::System);
    boards_[index(k)].core->run_until(t);
    if (!boards_[index(k)].core->reset_requested()) return;
  }
}

void Testbed::run_board_until(int board, Time t) {
  if (boards_[index(board)].core != nullptr) run_core(board, t);
}

void Testbed::run_until(Time t) {
  if (boards_.size() == 1) {
    // One board: its core runs the air's events with its own.
    run_core(0, t);
    now_ = std::max(now_, t);
    return;
  }
  while (now_ < t) {
    Time end = std::min({t, now_ + kSyncQuantum, air_.next_event_time()});
    for (const Board& b : boards_) {
      if (b.core == nullptr) end = std::min(end, b.reset_at);
    }
    // An air event already due would give an end no later than now_; the added nanosecond
    // guarantees progress.
    turn(std::max(end, now_ + 1));
  }
}

void Testbed::turn(Time t) {
  for (int k = 0; k < size(); ++k) {
    Board& b = boards_[index(k)];
    if (b.core != nullptr) {
      run_core(k, t);
    } else {
      // A board held in reset has no core to move its clock, so its scheduler is run directly.
      b.clock->run_until(t);
    }
  }
  air_.run_until(t);
  now_ = t;
  release_from_reset();
}

}  // namespace sim
