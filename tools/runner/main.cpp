// tavrel-run: runs the Tavrel firmware from reset on the virtual board and
// prints its console as it appears, each line with its virtual time, then one
// summary line. See usage_text() for the options.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "options.h"
#include "peer.h"
#include "scenario.h"

namespace {

using runner::AirSource;
using runner::Options;
using runner::Scenario;

constexpr double kDefaultUntilS = 30.0;  // a few seconds after the script's last step
constexpr double kAfterLastPacketS = 8.0;
constexpr double kBenchLimitS = 70000.0;  // well past the carrier's 65,535 s
constexpr const char* kBenchEndLine = "TxTimeout\r\n";

// Slices of virtual time between two looks at the console: short while the
// console is busy, longer while it is quiet, so that long idle stretches cost
// little wall time.
constexpr sim::Time kMinSlice = 10 * sim::kMs;
constexpr sim::Time kMaxSlice = 10 * sim::kSec;

int fail(const std::string& message) {
  std::cerr << "tavrel-run: " << message << "\n";
  return 2;
}

bool load_scenario(const Options& o, Scenario& scenario, std::string& error) {
  switch (o.air) {
    case AirSource::None:
      return true;
    case AirSource::Demo:
      scenario = runner::demo_scenario();
      return true;
    case AirSource::File:
      break;
  }
  std::ifstream in(o.air_file, std::ios::binary);
  if (!in) {
    error = "cannot read scenario file '" + o.air_file + "'";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto parsed = runner::parse_scenario(text.str());
  if (parsed.error) {
    error = o.air_file + ":" + std::to_string(parsed.error->line) + ": " + parsed.error->message;
    return false;
  }
  scenario = *parsed.scenario;
  return true;
}

std::string stamp(sim::Time t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%12.6f] ", static_cast<double>(t) / sim::kSec);
  return buf;
}

// Prints what the console gained since the last call.
class ConsolePrinter {
 public:
  explicit ConsolePrinter(bool raw) : raw_(raw) {}

  // Returns true when something new was printed.
  bool update(bool final_flush) {
    const std::string& bytes = sim::board().console();
    if (bytes.size() == seen_bytes_ && !final_flush) return false;
    seen_bytes_ = bytes.size();
    if (raw_) {
      std::fwrite(bytes.data() + raw_printed_, 1, bytes.size() - raw_printed_, stdout);
      raw_printed_ = bytes.size();
      std::fflush(stdout);
      return true;
    }
    const auto lines = sim::board().console_lines();
    bool printed = false;
    for (; lines_printed_ < lines.size(); ++lines_printed_) {
      const auto& line = lines[lines_printed_];
      const bool complete = !line.text.empty() && line.text.back() == '\n';
      if (!complete && !final_flush) break;
      std::string text = line.text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::fputs((stamp(line.time) + text + "\n").c_str(), stdout);
      printed = true;
    }
    std::fflush(stdout);
    return printed;
  }

 private:
  bool raw_;
  std::size_t seen_bytes_ = 0;
  std::size_t raw_printed_ = 0;
  std::size_t lines_printed_ = 0;
};

bool bench_done() { return sim::board().console().find(kBenchEndLine) != std::string::npos; }

// Virtual time of the console line that ends the benchmark.
double bench_end_s() {
  for (const auto& line : sim::board().console_lines()) {
    if (line.text == kBenchEndLine) return static_cast<double>(line.time) / sim::kSec;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = runner::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) return fail(parsed.error);
  const Options& o = *parsed.options;
  if (o.help) {
    std::cout << runner::usage_text();
    return 0;
  }

  Scenario scenario;
  std::string error;
  if (!load_scenario(o, scenario, error)) return fail(error);

  double until_s = kDefaultUntilS;
  if (o.until_s) {
    until_s = *o.until_s;
  } else if (o.bench) {
    until_s = kBenchLimitS;
  } else if (!scenario.packets.empty()) {
    until_s = std::max(
        until_s, static_cast<double>(scenario.last_start_ns()) / sim::kSec + kAfterLastPacketS);
  }
  const sim::Time until = static_cast<sim::Time>(until_s * static_cast<double>(sim::kSec));

  sim::Board& board = sim::board();
  sim::BoardOptions board_options;
  board_options.chip_present = o.chip_present;
  board_options.seed = o.seed;
  board.configure(board_options);
  if (!o.vcd_file.empty() && !board.open_vcd(o.vcd_file)) {
    return fail("cannot write the waveform file '" + o.vcd_file + "'");
  }
  if (!o.spi_trace_file.empty() && !board.open_spi_trace(o.spi_trace_file)) {
    return fail("cannot write the SPI trace file '" + o.spi_trace_file + "'");
  }
  runner::schedule_peer(scenario);

  const auto wall_start = std::chrono::steady_clock::now();
  ConsolePrinter printer(o.raw);
  board.boot();
  sim::StopReason reason = sim::StopReason::TimeReached;
  sim::Time slice = kMinSlice;
  while (board.now() < until) {
    const sim::Time next = std::min(until, board.now() + slice);
    reason = board.run_until(next);
    const bool printed = printer.update(false);
    slice = printed ? kMinSlice : std::min(kMaxSlice, slice * 2);
    if (reason != sim::StopReason::TimeReached) break;
    if (o.bench && bench_done()) break;
  }
  printer.update(true);
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  if (!o.raw) {
    const double virtual_s = static_cast<double>(board.now()) / sim::kSec;
    const char* how = reason == sim::StopReason::Halted     ? " (the core halted)"
                      : reason == sim::StopReason::Returned ? " (main returned)"
                                                            : "";
    if (o.bench) {
      if (bench_done()) {
        std::printf(
            "-- benchmark: reset to TxTimeout at %.3f virtual s; ran to %.3f virtual s in %.3f s "
            "of wall time, speed-up %.0fx\n",
            bench_end_s(), virtual_s, wall_s, wall_s > 0 ? virtual_s / wall_s : 0.0);
      } else {
        std::printf("-- benchmark: no TxTimeout by %.3f virtual s%s (%.3f s of wall time)\n",
                    virtual_s, how, wall_s);
      }
    } else {
      std::printf("-- virtual time %.6f s%s, wall time %.3f s, speed-up %.0fx\n", virtual_s, how,
                  wall_s, wall_s > 0 ? virtual_s / wall_s : 0.0);
    }
  }
  return 0;
}
