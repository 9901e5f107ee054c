#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace sim {

// ---------------------------------------------------------------- local definitions

namespace {

// Signals in gdb's own numbering, as stop replies carry them.
constexpr int kSigInt = 2;    // halted by the debugger's interrupt
constexpr int kSigTrap = 5;   // a breakpoint, a step, halted at reset
constexpr int kSigAbrt = 6;   // the firmware stopped (Error_Handler, a masked endless loop)
constexpr int kSigSegv = 11;  // the firmware faulted

constexpr std::size_t kRegisterCount = 17;  // r0-r12, sp, lr, pc, xpsr
constexpr std::size_t kXpsr = 16;
// The packet size gdb may use (hex in qSupported), and the most memory one
// 'm' reply carries (two hex digits a byte; gdb reads the rest in turn).
constexpr std::uint32_t kPacketSize = 0x4000;
constexpr std::uint32_t kMaxMemoryReply = 0x1000;
// Virtual time run between two looks for gdb's interrupt.
constexpr Time kPollSlice = 1 * kMs;

// The target description: a Cortex-M core without floating point. The
// M-profile feature tells gdb about exception frames (EXC_RETURN in LR).
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
</target>
)";

constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view text, std::uint32_t& value) {
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value, 16);
  return !text.empty() && ec == std::errc() && ptr == last;
}

// "addr,length" as 'm', 'M', 'X' and 'Z' packets carry them.
bool parse_range(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
  const std::size_t comma = text.find(',');
  return comma != std::string_view::npos && parse_hex(text.substr(0, comma), address) &&
         parse_hex(text.substr(comma + 1), length);
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

bool unhex_bytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

// A register as gdb sends and reads it: its bytes in target (little-endian) order.
std::string hex_register(std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return hex_bytes(bytes, 4);
}

bool unhex_register(std::string_view text, std::uint32_t& value) {
  std::vector<std::uint8_t> bytes;
  if (text.size() != 8 || !unhex_bytes(text, bytes)) return false;
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

std::string stop_reply(char kind, int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02x", kind, value & 0xFF);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- packets

namespace gdb {

std::uint8_t checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (char c : payload) {
    if (c == '}' || c == '#' || c == '$' || c == '*') {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  const std::uint8_t sum = checksum(body);
  return "$" + body + "#" + kHex[sum >> 4] + kHex[sum & 15];
}

std::string unescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '}' && i + 1 < escaped.size()) {
      out += static_cast<char>(escaped[++i] ^ 0x20);
    } else {
      out += escaped[i];
    }
  }
  return out;
}

void Decoder::feed(std::string_view bytes, std::vector<Input>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          raw_.clear();
          state_ = State::Payload;
        } else if (c == '+') {
          out.push_back({Input::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Input::Kind::Nak, {}});
        } else if (c == '\x03') {
          out.push_back({Input::Kind::Interrupt, {}});
        }
        break;  // anything else between packets is noise
      case State::Payload:
        if (c == '#') {
          state_ = State::Checksum1;
        } else if (c == '$') {
          raw_.clear();  // a packet cut short: the new one starts
        } else {
          raw_ += c;
        }
        break;
      case State::Checksum1:
        sent_sum_ = hex_digit(c) << 4;
        state_ = hex_digit(c) < 0 ? State::Idle : State::Checksum2;
        if (state_ == State::Idle) out.push_back({Input::Kind::BadChecksum, {}});
        break;
      case State::Checksum2:
        state_ = State::Idle;
        if (hex_digit(c) >= 0 && (sent_sum_ | hex_digit(c)) == checksum(raw_)) {
          out.push_back({Input::Kind::Packet, unescape(raw_)});
        } else {
          out.push_back({Input::Kind::BadChecksum, {}});
        }
        break;
    }
  }
}

}  // namespace gdb

// ---------------------------------------------------------------- the connection

GdbServer::GdbServer(RunTarget& target, int board, Reset reset)
    : target_(target), core_(target.emulated_core(board)), reset_(std::move(reset)) {}

GdbServer::~GdbServer() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  core_->clear_breakpoints();
  core_->clear_watchpoints();
  core_->set_debugger_attached(false);
}

bool GdbServer::listen(std::uint16_t port, std::string& error) {
  const std::string where = "localhost:" + std::to_string(port);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = "cannot open a socket: " + std::string(std::strerror(errno));
    return false;
  }
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  addr.sin_port = htons(port);
  socklen_t size = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

bool GdbServer::accept(std::string& error) {
  do {
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error = "no debugger connection: " + std::string(std::strerror(errno));
    return false;
  }
  close(listen_fd_);  // one debugger
  listen_fd_ = -1;
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // small packets, one at a time
  core_->set_debugger_attached(true);
  mode_ = Mode::Halted;
  return true;
}

bool GdbServer::receive(bool wait) {
  if (fd_ < 0) return false;
  if (!wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;  // nothing there
  }
  char buf[4096];
  ssize_t n = 0;
  do {
    n = recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;  // the debugger went away
  decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)), inputs_);
  return true;
}

void GdbServer::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      disconnect(Mode::Detached);
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

bool GdbServer::send_packet(const std::string& payload) {
  last_sent_ = gdb::frame(payload);
  send_raw(last_sent_);
  return fd_ >= 0;
}

void GdbServer::disconnect(Mode mode) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  mode_ = mode;
  core_->clear_breakpoints();
  core_->clear_watchpoints();
  core_->set_debugger_attached(false);
}

// ---------------------------------------------------------------- running

void GdbServer::serve() {
  while (mode_ == Mode::Halted) {
    if (inputs_.empty() && !receive(true)) {
      disconnect(Mode::Detached);  // as a detach: the run goes on
      return;
    }
    serve_inputs(Mode::Halted);
  }
}

void GdbServer::serve_inputs(Mode mode) {
  while (!inputs_.empty() && mode_ == mode) {
    const gdb::Input input = std::move(inputs_.front());
    inputs_.erase(inputs_.begin());
    switch (input.kind) {
      case gdb::Input::Kind::Packet:
        send_raw("+");
        handle(input.payload);
        break;
      case gdb::Input::Kind::BadChecksum:
        send_raw("-");
        break;
      case gdb::Input::Kind::Nak:
        send_raw(last_sent_);
        break;
      case gdb::Input::Kind::Ack:
      case gdb::Input::Kind::Interrupt:  // gdb holds the core halted: nothing to stop
        break;
    }
  }
}

void GdbServer::run_until(Time t, const std::function<void()>& on_halt) {
  for (;;) {
    if (mode_ == Mode::Halted) {
      if (on_halt) on_halt();
      serve();
    }
    if (mode_ == Mode::Killed) return;
    if (mode_ == Mode::Detached) {
      target_.run_until(t);
      return;
    }
    // Running or stepping, as gdb asked, or running free.
    if (core_->state() != CoreState::Running) {
      // Stopped for good: finish() tells gdb; running free, gdb hears of it when it resumes.
      if (mode_ == Mode::Free) {
        pending_signal_ = core_->state() == CoreState::Faulted ? kSigSegv : kSigAbrt;
        last_signal_ = pending_signal_;
        mode_ = Mode::Halted;
        continue;
      }
      return;
    }
    if (core_->now() >= t) {
      // The board reaches `t` with the core (a step may have brought the core there alone).
      if (mode_ == Mode::Running || mode_ == Mode::Free) target_.run_until(t);
      return;
    }
    before_slice();
    target_.run_until(std::min(t, core_->now() + kPollSlice));
    after_slice();
  }
}

void GdbServer::before_slice() {
  if (mode_ == Mode::Stepping || (mode_ == Mode::Running && step_over_)) core_->request_step();
}

void GdbServer::after_slice() {
  if (mode_ == Mode::Free) {
    if (core_->halted() || core_->state() != CoreState::Running) {
      // gdb hears of it when it resumes the core.
      pending_signal_ = core_->halted()                             ? kSigTrap
                        : core_->state() == CoreState::Faulted ? kSigSegv
                                                               : kSigAbrt;
      last_signal_ = pending_signal_;
      mode_ = Mode::Halted;
    } else if (!receive(false)) {
      disconnect(Mode::Detached);
    } else {
      serve_inputs(Mode::Free);
    }
    return;
  }
  if (mode_ != Mode::Running && mode_ != Mode::Stepping) return;
  if (core_->halted() && step_over_ && !core_->watch_hit()) {
    step_over_ = false;  // off the breakpoint at the PC: on with the continue
  } else if (core_->halted()) {
    // A breakpoint or a watchpoint (also one hit on the way off a breakpoint).
    report_stop(kSigTrap);
  } else if (core_->state() != CoreState::Running) {
    // Once: a core that stays stopped is told as the run's exit at its end.
    if (!stop_told_) report_stop(core_->state() == CoreState::Faulted ? kSigSegv : kSigAbrt);
    stop_told_ = true;
  } else if (!receive(false)) {
    disconnect(Mode::Detached);
  } else {
    const auto interrupt = std::find_if(inputs_.begin(), inputs_.end(), [](const gdb::Input& i) {
      return i.kind == gdb::Input::Kind::Interrupt;
    });
    if (interrupt != inputs_.end()) {
      inputs_.erase(interrupt);
      report_stop(kSigInt);
    }
  }
}

void GdbServer::resume(bool step) {
  if (pending_signal_ >= 0) {
    // The core halted while it ran free: that halt is the answer.
    const int signal = pending_signal_;
    pending_signal_ = -1;
    report_stop(signal);
    return;
  }
  mode_ = step ? Mode::Stepping : Mode::Running;
  // The instruction at a breakpoint where gdb continues from runs first.
  step_over_ = !step && core_->has_breakpoint(core_->reg(15));
}

void GdbServer::report_stop(int signal) {
  last_signal_ = signal;
  mode_ = Mode::Halted;
  step_over_ = false;
  const std::optional<EmulatedCore::WatchHit>& hit = core_->watch_hit();
  if (signal == kSigTrap && core_->halted() && hit) {
    // "T05watch:ADDR;": gdb names the watchpoint and shows the old and new value.
    static constexpr const char* kReason[] = {"watch", "rwatch", "awatch"};
    char buf[48];
    std::snprintf(buf, sizeof buf, "T%02x%s:%08x;", signal, kReason[static_cast<int>(hit->kind)],
                  hit->address);
    send_packet(buf);
    return;
  }
  send_packet(stop_reply('S', signal));
}

void GdbServer::finish(int exit_status) {
  if (mode_ == Mode::Halted || mode_ == Mode::Free) {
    mode_ = Mode::Halted;
    serve();  // gdb has the core until it resumes it
  }
  if (mode_ == Mode::Running || mode_ == Mode::Stepping) {
    send_packet(stop_reply('W', exit_status));
  }
  if (mode_ != Mode::Killed) disconnect(Mode::Detached);
}

// ---------------------------------------------------------------- packets served

std::string GdbServer::read_registers() const {
  std::string out;
  for (int n = 0; n < 16; ++n) out += hex_register(core_->reg(n));
  out += hex_register(core_->xpsr());
  return out;
}

std::string GdbServer::read_memory(std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> bytes(std::min(length, kMaxMemoryReply));
  const std::size_t n = core_->debug_read(address, bytes.data(), bytes.size());
  if (n == 0 && length != 0) return "E01";
  return hex_bytes(bytes.data(), n);
}

std::string GdbServer::features(const std::string& annex, std::uint32_t offset,
                                std::uint32_t length) const {
  if (annex != "target.xml") return "E00";
  if (offset >= kTargetXml.size()) return "l";
  const std::string_view part = kTargetXml.substr(offset, length);
  std::string reply(1, offset + part.size() >= kTargetXml.size() ? 'l' : 'm');
  reply.append(part);
  return reply;
}

void GdbServer::handle(const std::string& packet) {
  const std::string_view p(packet);
  const std::string_view args = p.empty() ? p : p.substr(1);
  std::uint32_t address = 0, length = 0;
  switch (p.empty() ? '\0' : p[0]) {
    case '?':
      // Extended mode after a kill: no program yet, gdb offers to run one.
      send_packet(has_process_ ? stop_reply('S', last_signal_) : "W00");
      return;
    case 'g':
      send_packet(read_registers());
      return;
    case 'G': {
      if (args.size() != 8 * kRegisterCount) break;
      std::uint32_t values[kRegisterCount];
      for (std::size_t n = 0; n < kRegisterCount; ++n) {
        if (!unhex_register(args.substr(8 * n, 8), values[n])) {
          send_packet("E01");
          return;
        }
      }
      for (int n = 0; n < 16; ++n) core_->set_reg(n, values[n]);
      core_->set_xpsr(values[kXpsr]);
      send_packet("OK");
      return;
    }
    case 'p': {
      std::uint32_t n = 0;
      if (!parse_hex(args, n) || n >= kRegisterCount) break;
      send_packet(hex_register(n == kXpsr ? core_->xpsr() : core_->reg(static_cast<int>(n))));
      return;
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      std::uint32_t n = 0, value = 0;
      if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), n) ||
          n >= kRegisterCount || !unhex_register(args.substr(eq + 1), value)) {
        break;
      }
      if (n == kXpsr) {
        core_->set_xpsr(value);
      } else {
        core_->set_reg(static_cast<int>(n), value);
      }
      send_packet("OK");
      return;
    }
    case 'm':
      if (!parse_range(args, address, length)) break;
      send_packet(read_memory(address, length));
      return;
    case 'M':
    case 'X': {
      const std::size_t colon = args.find(':');
      if (colon == std::string_view::npos || !parse_range(args.substr(0, colon), address, length)) {
        break;
      }
      const std::string_view data = args.substr(colon + 1);
      std::vector<std::uint8_t> bytes;
      if (p[0] == 'M') {
        if (!unhex_bytes(data, bytes)) break;
      } else {
        bytes.assign(data.begin(), data.end());  // binary, unescaped on arrival
      }
      if (bytes.size() != length) break;
      send_packet(length == 0 || core_->debug_write(address, bytes) ? "OK" : "E01");
      return;
    }
    case 'Z':
    case 'z': {
      // Z0 software, Z1 hardware breakpoint: the same check before each
      // instruction, with no change to the image. Z2 write, Z3 read, Z4
      // access watchpoint: checked in the core's bus.
      if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',') {
        send_packet("");
        return;
      }
      if (!parse_range(args.substr(2), address, length)) break;
      if (args[0] >= '2') {
        watchpoint(p[0] == 'Z', args[0], address, length);
        return;
      }
      if (p[0] == 'Z') {
        core_->set_breakpoint(address);
      } else {
        core_->clear_breakpoint(address);
      }
      send_packet("OK");
      return;
    }
    case 'c':
    case 's':
      if (!has_process_) break;
      if (!args.empty()) {
        if (!parse_hex(args, address)) break;
        core_->set_reg(15, address);
      }
      resume(p[0] == 's');
      return;
    case 'v':
      if (p == "vCont?") {
        send_packet("vCont;c;C;s;S");
      } else if (p.rfind("vCont;", 0) == 0) {
        // One thread: a step for it, if any action asks for one, else a continue.
        bool step = false, run = false;
        for (std::size_t at = 5; at < p.size(); at = p.find(';', at + 1)) {
          const char action = at + 1 < p.size() ? p[at + 1] : '\0';
          step = step || action == 's' || action == 'S';
          run = run || action == 'c' || action == 'C';
        }
        if ((step || run) && has_process_) {
          resume(step);
        } else {
          send_packet("E01");
        }
      } else if (p.rfind("vKill", 0) == 0) {
        send_packet("OK");
        if (extended_) {
          has_process_ = false;  // the board waits, halted, for the next run
          pending_signal_ = -1;
        } else {
          disconnect(Mode::Killed);
        }
      } else if (p.rfind("vRun", 0) == 0) {
        // The program named is the image the run was started with, reloaded
        // from its file: whatever file gdb names, nothing else is loaded.
        std::string error;
        if (!extended_ || !reset_board(true, true, error)) {
          send_packet("E01");
          return;
        }
        has_process_ = true;
        send_packet(stop_reply('S', kSigTrap));
      } else {
        send_packet("");
      }
      return;
    case '!':
      extended_ = true;
      send_packet("OK");
      return;
    case 'q':
      if (p.rfind("qRcmd,", 0) == 0) {
        std::vector<std::uint8_t> bytes;
        if (!unhex_bytes(p.substr(6), bytes)) break;
        monitor(std::string(bytes.begin(), bytes.end()));
      } else if (p.rfind("qSupported", 0) == 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "PacketSize=%x;qXfer:features:read+", kPacketSize);
        send_packet(buf);
      } else if (p == "qAttached" || p.rfind("qAttached:", 0) == 0) {
        send_packet("1");  // an existing process: gdb detaches on quitting, the run goes on
      } else if (p.rfind("qXfer:features:read:", 0) == 0) {
        const std::string_view rest = p.substr(std::string_view("qXfer:features:read:").size());
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos ||
            !parse_range(rest.substr(colon + 1), address, length)) {
          break;
        }
        send_packet(features(std::string(rest.substr(0, colon)), address, length));
      } else {
        send_packet("");
      }
      return;
    case 'H':
    case 'T':
      send_packet("OK");  // the one thread
      return;
    case 'D':
      send_packet("OK");
      disconnect(Mode::Detached);
      return;
    case 'k':
      if (extended_) {
        has_process_ = false;
        pending_signal_ = -1;
        return;
      }
      disconnect(Mode::Killed);
      return;
    default:
      send_packet("");
      return;
  }
  send_packet("E01");  // a malformed packet
}

// ---------------------------------------------------------------- watchpoints

void GdbServer::watchpoint(bool insert, char type, std::uint32_t address, std::uint32_t length) {
  const auto kind = type == '2'   ? EmulatedCore::WatchKind::Write
                    : type == '3' ? EmulatedCore::WatchKind::Read
                                  : EmulatedCore::WatchKind::Access;
  // gdb reads an error as "no more hardware watchpoints" (or a range it
  // cannot watch) and says so; a removal of what is not set is harmless.
  if (insert) {
    send_packet(core_->set_watchpoint(kind, address, length) ? "OK" : "E01");
  } else {
    core_->clear_watchpoint(kind, address, length);
    send_packet("OK");
  }
}

// ---------------------------------------------------------------- monitor commands

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n", at);
    if (at == std::string::npos) return words;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
}

// The monitor's commands: a name, its arguments and what it does. A
// command that takes arguments checks them and answers with its usage line
// when they are wrong.
struct MonitorCommand {
  const char* name;
  const char* arguments;
  const char* help;
};
constexpr MonitorCommand kMonitorCommands[] = {
    {"help", "", "list the commands"},
    {"reset", "[halt|init|run]",
     "power-on reset of the board (MCU and radio chip);\n"
     "                        virtual time goes on. halt, init: the core stays\n"
     "                        halted at the reset vector; run (the default): the\n"
     "                        board runs on from reset until gdb next stops it"},
    {"halt", "", "halt the core (it is halted whenever gdb has the prompt)"},
    {"peripheral", "NAME",
     "the registers of one MCU peripheral (RCC, GPIOA, SPI1, ...),\n"
     "                        decoded field by field, read without side effects"},
};

std::string usage_of(const MonitorCommand& c) {
  std::string usage = "usage: monitor ";
  usage += c.name;
  if (*c.arguments != '\0') {
    usage += ' ';
    usage += c.arguments;
  }
  usage += '\n';
  return usage;
}

}  // namespace

bool GdbServer::reset_board(bool reload, bool halt, std::string& error) {
  if (!reset_) {
    error = "this run cannot reset its board";
    return false;
  }
  EmulatedCore* core = reset_(reload, error);
  if (core == nullptr) return false;
  core_ = core;
  core_->set_debugger_attached(true);
  stop_told_ = false;
  step_over_ = false;
  pending_signal_ = -1;
  last_signal_ = kSigTrap;
  mode_ = halt ? Mode::Halted : Mode::Free;
  return true;
}

std::string GdbServer::peripheral_view(const std::vector<std::string>& words) {
  Mcu& mcu = core_->mcu();
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const Peripheral* block = nullptr;
  const Section* section = nullptr;
  std::string names;
  for (const Peripheral* p : mcu.peripherals()) {
    for (const Section& s : p->sections()) {
      names += ' ';
      names += s.name;
      if (words.size() == 2 && upper(words[1]) == upper(s.name)) {
        block = p;
        section = &s;
      }
    }
  }
  if (section == nullptr) {
    std::string out = "usage: monitor peripheral NAME\n";
    if (words.size() == 2) out = "no peripheral '" + words[1] + "'; " + out;
    return out + "peripherals:" + names + "\n";
  }
  char line[128];
  const std::uint32_t base = block->base() + section->offset;
  std::snprintf(line, sizeof line, "%s at 0x%08X\n", section->name, base);
  std::string out = line;
  for (const Register& reg : block->registers()) {
    if ((reg.hooks & kReserved) || reg.offset < section->offset ||
        reg.offset >= section->offset + section->size) {
      continue;
    }
    std::uint32_t value = 0;
    mcu.peek(block->base() + reg.offset, value);
    std::snprintf(line, sizeof line, "  %-9s 0x%08X = 0x%08X\n", reg.name, block->base() + reg.offset,
                  value);
    out += line;
    for (const Field& f : reg.fields) {
      char bits[16];
      if (f.width == 1) {
        std::snprintf(bits, sizeof bits, "[%u]", static_cast<unsigned>(f.position));
      } else {
        std::snprintf(bits, sizeof bits, "[%u:%u]", static_cast<unsigned>(f.position + f.width - 1),
                      static_cast<unsigned>(f.position));
      }
      std::snprintf(line, sizeof line, f.width == 1 ? "    %-18s %-7s = %u\n" : "    %-18s %-7s = 0x%X\n",
                    f.name, bits, static_cast<unsigned>(f.get(value)));
      out += line;
    }
  }
  return out;
}

void GdbServer::monitor(const std::string& command) {
  const std::vector<std::string> words = words_of(command);
  std::string out;
  const MonitorCommand* found = nullptr;
  for (const MonitorCommand& c : kMonitorCommands) {
    if (!words.empty() && words[0] == c.name) found = &c;
  }
  if (words.empty() || found == nullptr) {
    if (!words.empty()) {
      out = "unknown command '";
      out += words[0];
      out += "'; ";
    }
    out += "'monitor help' lists the commands\n";
  } else if (words[0] == "help") {
    if (words.size() != 1) {
      out = usage_of(*found);
    } else {
      for (const MonitorCommand& c : kMonitorCommands) {
        std::string line = c.name;
        if (*c.arguments != '\0') {
          line += ' ';
          line += c.arguments;
        }
        line.resize(std::max<std::size_t>(line.size() + 2, 24), ' ');
        out += line;
        out += c.help;
        out += '\n';
      }
    }
  } else if (words[0] == "halt") {
    if (words.size() != 1) {
      out = usage_of(*found);
    } else {
      // gdb serves its prompt with the core halted; a core running free
      // after `reset run` halts here.
      const bool was_free = mode_ == Mode::Free;
      mode_ = Mode::Halted;
      out = was_free ? "halted\n" : "the core is halted\n";
    }
  } else if (words[0] == "peripheral") {
    out = peripheral_view(words);
  } else if (words[0] == "reset") {
    const std::string how = words.size() > 1 ? words[1] : "run";
    if (words.size() > 2 || (how != "halt" && how != "init" && how != "run")) {
      out = usage_of(*found);
    } else {
      std::string error;
      if (reset_board(false, how != "run", error)) {
        out = how == "run" ? "reset: the board runs from reset\n"
                           : "reset: the core is halted at the reset vector\n";
      } else {
        out = "reset: ";
        out += error;
        out += '\n';
      }
    }
  }
  // The output as console packets, then the command's end.
  if (!out.empty()) {
    std::string packet(1, 'O');
    packet += hex_bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    send_packet(packet);
  }
  send_packet("OK");
}

}  // namespace sim
