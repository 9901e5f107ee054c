// Runs of the firmware for the soak (see board_run.h).
#include "board_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "air_log.h"
#include "native_board.h"
#include "channel.h"
#include "hardware.h"
#include "peer.h"
#include "run_target.h"
#include "sx1276_model.h"
#include "testbed.h"

namespace soak {

namespace {

// "in Error_Handler at 0.104 s" and the fault, or "main returned"; "" while
// the firmware runs.
std::string stopped_at(const sim::CoreStop& stop) {
  if (stop.state == sim::CoreState::Returned) return "main returned";
  if (!stop.stopped()) return "";
  char at[32];
  std::snprintf(at, sizeof at, "%.3f", static_cast<double>(stop.time) / 1e9);
  std::string text = "in " + stop.place + " at " + at + " s";
  if (!stop.fault.empty()) text += ": " + stop.fault;
  return text;
}

// The run on `target` (one board): the peer's packets on its air, the air
// log's records and the board's console and stop. `args` are the run's
// options as the air log records them.
RunOutput run_on(sim::RunTarget& target, const runner::Scenario& scenario, std::uint64_t seed,
                 std::uint64_t until_ns, std::vector<std::string> args) {
  RunOutput run;
  sim::AirLog log;
  log.add_sink([&run](const std::string& record) { run.air.push_back(record); });
  log.attach(target.channel(), {&target.hardware(0).chip()}, {std::move(args), seed});
  runner::schedule_peer(scenario, target.channel());
  sim::Hardware& hardware = target.hardware(0);
  {
    const sim::Subscription console = hardware.watch_console_lines(
        [&run](const sim::ConsoleLine& l) { run.console.push_back({l.time, l.text}); });
    target.run_until(until_ns);
  }
  log.finish(target.now());
  const sim::ConsoleLine& unfinished = hardware.unfinished_console_line();
  if (!unfinished.text.empty()) run.console.push_back({unfinished.time, unfinished.text});
  run.stop = stopped_at(target.stop(0));
  return run;
}

// The child's result on the pipe: the stop text and every line, each as its
// length (and time) in decimal on a line of its own, then its bytes.
std::string encode(const RunOutput& run) {
  std::string s = std::to_string(run.stop.size()) + "\n" + run.stop;
  s += std::to_string(run.air.size()) + "\n";
  for (const std::string& record : run.air) s += std::to_string(record.size()) + "\n" + record;
  for (const Line& l : run.console) {
    s += std::to_string(l.time_ns) + " " + std::to_string(l.text.size()) + "\n" + l.text;
  }
  return s;
}

bool decode(const std::string& s, RunOutput& run) {
  std::size_t at = 0;
  auto number = [&](char end, std::uint64_t& value) {
    const std::size_t stop = s.find(end, at);
    if (stop == std::string::npos) return false;
    value = std::stoull(s.substr(at, stop - at));
    at = stop + 1;
    return true;
  };
  std::uint64_t size = 0;
  if (!number('\n', size) || at + size > s.size()) return false;
  run.stop = s.substr(at, size);
  at += size;
  std::uint64_t records = 0;
  if (!number('\n', records)) return false;
  for (std::uint64_t i = 0; i < records; ++i) {
    if (!number('\n', size) || at + size > s.size()) return false;
    run.air.push_back(s.substr(at, size));
    at += size;
  }
  while (at < s.size()) {
    Line line;
    if (!number(' ', line.time_ns) || !number('\n', size) || at + size > s.size()) return false;
    line.text = s.substr(at, size);
    at += size;
    run.console.push_back(std::move(line));
  }
  return true;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child: the native board from reset, the peer's packets on its channel.
RunOutput native_child(const runner::Scenario& scenario, std::uint64_t seed,
                       std::uint64_t until_ns) {
  sim::NativeBoard& board = sim::native_board();
  sim::BoardOptions options;
  options.seed = seed;
  board.configure(options);
  board.boot();
  return run_on(board, scenario, seed, until_ns, {});
}

}  // namespace

RunOutput run_native(const runner::Scenario& scenario, std::uint64_t seed, std::uint64_t until_ns) {
  RunOutput run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.stop = std::string("no pipe for the run: ") + std::strerror(errno);
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    run.stop = std::string("no process for the run: ") + std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    write_all(fds[1], encode(native_child(scenario, seed, until_ns)));
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !decode(data, run)) {
    run = RunOutput{};
    run.stop = WIFSIGNALED(status) ? "the run died of signal " + std::to_string(WTERMSIG(status))
                                   : "the run ended without its result";
  }
  return run;
}

RunOutput run_image(const sim::ElfImage& image, const runner::Scenario& scenario,
                    std::uint64_t seed, std::uint64_t until_ns) {
  sim::TestbedOptions options;
  options.board.seed = seed;
  sim::Testbed bed(image, options);
  return run_on(bed, scenario, seed, until_ns, {"--image"});
}

}  // namespace soak
