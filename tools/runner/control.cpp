// The runner's control mode: commands on standard input between the slices
// of the run loop.
#include "control.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include "faults.h"
#include "peer.h"
#include "realtime.h"
#include "scenario.h"

namespace runner {

namespace {

// One billion seconds is 1e18 ns, which a signed 64-bit count still holds.
constexpr double kMaxSeconds = 1e9;  // as --until

// from_chars must use up the whole text, so "1.5" passes while "", " 1.5", "+1" and "1.5s" fail.
// It accepts "inf" and "nan", hence the finite check. On failure t keeps its value.
bool to_seconds(const std::string& s, sim::Time& t) {
  double value = 0.0;
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), last, value);
  if (s.empty() || ec != std::errc() || ptr != last || !std::isfinite(value) || value < 0.0 ||
      value > kMaxSeconds) {
    return false;
  }
  t = static_cast<sim::Time>(std::llround(value * static_cast<double>(sim::kSec)));
  return true;
}

std::string seconds(sim::Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9f", static_cast<double>(t) / sim::kSec);
  return text;
}

// The first word of `text` and the rest after the blanks that follow it.
std::pair<std::string, std::string> split_word(const std::string& text) {
  const std::size_t end = text.find(' ');
  if (end == std::string::npos) return {text, ""};
  const std::size_t rest = text.find_first_not_of(' ', end);
  return {text.substr(0, end), rest == std::string::npos ? "" : text.substr(rest)};
}

}  // namespace

Control::Control(int in, std::FILE* out, sim::RunTarget& target,
                 std::function<std::string(int)> stop_text)
    : in_(in),
      out_(out),
      run_(target),
      stop_text_(std::move(stop_text)),
      stops_reported_(static_cast<std::size_t>(target.size()), '0') {}

// A command that starts a run is answered here, by a later call that finds it done, which is why
// mode_ and target_ outlive the call.
bool Control::next(sim::Time& until) {
  if (mode_ != Mode::Idle) {
    bool stopped = false;
    for (int k = 0; k < run_.size(); ++k) {
      // Only stops not yet reported count. Once a reply has named board A's stop, later runs go on
      // for the other boards instead of ending at once.
      if (stops_reported_[static_cast<std::size_t>(k)] == '0' && !stop_text_(k).empty()) {
        stopped = true;
      }
    }
    const bool done = run_.now() >= target_ || (mode_ == Mode::Line && line_seen_) || stopped;
    if (!done) {
      // Nobody left to read the reply: end instead of running on.
      if (input_closed()) return false;
      until = target_;
      return true;
    }
    // Back to Idle before reading on, so that the same command is not answered twice.
    mode_ = Mode::Idle;
    reply_ok();
  }
  std::string command;
  while (read_command(command)) {
    if (handle(command)) {
      until = target_;
      return true;
    }
  }
  return false;
}

sim::Time Control::slice(sim::Time wanted) const {
  return mode_ == Mode::Line ? std::min(wanted, kLineSlice) : wanted;
}

// The flag stays set until handle starts the next run and clears it, so lines printed before a
// command do not end it.
void Control::after_slice(bool printed) {
  if (printed) line_seen_ = true;
}

bool Control::read_command(std::string& line) {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // An interrupted poll comes back to this check, so a stop signal is noticed before the next
    // wait.
    if (stop_requested()) return false;
    pollfd fd = {in_, POLLIN, 0};
    // poll is never restarted after a signal: a stop signal ends the wait.
    if (::poll(&fd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(in_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // closed: the controller is gone
    // One read may bring part of a command or several; whatever follows the first newline waits in
    // pending_.
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Control::input_closed() const {
  // Commands already sent are still served, even when their sender closed
  // the pipe after them.
  if (!pending_.empty()) return false;
  // The zero timeout makes this a look, not a wait. Unread input sets POLLIN and so counts as open
  // even after a hang-up.
  pollfd fd = {in_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) == 0 &&
         (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Returns true only for a run or line whose time lies ahead; next answers those when they are
// done. Other commands are answered before this returns.
bool Control::handle(const std::string& command) {
  const auto [verb, args] = split_word(command);
  if (verb == "run" || verb == "line") {
    sim::Time t = 0;
    if (!to_seconds(args, t)) {
      reply_error("'" + verb + "' needs a time in seconds, 0 to 1e9");
      return false;
    }
    // A time already reached is no error: "run 2" at 3 s replies "@ ok 3.000000000".
    if (t <= run_.now()) {
      reply_ok();
      return false;
    }
    mode_ = verb == "run" ? Mode::Run : Mode::Line;
    target_ = t;
    line_seen_ = false;
    return true;
  }
  std::string error;
  if (verb == "send") {
    error = send(args);
  } else if (verb == "fault") {
    error = fault(args);
  } else if (verb == "time") {
    if (!args.empty()) error = "'time' takes nothing";
  } else if (verb == "quit") {
    reply_ok();
    pending_.clear();
    return false;
  } else {
    error = "unknown command '" + verb + "' (run, line, send, fault, time, quit)";
  }
  if (error.empty()) {
    reply_ok();
  } else {
    reply_error(error);
  }
  return false;
}

std::string Control::send(const std::string& packet) {
  const sim::Time now = run_.air().now();
  std::string line = packet;
  const auto [when, rest] = split_word(packet);
  // "now" becomes a number so that the scenario parser sees an ordinary line: at 2.5 s, "now x=1"
  // turns into "2.500000000 x=1". Fewer decimals could round the time down and fail the check
  // against now below.
  if (when == "now") line = seconds(now) + " " + rest;
  const ParseResult parsed = parse_scenario(line);
  if (parsed.error) return "send: " + parsed.error->message;
  if (parsed.scenario->packets.size() != 1) return "send: give one packet: <time> [key=value ...]";
  const PeerPacket& p = parsed.scenario->packets.front();
  if (p.at_ns < now) {
    return "send: the time " + seconds(p.at_ns) + " s has passed (now " + seconds(now) + " s)";
  }
  schedule_peer(*parsed.scenario, run_.channel());
  return "";
}

std::string Control::fault(const std::string& args) {
  const auto [name, text] = split_word(args);
  // One letter names the board, "B" giving 1; an empty or longer name gives -1 and is refused like
  // a letter out of range.
  const int board = name.size() == 1 ? name[0] - 'A' : -1;
  if (board < 0 || board >= run_.size()) {
    return "fault: '" + name + "' is not a board (A" +
           (run_.size() > 1 ? std::string("..") + static_cast<char>('A' + run_.size() - 1) : "") +
           ")";
  }
  const FaultResult parsed = parse_fault(text);
  if (!parsed.fault) return "fault: " + parsed.error;
  sim::Scheduler& scheduler = run_.scheduler(board);
  // Checked against the board's own scheduler. A time equal to its clock still passes, and a fault
  // without a time skips the check.
  if (parsed.fault->at_s &&
      static_cast<double>(scheduler.now()) > *parsed.fault->at_s * static_cast<double>(sim::kSec)) {
    return "fault: the time " + text.substr(text.find('@') + 1) + " s has passed (now " +
           seconds(scheduler.now()) + " s)";
  }
  schedule_faults({*parsed.fault}, run_.hardware(board));
  return "";
}

void Control::report_stops() {
  for (int k = 0; k < run_.size(); ++k) {
    // A reference, so the assignment below marks the board in stops_reported_, which next also
    // reads.
    char& reported = stops_reported_[static_cast<std::size_t>(k)];
    if (reported != '0') continue;
    const std::string how = stop_text_(k);
    if (how.empty()) continue;
    std::fprintf(out_, "@ stop %c %s\n", static_cast<char>('A' + k), how.c_str());
    reported = '1';
  }
}

void Control::reply_ok() {
  report_stops();
  std::fprintf(out_, "@ ok %s\n", seconds(run_.now()).c_str());
  // The controller waits for this line, and output to a pipe would otherwise stay in stdio's
  // buffer.
  std::fflush(out_);
}

void Control::reply_error(const std::string& message) {
  report_stops();
  std::fprintf(out_, "@ error %s\n", message.c_str());
  std::fflush(out_);
}

}  // namespace runner
