// The virtual board of the native build: one board's hardware (hardware.h)
// on a radio channel of its own, and the native core that runs the firmware
// linked into this process. One board per process, like the firmware's
// static state.
//
// Two ways to drive the firmware:
//  - boot() then run_until()/run_for(): the firmware runs from its reset
//    vector on a coroutine of its own and is suspended at the first bus
//    access or wait point at or after the requested virtual time (or when
//    it halts).
//  - Direct calls from a test: the test calls firmware functions itself;
//    their bus accesses still advance virtual time and take interrupts.
//    advance() lets time pass with the core idle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hardware.h"
#include "native_core.h"
#include "run_target.h"
#include "scheduler.h"

namespace sim {

class Mcu;
class NativeCore;
class Sx1276;
class Channel;

class NativeBoard final : public RunTarget {
 public:
  static NativeBoard& instance();

  // Before the first platform call or boot().
  void configure(const BoardOptions& options);
  const BoardOptions& options() const;

  Scheduler& scheduler();
  Mcu& mcu();
  NativeCore& core();
  Sx1276& chip();
  Channel& channel() override;
  Hardware& hardware();
  Time now() const override;

  // The board as a run target: one board, whose scheduler is the air's too.
  int size() const override { return 1; }
  Hardware& hardware(int) override { return hardware(); }
  Scheduler& scheduler(int) override { return scheduler(); }
  Scheduler& air() override { return scheduler(); }
  // The native core's stop record (Running before boot()).
  CoreStop stop(int board = 0) const override;

  // The firmware from reset: prepares its reset handler (from the vector
  // table its platform layer registered) on a coroutine of its own (1 MiB
  // stack); nothing runs before run_until().
  void boot();
  // The same with another entry function (tests: a fake firmware, or a
  // firmware function that may halt). Only one of boot()/start() per process.
  void start(std::function<void()> entry);
  bool booted() const;
  // Runs the firmware until the first bus access or wait point at or after
  // `t`, until it halts, or until its entry returns. A later call resumes it. When the core
  // has halted or main has returned, time still advances to `t` with the
  // core stopped (the chip and the channel go on) and the same reason is
  // returned. Without boot()/start() this is advance() to `t`.
  CoreState run_until(Time t) override;
  CoreState run_for(Time d) { return run_until(now() + d); }
  bool halted() const;  // the core stopped with interrupts disabled or in a fault handler
  const std::string& halt_reason() const;

  // Core idle (test-driven mode): events and interrupts are delivered, the
  // handlers run on the calling thread. After boot()/start() the core is not
  // idle: this is run_for(d).
  void advance(Time d);

  // Called for each completed console line (after its "\n"), e.g. to print
  // the console live (the bytes and the unfinished line: hardware()).
  void on_console_line(std::function<void(const ConsoleLine&)> listener);

  // Traces (see Hardware), flushed whenever run_until or advance
  // returns and at exit. False if the file cannot be opened.
  bool open_vcd(const std::string& path, const VcdSelection& window = {});
  bool open_spi_trace(const std::string& path);

 private:
  NativeBoard();
  ~NativeBoard() override;
  NativeBoard(const NativeBoard&) = delete;  // the one board of the process
  NativeBoard& operator=(const NativeBoard&) = delete;
  void build_board();  // models and wiring, on first use
  struct Impl;
  Impl* impl_;
};

inline NativeBoard& native_board() { return NativeBoard::instance(); }

}  // namespace sim
