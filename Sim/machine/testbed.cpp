#include "testbed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "board_factory.h"
#include "sx1276_model.h"

namespace sim {

// ---------------------------------------------------------------- the crew

// Threads that run the boards of a turn beside the caller's: each takes the
// next board not yet taken until none is left. Which thread runs a board
// changes nothing: a board touches only what is its own.
class Testbed::Crew {
 public:
  explicit Crew(int helpers) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Crew() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs job(0) .. job(count - 1), the caller's thread among the crew's;
  // returns when all are done. An exception of a job is raised here.
  template <typename Job>
  void run(std::size_t count, Job& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = [&job](std::size_t i) { job(i); };
      count_ = count;
      next_.store(0);
      busy_ = threads_.size();
      ++round_;
    }
    start_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
      }
      work();
      const std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
  void work() {
    for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
      try {
        job_(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  bool quit_ = false;
  std::uint64_t round_ = 0;
  std::size_t busy_ = 0;
  std::function<void(std::size_t)> job_;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr failure_;
};

// ---------------------------------------------------------------- the testbed

Testbed::Testbed(const ElfImage& image, const TestbedOptions& options)
    : channel_(air_, options.board.seed) {
  const int count = std::clamp(options.boards, 1, kMaxBoards);
  boards_.resize(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Slot& b = boards_[index(k)];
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
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads_ = std::clamp(options.threads > 0 ? options.threads : cores, 1, count);
  release_from_reset();
}

Testbed::~Testbed() = default;

CoreStop Testbed::stop(int board) const {
  const EmulatedCore* c = core(board);
  return c != nullptr ? c->stop() : CoreStop{};
}

bool Testbed::any_running() const {
  return std::any_of(boards_.begin(), boards_.end(), [](const Slot& b) {
    return b.core == nullptr || b.core->state() == CoreState::Running;
  });
}

void Testbed::release_from_reset() {
  for (Slot& b : boards_) {
    if (b.core == nullptr && b.reset_at <= now_) {
      b.core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
    }
  }
}

EmulatedCore* Testbed::reset_board(int board, const ElfImage* image, ResetKind kind) {
  Slot& b = boards_[index(board)];
  if (image != nullptr) b.image = image;
  b.parked = false;
  if (kind == ResetKind::System && b.core != nullptr) {
    b.hardware->system_reset();
    auto core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
    core->keep_debug_state(*b.core);
    b.core = std::move(core);
  } else {
    b.core.reset();  // the core goes with the MCU it runs on
    b.hardware->power_cycle();
    b.core = std::make_unique<EmulatedCore>(b.hardware->mcu(), *b.image);
  }
  b.reset_at = std::min(b.reset_at, b.clock->now());
  for (const auto& listener : reset_listeners_) listener(board, *b.core);
  return b.core.get();
}

void Testbed::run_core(int k, Time t, bool may_park) {
  // A request may also come from a run outside the testbed's (a test's call).
  for (;;) {
    if (boards_[index(k)].core->reset_requested()) reset_board(k, nullptr, ResetKind::System);
    EmulatedCore& core = *boards_[index(k)].core;
    if (may_park) {
      core.run_until_or_park(t);
    } else {
      core.run_until(t);
    }
    if (!boards_[index(k)].core->reset_requested()) return;
  }
}

void Testbed::run_board_until(int board, Time t) {
  if (boards_[index(board)].core != nullptr) run_core(board, t);
}

CoreState Testbed::run_until(Time t) {
  if (boards_.size() == 1) {
    // One board: its core runs the air's events with its own.
    run_core(0, t);
    const CoreState state = boards_.front().core->state();
    now_ = std::max(now_, t);
    return state;
  }
  while (now_ < t) turn(std::max(turn_end(t), now_ + 1));
  catch_up_parked(now_);
  return any_running() ? CoreState::Running : boards_.front().core->state();
}

// The earliest instant at which something may reach the air (see the file
// comment), `t` at the latest.
Time Testbed::turn_end(Time t) const {
  Time end = std::min({t, now_ + kMaxTurn, air_.next_event_time()});
  for (const Slot& b : boards_) {
    // From when the MCU may write to the chip: a board held in reset when
    // it leaves it (the turn ends there too), a halted core never, an idle
    // one at its next event, any other at once.
    Time from = kNever;
    if (b.core == nullptr) {
      from = b.reset_at;
      end = std::min(end, b.reset_at);
    } else if (b.core->state() == CoreState::Running) {
      from = b.core->idle_until();
    }
    end = std::min(end, b.hardware->chip().next_air_change(std::max(from, now_)));
  }
  return end;
}

void Testbed::run_boards(Time t, bool may_park) {
  counts_.ran += running_.size();
  auto run = [this, t, may_park](std::size_t i) {
    run_core(static_cast<int>(running_[i] - boards_.data()), t, may_park);
  };
  if (threads_ > 1 && running_.size() > 1) {
    if (!crew_) crew_ = std::make_unique<Crew>(threads_ - 1);
    crew_->run(running_.size(), run);
  } else {
    for (std::size_t i = 0; i < running_.size(); ++i) run(i);
  }
}

void Testbed::turn(Time t) {
  ++counts_.turns;
  channel_.hold();
  running_.clear();
  // A parked core stands up to an iteration of its loop short of the turn's
  // end; it may stay there while nothing reaches it, so not when the air
  // has something for the chips at the end.
  const bool air_quiet = air_.next_event_time() > t;
  for (Slot& b : boards_) {
    if (b.core == nullptr) {
      b.clock->run_until(t);
    } else if (air_quiet && b.core->park_until(t)) {
      b.parked = true;
      ++counts_.parked;
    } else {
      b.parked = false;
      running_.push_back(&b);
    }
  }
  // A board whose run ends in its proven idle loop stops at the loop's
  // head, as a parked one stands (EmulatedCore::run_until_or_park): the
  // next turn takes it on from there without executing the iteration the
  // turn's end falls in, nor proving the loop again.
  run_boards(t, air_quiet);
  for (Slot* b : running_) {
    b->parked = b->core != nullptr && b->core->parked();
    if (b->parked) ++counts_.stood;
  }
  channel_.release();
  // The boards' own changes may have brought the air something at the end.
  if (air_.next_event_time() <= t) catch_up_parked(t);
  air_.run_until(t);
  now_ = t;
  release_from_reset();
}

// The parked boards run the rest of their way to `t`, the end of the turn
// they were parked in.
void Testbed::catch_up_parked(Time t) {
  channel_.hold();
  running_.clear();
  for (Slot& b : boards_) {
    if (b.parked) running_.push_back(&b);
    b.parked = false;
  }
  run_boards(t, false);
  channel_.release();
}

}  // namespace sim
