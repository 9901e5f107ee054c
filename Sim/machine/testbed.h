// Several radio test boards on one air, as on a bench where boards are
// tested against each other. Each board is the ARM image on an emulated
// Cortex-M3 of its own, with its own MCU peripherals, transceiver, RAM and
// scheduler; the channel is shared, with a scheduler of its own for the air:
// the scripted peer's packets, and the start and end of every transmission
// as the receivers hear them.
//
// Time: the boards take turns. A turn runs each board, alone, up to the same
// instant, then the air's events up to that instant. A turn ends at the
// earliest instant at which something may reach the air: the air's next
// event (a transmission's start or end as receivers hear it, the scripted
// peer's packets), and for every board the soonest its chip may change the
// air (Sx1276::next_air_change): a transmission already set in motion, the
// next byte of an FSK packet, or a transmission the MCU could still start,
// at the earliest from the instant the MCU may next write to the chip. A
// board that idles in a loop its core has proven a fixed point (the idle
// skip's) writes nothing before its next event or SysTick expiry, so a turn
// runs on to that and the chip's shortest way onto the air (about every
// SysTick period while the boards idle); such a board is parked through the
// turn: its core advances exactly as if it ran, without executing
// (EmulatedCore::park_until). So every transmission is heard by the others
// from its exact start; only one cut short by a mode change is heard ending
// up to one turn late. A turn lasts at most kMaxTurn. The start recorded on
// the air is exact all the same, and collisions and capture are decided on
// it.
//
// Threads: within a turn the boards are independent of each other. Each has
// its own models and core; the air does not change while they run (the
// channel is held: what a board does to it, and what its chip reports to
// the air's observers, waits in the board's queue until the turn's end,
// where the queues are applied board by board). So the boards of a turn
// may run on several threads, and a run gives the same results, consoles,
// air log and cycles on any number of threads.
//
// Board k (named 'A' + k) is held in reset until k times the stagger, and
// placed k times the spacing metres along a line: the channel's path-loss
// model gives each receiver its level. A single board shares the air's
// scheduler and runs exactly as the board alone does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "channel.h"
#include "emulated_core.h"
#include "hardware.h"
#include "run_target.h"
#include "scheduler.h"

namespace sim {

// A power-on reset switches the board's supply off and on; a system reset
// is the one the firmware requests (SCB AIRCR SYSRESETREQ): the MCU's
// blocks and the board's reset line, RAM and the debug unit kept as they are.
enum class ResetKind : std::uint8_t { PowerOn, System };

struct TestbedOptions {
  int boards = 1;
  Time stagger = 0;         // board k leaves reset at k * stagger
  double spacing_m = 10.0;  // between neighbouring boards on the line
  BoardOptions board;       // for every board; board k's seed is board.seed + k
  int threads = 0;          // boards run side by side on this many threads; 0: one per core
};

class Testbed final : public RunTarget {
 public:
  static constexpr int kMaxBoards = 26;  // named A to Z
  static constexpr Time kMaxTurn = 1 * kMs;

  // `image` must fit the core (EmulatedCore::fits) and outlive the testbed.
  Testbed(const ElfImage& image, const TestbedOptions& options);
  ~Testbed() override;
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  static char name(int board) { return static_cast<char>('A' + board); }
  int size() const override { return static_cast<int>(boards_.size()); }
  Hardware& hardware(int board) override { return *boards_[index(board)].hardware; }
  const Hardware& hardware(int board) const { return *boards_[index(board)].hardware; }
  // The board's scheduler (the air's with a single board).
  Scheduler& scheduler(int board) override { return *boards_[index(board)].clock; }
  // The board's core; null while the board is held in reset.
  const EmulatedCore* core(int board) const { return boards_[index(board)].core.get(); }
  EmulatedCore* core(int board) { return boards_[index(board)].core.get(); }
  EmulatedCore* emulated_core(int board) override { return core(board); }
  // The board's core's stop record (Running while held in reset).
  CoreStop stop(int board) const override;
  Time reset_time(int board) const { return boards_[index(board)].reset_at; }

  Scheduler& air() override { return air_; }
  Channel& channel() override { return channel_; }
  // The instant every board and the air have reached.
  Time now() const override { return now_; }
  // True while some board runs or is still to leave reset.
  bool any_running() const override;

  // Runs every board and the air to `t`. A board that stopped or faulted
  // stays halted while time goes on. Running while some board runs or is
  // still to leave reset, else board A's state.
  CoreState run_until(Time t) override;

  // Threads the boards run on (1: the caller's alone).
  int threads() const { return threads_; }
  // Turns taken so far, and the board turns in them that ran a core, that
  // parked one, and that ran one whose run ended standing in its idle loop
  // (EmulatedCore::run_until_or_park).
  struct TurnCounts {
    std::uint64_t turns = 0;
    std::uint64_t ran = 0;
    std::uint64_t parked = 0;
    std::uint64_t stood = 0;
  };
  const TurnCounts& turn_counts() const { return counts_; }

  // Runs one board alone to `t` (a debugger's step), the air not with it.
  void run_board_until(int board, Time t);

  // A reset of one board at the present time, the one path of every reset:
  // a power-on reset (its MCU and its chip together,
  // Hardware::power_cycle) with `image` loaded into the new core (the
  // board's image so far when null; it must fit the core and outlive the
  // testbed), or a system reset (Hardware::system_reset), whose new
  // core keeps the debugger's breakpoints and watchpoints. Either way the
  // new core starts from the vector table and virtual time goes on. A board
  // still held in reset leaves it now. Returns the board's new core. The
  // boards' runs carry out the system resets their firmware requests.
  EmulatedCore* reset_board(int board, const ElfImage* image = nullptr,
                            ResetKind kind = ResetKind::PowerOn);
  // Called after every reset of a board with its new core (the gdb server
  // follows its board's core).
  void on_reset(std::function<void(int board, EmulatedCore& core)> listener) {
    reset_listeners_.push_back(std::move(listener));
  }

 private:
  struct Slot {
    std::unique_ptr<Scheduler> own_clock;  // none with a single board (board_factory.h)
    Scheduler* clock = nullptr;            // own_clock, or the air's
    std::unique_ptr<Hardware> hardware;
    std::unique_ptr<EmulatedCore> core;
    Time reset_at = 0;
    const ElfImage* image = nullptr;
    bool parked = false;  // its core parked short of the last turn's end
  };
  class Crew;
  static std::size_t index(int board) { return static_cast<std::size_t>(board); }
  Time turn_end(Time t) const;
  void turn(Time t);
  // Runs the boards of running_ to `t`; those whose runs end in a proven
  // idle loop may stop at its head when `may_park` (run_until_or_park).
  void run_boards(Time t, bool may_park);
  void catch_up_parked(Time t);
  // Runs board `k`'s core to `t`, carrying out the system resets it requests.
  void run_core(int k, Time t, bool may_park = false);
  void release_from_reset();

  Scheduler air_;
  Channel channel_;
  std::vector<Slot> boards_;
  Time now_ = 0;
  int threads_ = 1;
  std::unique_ptr<Crew> crew_;  // the threads beside the caller's, while several run
  std::vector<Slot*> running_;
  TurnCounts counts_;
  std::vector<std::function<void(int, EmulatedCore&)>> reset_listeners_;
};

}  // namespace sim
