// Several radio test boards on one air, as on a bench where boards are
// tested against each other. Each board is the ARM image on an emulated
// Cortex-M3 of its own, with its own MCU peripherals, transceiver, RAM and
// scheduler; the channel is shared, with a scheduler of its own for the air:
// the scripted peer's packets, and the start and end of every transmission
// as the receivers hear them.
//
// Time: the boards take turns. A turn runs each board, alone, up to the same
// instant, then the air's events up to that instant. Turns end at every event
// of the air and at least every kSyncQuantum of virtual time. A board's own
// hardware keeps exact time; what another board does reaches it at the end
// of the turn: a transmission that a board begins is heard by the others up
// to one quantum late. That is well inside what a receiver allows itself to
// lock: four LoRa symbols of the preamble, 512 us at the shortest (SF6,
// 500 kHz), or the FSK preamble's bytes beyond the detector's (24 bits with
// five bytes: 100 us at 240 kbit/s). The start recorded on the air is the
// exact time all the same, and collisions and capture are decided on it.
// The order of the turns is fixed, so a run is deterministic.
//
// Board k (named 'A' + k) is held in reset until k times the stagger, and
// placed k times the spacing metres along a line: the channel's path-loss
// model gives each receiver its level. A single board shares the air's
// scheduler and runs exactly as the board alone does.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "channel.h"
#include "emulated_core.h"
#include "hardware.h"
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
};

class Testbed {
 public:
  static constexpr int kMaxBoards = 26;  // named A to Z
  static constexpr Time kSyncQuantum = 100 * kUs;

  // `image` must fit the core (EmulatedCore::fits) and outlive the testbed.
  Testbed(const ElfImage& image, const TestbedOptions& options);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  static char name(int board) { return static_cast<char>('A' + board); }
  int size() const { return static_cast<int>(boards_.size()); }
  BoardHardware& hardware(int board) { return *boards_[index(board)].hardware; }
  const BoardHardware& hardware(int board) const { return *boards_[index(board)].hardware; }
  // The board's scheduler (the air's with a single board).
  Scheduler& scheduler(int board) { return *boards_[index(board)].clock; }
  // The board's core; null while the board is held in reset.
  const EmulatedCore* core(int board) const { return boards_[index(board)].core.get(); }
  EmulatedCore* core(int board) { return boards_[index(board)].core.get(); }
  Time reset_time(int board) const { return boards_[index(board)].reset_at; }

  Scheduler& air() { return air_; }
  Channel& channel() { return channel_; }
  // The instant every board and the air have reached.
  Time now() const { return now_; }
  // True while some board runs or is still to leave reset.
  bool any_running() const;

  // Runs every board and the air to `t`. A board that stopped or faulted
  // stays halted while time goes on.
  void run_until(Time t);

  // Runs one board alone to `t` (a debugger's step), the air not with it.
  void run_board_until(int board, Time t);

  // A reset of one board at the present time, the one path of every reset:
  // a power-on reset (its MCU and its chip together,
  // BoardHardware::power_cycle) with `image` loaded into the new core (the
  // board's image so far when null; it must fit the core and outlive the
  // testbed), or a system reset (BoardHardware::system_reset), whose new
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
  struct Board {
    std::unique_ptr<Scheduler> own_clock;  // none with a single board
    Scheduler* clock = nullptr;            // own_clock, or the air's
    std::unique_ptr<BoardHardware> hardware;
    std::unique_ptr<EmulatedCore> core;
    Time reset_at = 0;
    const ElfImage* image = nullptr;
  };
  static std::size_t index(int board) { return static_cast<std::size_t>(board); }
  void turn(Time t);
  // Runs board `k`'s core to `t`, carrying out the system resets it requests.
  void run_core(int k, Time t);
  void release_from_reset();

  Scheduler air_;
  Channel channel_;
  std::vector<Board> boards_;
  Time now_ = 0;
  std::vector<std::function<void(int, EmulatedCore&)>> reset_listeners_;
};

}  // namespace sim
