// tavrel-run: runs the Tavrel firmware from reset on the virtual board and
// prints its console as it appears, each line with its virtual time, then one
// summary line. See usage_text() for the options.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "channel.h"
#include "elf_image.h"
#include "emulated_core.h"
#include "faults.h"
#include "hardware.h"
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
  return runner::kExitUsage;
}

// The image --image runs when no file is given: the ARM build's, where
// ./tavrel puts it, else the one of this source tree.
std::string default_image() {
  if (const char* arm_build = std::getenv("TAVREL_ARM_BUILD")) {
    return std::string(arm_build) + "/Tavrel";
  }
  return TAVREL_DEFAULT_IMAGE;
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
  ConsolePrinter(bool raw, const sim::BoardHardware& hardware) : raw_(raw), hardware_(hardware) {}

  // Returns true when something new was printed.
  bool update(bool final_flush) {
    const std::string& bytes = hardware_.console();
    if (bytes.size() == seen_bytes_ && !final_flush) return false;
    seen_bytes_ = bytes.size();
    if (raw_) {
      std::fwrite(bytes.data() + raw_printed_, 1, bytes.size() - raw_printed_, stdout);
      raw_printed_ = bytes.size();
      std::fflush(stdout);
      return true;
    }
    const auto lines = hardware_.console_lines();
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
  const sim::BoardHardware& hardware_;
  std::size_t seen_bytes_ = 0;
  std::size_t raw_printed_ = 0;
  std::size_t lines_printed_ = 0;
};

bool bench_done(const sim::BoardHardware& hardware) {
  return hardware.console().find(kBenchEndLine) != std::string::npos;
}

// Virtual time of the console line that ends the benchmark.
double bench_end_s(const sim::BoardHardware& hardware) {
  for (const auto& line : hardware.console_lines()) {
    if (line.text == kBenchEndLine) return static_cast<double>(line.time) / sim::kSec;
  }
  return 0.0;
}

void print_bench(const sim::BoardHardware& hardware, double virtual_s, double wall_s,
                 const char* how) {
  if (bench_done(hardware)) {
    std::printf(
        "-- benchmark: reset to TxTimeout at %.3f virtual s; ran to %.3f virtual s in %.3f s "
        "of wall time, speed-up %.0fx\n",
        bench_end_s(hardware), virtual_s, wall_s, wall_s > 0 ? virtual_s / wall_s : 0.0);
  } else {
    std::printf("-- benchmark: no TxTimeout by %.3f virtual s%s (%.3f s of wall time)\n", virtual_s,
                how, wall_s);
  }
}

// The ARM image on the emulated core, on a board of its own.
int run_image(const Options& o, const Scenario& scenario, const std::vector<runner::Fault>& faults,
              sim::Time until) {
  std::string error;
  const auto image = sim::ElfImage::load(*o.image, error);
  if (!image) return fail("cannot load the image: " + error);
  if (!sim::EmulatedCore::fits(*image, error)) return fail(*o.image + ": " + error);

  sim::BoardOptions board_options;
  board_options.chip_present = o.chip_present;
  board_options.crystal_starts = o.crystal_starts;
  board_options.seed = o.seed;
  sim::Scheduler scheduler;
  sim::Channel channel(scheduler, board_options.seed);
  sim::BoardHardware hardware(scheduler, channel, board_options);
  sim::EmulatedCore core(hardware.mcu(), *image);
  if (!o.vcd_file.empty() && !hardware.open_vcd(o.vcd_file)) {
    return fail("cannot write the waveform file '" + o.vcd_file + "'");
  }
  if (!o.spi_trace_file.empty() && !hardware.open_spi_trace(o.spi_trace_file)) {
    return fail("cannot write the SPI trace file '" + o.spi_trace_file + "'");
  }
  runner::schedule_peer(scenario, scheduler, channel);
  runner::schedule_faults(faults, scheduler, hardware);

  const auto wall_start = std::chrono::steady_clock::now();
  ConsolePrinter printer(o.raw, hardware);
  sim::Time slice = kMinSlice;
  while (scheduler.now() < until) {
    const sim::Time next = std::min(until, scheduler.now() + slice);
    core.run_until(next);
    hardware.flush_traces();
    const bool printed = printer.update(false);
    slice = printed ? kMinSlice : std::min(kMaxSlice, slice * 2);
    if (core.state() != sim::CoreState::Running) break;
    if (o.bench && bench_done(hardware)) break;
  }
  printer.update(true);
  hardware.flush_traces();
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  int status = runner::kExitOk;
  const sim::CoreStop& stop = core.stop();
  if (stop.state != sim::CoreState::Running) {
    const bool faulted = stop.state == sim::CoreState::Faulted;
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", stop.pc);
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(stop.time) / sim::kSec);
    std::string text = std::string("firmware ") + (faulted ? "faulted" : "stopped") + " in " +
                       stop.where + " at " + at + " s (pc " + pc + ")";
    if (!stop.fault.empty()) text += ": " + stop.fault;
    if (o.raw) {
      std::cerr << "tavrel-run: " << text << "\n";
    } else {
      std::printf("-- %s\n", text.c_str());
    }
    status = faulted ? runner::kExitFaulted : runner::kExitStopped;
  }
  if (!o.raw) {
    const double virtual_s = static_cast<double>(scheduler.now()) / sim::kSec;
    if (o.bench) {
      print_bench(hardware, virtual_s, wall_s,
                  status == runner::kExitOk ? "" : " (the firmware stopped)");
    } else {
      std::printf("-- virtual time %.6f s, wall time %.3f s, speed-up %.0fx", virtual_s, wall_s,
                  wall_s > 0 ? virtual_s / wall_s : 0.0);
      std::printf(", %.1f M instructions, peak stack %u",
                  static_cast<double>(core.executed()) / 1e6, core.peak_stack());
      if (core.stack_size() != 0) std::printf(" of %u", core.stack_size());
      std::printf(" bytes\n");
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed =
      runner::parse_options(std::vector<std::string>(argv + 1, argv + argc), default_image());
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
  std::vector<runner::Fault> faults;
  for (const std::string& text : o.faults) {
    const runner::FaultResult fault = runner::parse_fault(text);
    if (!fault.fault) return fail("--fault: " + fault.error);
    faults.push_back(*fault.fault);
  }
  if (!o.raw && !faults.empty()) std::printf("%s\n", runner::describe_faults(faults).c_str());
  if (o.image) return run_image(o, scenario, faults, until);

  sim::Board& board = sim::board();
  sim::BoardOptions board_options;
  board_options.chip_present = o.chip_present;
  board_options.crystal_starts = o.crystal_starts;
  board_options.seed = o.seed;
  board.configure(board_options);
  if (!o.vcd_file.empty() && !board.open_vcd(o.vcd_file)) {
    return fail("cannot write the waveform file '" + o.vcd_file + "'");
  }
  if (!o.spi_trace_file.empty() && !board.open_spi_trace(o.spi_trace_file)) {
    return fail("cannot write the SPI trace file '" + o.spi_trace_file + "'");
  }
  runner::schedule_peer(scenario, board.scheduler(), board.channel());
  runner::schedule_faults(faults, board.scheduler(), board.hardware());

  const auto wall_start = std::chrono::steady_clock::now();
  ConsolePrinter printer(o.raw, board.hardware());
  board.boot();
  sim::StopReason reason = sim::StopReason::TimeReached;
  sim::Time slice = kMinSlice;
  while (board.now() < until) {
    const sim::Time next = std::min(until, board.now() + slice);
    reason = board.run_until(next);
    const bool printed = printer.update(false);
    slice = printed ? kMinSlice : std::min(kMaxSlice, slice * 2);
    if (reason != sim::StopReason::TimeReached) break;
    if (o.bench && bench_done(board.hardware())) break;
  }
  printer.update(true);
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  int status = runner::kExitOk;
  if (reason == sim::StopReason::Halted) {
    const sim::NativeCore& core = board.core();
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(core.halt_time()) / sim::kSec);
    const std::string text = "firmware stopped in " + core.halt_place() + " at " + at + " s";
    if (o.raw) {
      std::cerr << "tavrel-run: " << text << "\n";
    } else {
      std::printf("-- %s\n", text.c_str());
    }
    status = runner::kExitStopped;
  }
  if (!o.raw) {
    const double virtual_s = static_cast<double>(board.now()) / sim::kSec;
    const char* how = reason == sim::StopReason::Halted     ? " (the core halted)"
                      : reason == sim::StopReason::Returned ? " (main returned)"
                                                            : "";
    if (o.bench) {
      print_bench(board.hardware(), virtual_s, wall_s, how);
    } else {
      std::printf("-- virtual time %.6f s%s, wall time %.3f s, speed-up %.0fx\n", virtual_s, how,
                  wall_s, wall_s > 0 ? virtual_s / wall_s : 0.0);
    }
  }
  return status;
}
