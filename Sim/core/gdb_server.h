// A GDB remote-serial-protocol server for the ARM image on the emulated core:
// gdb (gdb-multiarch, `target remote :PORT`) attaches over TCP on the local
// host only and sees a Cortex-M3: the registers r0-r12, sp, lr, pc and xpsr
// (described to it as the M-profile feature, so it unwinds through exception
// frames), flash and RAM, the peripheral registers read without side
// effects, breakpoints, single steps, continue and the interrupt (Ctrl-C).
//
// The server drives the run: the core is halted from reset until gdb resumes
// it, and while it is halted nothing runs, so virtual time stands still.
// While it runs, the socket is polled between short slices of execution for
// gdb's interrupt. One debugger, one connection, one board: after gdb
// detaches (or its connection drops) the run goes on without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emulated_core.h"
#include "run_target.h"
#include "scheduler.h"

namespace sim {

// ---------------------------------------------------------------- packets

namespace gdb {

// The modulo-256 sum of the bytes, as the packet's trailer carries it.
std::uint8_t checksum(std::string_view bytes);
// A packet on the wire: "$" payload "#" two hex digits of the checksum of
// what is sent. '}' '#' '$' and '*' in the payload go as '}' followed by the
// byte XOR 0x20 ('*' would start a run-length repeat for gdb).
std::string frame(std::string_view payload);
// The payload of a received packet with its escapes undone.
std::string unescape(std::string_view escaped);

// What arrives from gdb, byte by byte.
struct Input {
  enum class Kind : std::uint8_t {
    Packet,       // a packet with a good checksum (payload unescaped)
    BadChecksum,  // a packet whose checksum does not match: gdb sends it again on '-'
    Ack,          // '+': the last packet arrived
    Nak,          // '-': send the last packet again
    Interrupt,    // 0x03: halt the running target
  };
  Kind kind;
  std::string payload;
  bool operator==(const Input&) const = default;
};

class Decoder {
 public:
  // The bytes received; whatever they complete is appended to `out`.
  void feed(std::string_view bytes, std::vector<Input>& out);

 private:
  enum class State : std::uint8_t { Idle, Payload, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string raw_;  // the payload as sent, escapes included
  int sent_sum_ = 0;
};

}  // namespace gdb

// ---------------------------------------------------------------- the server

class GdbServer {
 public:
  // A power-on reset of the debugged board, with its image reloaded from
  // its file first when `reload`: the board's new core, or nullptr with the
  // reason in `error` (the board as it was).
  using Reset = std::function<EmulatedCore*(bool reload, std::string& error)>;

  // Debugs board `board` of `target`, whose emulated core it must have;
  // the server's runs are the target's (every board and the air). Without
  // `reset` the monitor's reset and extended mode's run are refused.
  GdbServer(RunTarget& target, int board, Reset reset = {});
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port the system picks).
  bool listen(std::uint16_t port, std::string& error);
  std::uint16_t port() const { return port_; }
  // Waits for the debugger to connect (the core stays halted at reset).
  bool accept(std::string& error);

  // Runs the target to virtual time `t`, under the debugger: a halt (a
  // breakpoint, a step, gdb's interrupt, the firmware's stop or fault) is
  // reported to gdb and served here, time standing still, until gdb
  // resumes the core; `on_halt` is called first (the runner prints the
  // console so far). Returns at `t`, when gdb resumes a core that stopped
  // for good, or when gdb killed the run. Detached: the target's run_until(t).
  void run_until(Time t, const std::function<void()>& on_halt = {});
  // gdb killed the run: it ends now.
  bool killed() const { return mode_ == Mode::Killed; }
  // Several boards under one runner, a server each (tools/runner/gdb_run.h):
  // the runner moves the boards in short slices and each server looks after
  // its own core. While gdb holds the core halted, nothing may run.
  bool holding() const { return mode_ == Mode::Halted; }
  bool stepping() const { return mode_ == Mode::Stepping; }
  // Serves gdb until it resumes the core, detaches or kills the run.
  void serve_halted() { serve(); }
  // Before a slice: the step gdb asked for (or the step off a breakpoint).
  void before_slice();
  // After a slice: tells gdb of a halt, a stop or its interrupt.
  void after_slice();
  EmulatedCore& core() { return *core_; }
  // The board was reset by its firmware (a system reset request) and runs
  // on a new core, with the breakpoints and watchpoints of the old one: the
  // server debugs it from now on, in the mode it was in.
  void follow_core(EmulatedCore& core) { core_ = &core; }

  // The run is over (its time reached, or the core stopped for good): gdb
  // hears that the program exited with `exit_status` (when it resumes, if
  // it has the core halted), then the connection closes.
  void finish(int exit_status);

 private:
  enum class Mode : std::uint8_t {
    Halted,    // gdb has the core; packets are served
    Running,   // gdb waits for a stop reply
    Stepping,  // the same, for one instruction
    Free,      // running after `monitor reset run` while gdb believes it halted:
               // packets are served between slices, a halt is told at gdb's next resume
    Detached,  // no debugger (any more): the run goes on
    Killed,    // the run ends
  };

  // Serves packets until gdb resumes the core, detaches or kills the run.
  void serve();
  // Serves the inputs received so far while the mode stays `mode`.
  void serve_inputs(Mode mode);
  void handle(const std::string& packet);
  // qRcmd: a monitor command; its output goes to gdb in 'O' packets.
  void monitor(const std::string& command);
  bool reset_board(bool reload, bool halt, std::string& error);
  // `monitor peripheral NAME`: the registers of one peripheral, field by field.
  std::string peripheral_view(const std::vector<std::string>& words);
  // Z2..Z4 / z2..z4.
  void watchpoint(bool insert, char type, std::uint32_t address, std::uint32_t length);
  void resume(bool step);
  // The core halted or stopped: tells gdb with signal `signal`.
  void report_stop(int signal);
  // Reads what gdb sent into inputs_: blocking, or only what is there.
  bool receive(bool wait);
  bool send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  void disconnect(Mode mode);

  std::string read_registers() const;
  std::string read_memory(std::uint32_t address, std::uint32_t length) const;
  std::string features(const std::string& annex, std::uint32_t offset, std::uint32_t length) const;

  RunTarget& target_;
  EmulatedCore* core_;
  Reset reset_;
  bool extended_ = false;    // target extended-remote: kill keeps the server up
  bool has_process_ = true;  // extended mode: false after kill, until the next run
  int pending_signal_ = -1;  // a halt while running free, told when gdb resumes
  bool stop_told_ = false;   // the core's stop for good was reported (several boards)
  int listen_fd_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  Mode mode_ = Mode::Halted;
  bool step_over_ = false;  // a continue from a breakpoint steps off it first
  int last_signal_ = 5;     // SIGTRAP: halted at reset
  gdb::Decoder decoder_;
  std::vector<gdb::Input> inputs_;
  std::string last_sent_;  // for a '-' from gdb
};

}  // namespace sim
