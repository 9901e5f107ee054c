// tavrel-run: runs the Tavrel firmware from reset on the virtual board and
// prints its console as it appears, each line with its virtual time, then one
// summary line. See usage_text() for the options.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "air_log.h"
#include "air_outputs.h"
#include "native_board.h"
#include "channel.h"
#include "control.h"
#include "elf_image.h"
#include "emulated_core.h"
#include "faults.h"
#include "gdb_run.h"
#include "hardware.h"
#include "options.h"
#include "outputs.h"
#include "peer.h"
#include "pty.h"
#include "realtime.h"
#include "run_target.h"
#include "scenario.h"
#include "sx1276_model.h"
#include "testbed.h"
#include "uart_tcp.h"

namespace {

using runner::AirSource;
using runner::Options;
using runner::Scenario;

constexpr double kBenchLimitS = 70000.0;  // well past the carrier's 65,535 s
constexpr const char* kBenchEndLine = "TxTimeout\r\n";

// Slices of virtual time between two looks at the console: short while the
// console is busy, longer while it is quiet, so that long idle stretches cost
// little wall time.
constexpr sim::Time kMinSlice = 10 * sim::kMs;
constexpr sim::Time kMaxSlice = 10 * sim::kSec;

static_assert(runner::kVcdSignalsAll == sim::kVcdAll &&
              sim::kVcdSpi == 1u && sim::kVcdUart == 2u && sim::kVcdDio == 4u && sim::kVcdPins == 8u,
              "--vcd-signals names the board's groups of waveform signals in their order");

// The waveform's window and signals as the options give them.
sim::VcdSelection vcd_selection(const Options& o) {
  sim::VcdSelection selection;
  selection.from = static_cast<sim::Time>(o.vcd_from_s * static_cast<double>(sim::kSec));
  if (o.vcd_until_s) {
    selection.until = static_cast<sim::Time>(*o.vcd_until_s * static_cast<double>(sim::kSec));
  }
  selection.groups = o.vcd_signals;
  return selection;
}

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
  std::ostringstream text;
  if (!in || !(text << in.rdbuf()) || in.bad()) {
    error = "cannot read scenario file '" + runner::printable(o.air_file) + "'";
    return false;
  }
  const auto parsed = runner::parse_scenario(text.str());
  if (parsed.error) {
    error = runner::printable(o.air_file) + ":" + std::to_string(parsed.error->line) + ": " +
            parsed.error->message;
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

// Prints what the consoles gained since the last call: the raw bytes of one
// board, or the complete lines of every board in time order, each with its
// time stamp (and the board's name when there are several). It listens to
// the boards' consoles and keeps only what it has not printed yet.
class ConsolePrinter {
 public:
  ConsolePrinter(bool raw, bool json, const std::vector<sim::Hardware*>& boards)
      : raw_(raw), json_(json), boards_(boards), feeds_(boards.size()) {
    // Each board's listeners touch only that board's feed: boards that run
    // on threads of their own fill theirs side by side.
    for (std::size_t k = 0; k < boards_.size(); ++k) {
      Feed& feed = feeds_[k];
      const bool keep_bytes = raw_ && k == 0;
      subscriptions_.push_back(
          boards_[k]->watch_console_bytes([&feed, keep_bytes](char c, sim::Time) {
            ++feed.bytes;
            if (keep_bytes) feed.raw.push_back(c);
          }));
      if (raw_) continue;
      subscriptions_.push_back(boards_[k]->watch_console_lines(
          [&feed](const sim::ConsoleLine& line) { feed.lines.push_back(line); }));
    }
  }

  // Returns true when something new was printed.
  bool update(bool final_flush) {
    std::uint64_t bytes = 0;
    for (const Feed& feed : feeds_) bytes += feed.bytes;
    if (bytes == seen_bytes_ && !final_flush) return false;
    seen_bytes_ = bytes;
    if (raw_) {
      std::string& fresh = feeds_.front().raw;
      std::fwrite(fresh.data(), 1, fresh.size(), stdout);
      fresh.clear();
      std::fflush(stdout);
      return true;
    }
    bool printed = false;
    std::vector<bool> unfinished_taken(boards_.size(), false);
    // Board k's next line to print: its oldest whole line, else the line
    // it is still writing.
    const auto next_line = [&](std::size_t k) -> const sim::ConsoleLine* {
      if (!feeds_[k].lines.empty()) return &feeds_[k].lines.front();
      const sim::ConsoleLine& unfinished = boards_[k]->unfinished_console_line();
      if (unfinished.text.empty() || unfinished_taken[k]) return nullptr;
      return &unfinished;
    };
    for (;;) {
      // The board whose next line is the earliest; a line still being
      // written holds back every later one, of any board.
      std::size_t next = boards_.size();
      const sim::ConsoleLine* line = nullptr;
      for (std::size_t k = 0; k < boards_.size(); ++k) {
        const sim::ConsoleLine* candidate = next_line(k);
        if (candidate == nullptr) continue;
        if (line == nullptr || candidate->time < line->time) {
          next = k;
          line = candidate;
        }
      }
      if (line == nullptr) break;
      const bool complete = !feeds_[next].lines.empty();
      if (!complete && !final_flush) break;
      std::string text = line->text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const std::string board(1, sim::Testbed::name(static_cast<int>(next)));
      if (json_) {
        std::fputs(("{\"type\":\"console\",\"time_ns\":" + std::to_string(line->time) +
                    ",\"board\":\"" + board + "\",\"text\":" + sim::json_string(text) + "}\n")
                       .c_str(),
                   stdout);
      } else {
        const std::string name = boards_.size() > 1 ? board + ": " : "";
        std::fputs((stamp(line->time) + name + text + "\n").c_str(), stdout);
      }
      if (complete) {
        feeds_[next].lines.pop_front();
      } else {
        unfinished_taken[next] = true;
      }
      printed = true;
    }
    std::fflush(stdout);
    return printed;
  }

 private:
  struct Feed {
    std::uint64_t bytes = 0;             // console bytes so far
    std::string raw;                     // bytes not printed yet (raw output)
    std::deque<sim::ConsoleLine> lines;  // whole lines not printed yet
  };
  bool raw_;
  bool json_;
  std::vector<sim::Hardware*> boards_;
  std::vector<Feed> feeds_;
  std::vector<sim::Subscription> subscriptions_;
  std::uint64_t seen_bytes_ = 0;
};

// What the console of each board feeds besides the printer: the console
// files (--console-dir), written as the bytes come; the pseudo-terminal
// (--pty, board A) and the TCP ports (--uart-tcp), whose clients get the
// console from the start of the run, so that it is kept for them; and the
// benchmark's end line. Each board's listeners touch only that board's part.
class ConsoleFeeds {
 public:
  ConsoleFeeds(const std::vector<sim::Hardware*>& boards, bool pty, bool tcp,
               std::vector<std::unique_ptr<std::ofstream>>& files)
      : boards_(boards.size()) {
    for (std::size_t k = 0; k < boards.size(); ++k) {
      PerBoard& b = boards_[k];
      std::ofstream* file = k < files.size() ? files[k].get() : nullptr;
      const bool keep_fresh = pty && k == 0;
      if (file != nullptr || keep_fresh || tcp) {
        subscriptions_.push_back(
            boards[k]->watch_console_bytes([&b, file, keep_fresh, tcp](char c, sim::Time) {
              if (file != nullptr) file->put(c);
              if (keep_fresh) b.fresh.push_back(c);
              if (tcp) b.all.push_back(c);
            }));
      }
      if (k != 0) continue;
      subscriptions_.push_back(boards[k]->watch_console_lines([this](const sim::ConsoleLine& line) {
        // The line ends the benchmark; its time is the first line that is
        // just that.
        const std::string_view text = line.text;
        const std::string_view end = kBenchEndLine;
        if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end) {
          bench_done_ = true;
        }
        if (text == end && !bench_end_) bench_end_ = line.time;
      }));
    }
  }
  // Board A's bytes since the last call (--pty).
  std::string take_fresh() { return std::exchange(boards_.front().fresh, std::string()); }
  // Board k's console from the start (--uart-tcp).
  const std::string& all(int k) const { return boards_[static_cast<std::size_t>(k)].all; }
  bool bench_done() const { return bench_done_; }
  double bench_end_s() const {
    return bench_end_ ? static_cast<double>(*bench_end_) / sim::kSec : 0.0;
  }

 private:
  struct PerBoard {
    std::string fresh;
    std::string all;
  };
  std::vector<PerBoard> boards_;
  std::vector<sim::Subscription> subscriptions_;
  bool bench_done_ = false;
  std::optional<sim::Time> bench_end_;
};

// ", speed-up 250x" (two significant digits below 100: "0.31x"), or nothing
// when the wall time was too short to measure.
std::string speed_up(double virtual_s, double wall_s) {
  if (wall_s <= 0) return "";
  const double factor = virtual_s / wall_s;
  char text[48];
  if (factor >= 99.5) {
    std::snprintf(text, sizeof text, ", speed-up %.0fx", factor);
  } else {
    std::snprintf(text, sizeof text, ", speed-up %.2gx", factor);
  }
  return text;
}

// The run's output files, opened before the run: the console file of each
// board (--console-dir). A write that fails fails the run.
struct ConsoleFiles {
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<std::ofstream>> files;

  std::string open() {
    for (const std::string& path : paths) {
      files.push_back(std::make_unique<std::ofstream>(path, std::ios::binary));
      if (!*files.back()) return "cannot write the console file '" + runner::printable(path) + "'";
    }
    return "";
  }
  // Completes each board's console file (written as the console went);
  // "" or the message naming the file that failed.
  std::string close() {
    for (std::size_t k = 0; k < files.size(); ++k) {
      files[k]->close();
      if (!*files[k]) return "cannot write the console file '" + runner::printable(paths[k]) + "'";
    }
    return "";
  }
};

// Completes the trace files; "" or the message when a write to one failed.
std::string close_traces(sim::Hardware& hardware) {
  hardware.close_traces();
  return hardware.traces_failed()
             ? "a write to the waveform or SPI trace file failed; the file is incomplete"
             : "";
}

// Standard output at the end of a run: lost output (a full disk, /dev/full)
// fails the run.
bool stdout_written() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

// The run's status, unless its standard output was lost (a reader that went
// away did not want the rest).
int finished(int status) {
  if (stdout_written() || runner::output_closed()) return status;
  return fail("cannot write the standard output");
}

void print_bench(const ConsoleFeeds& feeds, double virtual_s, double wall_s, const char* how) {
  if (feeds.bench_done()) {
    std::printf(
        "-- benchmark: reset to TxTimeout at %.3f virtual s; ran to %.3f virtual s in %.3f s "
        "of wall time%s\n",
        feeds.bench_end_s(), virtual_s, wall_s, speed_up(virtual_s, wall_s).c_str());
  } else {
    std::printf("-- benchmark: no TxTimeout by %.3f virtual s%s (%.3f s of wall time)\n", virtual_s,
                how, wall_s);
  }
}

// A trace file of each board: FILE itself for a single board, else FILE's
// name with "-A", "-B", ... before its suffix.
std::string board_file(const std::string& file, int boards, int board) {
  if (boards == 1) return file;
  const std::filesystem::path path(file);
  std::string name = path.stem().string() + "-" + sim::Testbed::name(board);
  return (path.parent_path() / (name + path.extension().string())).string();
}

// "firmware stopped in Error_Handler at 0.104 s (pc 0x08000abc)" and the
// fault; the native core has no PC to give.
std::string describe_stop(const sim::CoreStop& stop) {
  char text[96];
  std::snprintf(text, sizeof text, "firmware %s in %s at %.3f s",
                stop.state == sim::CoreState::Faulted ? "faulted" : "stopped", stop.place.c_str(),
                static_cast<double>(stop.time) / sim::kSec);
  std::string result = text;
  if (stop.pc) {
    std::snprintf(text, sizeof text, " (pc 0x%08x)", *stop.pc);
    result += text;
  }
  if (!stop.fault.empty()) result += ": " + stop.fault;
  return result;
}

// A line of the runner's own ("-- ..."): as text, or with --json as a note.
void print_note(const Options& o, const std::string& text) {
  if (o.json) {
    std::printf("{\"type\":\"note\",\"text\":%s}\n", sim::json_string(text).c_str());
  } else {
    std::printf("-- %s\n", text.c_str());
  }
}

// A stop of the firmware as JSON: kind, board, time, PC (null on the native
// core, which has none), symbol and the fault's description.
void print_json_stop(const char* kind, char board, sim::Time time, const std::string& pc,
                     const std::string& symbol, const std::string& fault) {
  std::printf(
      "{\"type\":\"stop\",\"kind\":\"%s\",\"board\":\"%c\",\"time_ns\":%llu,\"pc\":%s,"
      "\"symbol\":%s,\"fault\":%s}\n",
      kind, board, static_cast<unsigned long long>(time), pc.c_str(),
      sim::json_string(symbol).c_str(), fault.empty() ? "null" : sim::json_string(fault).c_str());
}

// The outputs of the air, opened before the run: false after printing why.
bool open_air_outputs(const Options& o, runner::AirOutputs& outputs) {
  std::string error;
  if (outputs.open(o, error)) return true;
  fail(error);
  return false;
}

// What a run is given besides its target.
struct RunContext {
  const Options& o;
  const Scenario& scenario;
  const std::vector<runner::Fault>& faults;
  sim::Time until;
  runner::ConsolePty* pty;
  runner::ConsoleTcp* tcp;
  ConsoleFiles& console_files;
  const std::vector<std::string>& args;
};

// Runs the firmware on `target` (the native board, or the testbed of images
// as `bed`) from where it stands to the end of the run, and prints the
// console, the stops and the summary.
int run(const RunContext& c, sim::RunTarget& target, sim::Testbed* bed) {
  const Options& o = c.o;
  const bool native = bed == nullptr;
  std::string error;
  std::vector<sim::Hardware*> consoles;
  for (int k = 0; k < target.size(); ++k) {
    sim::Hardware& hardware = target.hardware(k);
    consoles.push_back(&hardware);
    const std::string vcd = o.vcd_file.empty() ? "" : board_file(o.vcd_file, target.size(), k);
    if (!vcd.empty() && !hardware.open_vcd(vcd, vcd_selection(o))) {
      return fail("cannot write the waveform file '" + runner::printable(vcd) + "'");
    }
    const std::string trace =
        o.spi_trace_file.empty() ? "" : board_file(o.spi_trace_file, target.size(), k);
    if (!trace.empty() && !hardware.open_spi_trace(trace)) {
      return fail("cannot write the SPI trace file '" + runner::printable(trace) + "'");
    }
    runner::schedule_faults(c.faults, hardware);
  }
  runner::AirOutputs air_outputs;
  if (!open_air_outputs(o, air_outputs)) return runner::kExitUsage;
  std::vector<sim::Sx1276*> chips;
  for (int k = 0; k < target.size(); ++k) chips.push_back(&target.hardware(k).chip());
  air_outputs.attach(target.channel(), chips, consoles, c.args, o.seed);
  runner::schedule_peer(c.scenario, target.channel());
  std::unique_ptr<sim::GdbServer> gdb;
  std::unique_ptr<runner::GdbBoards> gdb_boards;  // --gdb with --boards
  if (o.gdb_port && native) return fail("--gdb needs --image");
  if (o.gdb_port && target.size() == 1 &&
      !(gdb = runner::wait_for_gdb(*bed, *o.image, *o.gdb_port, o.raw, error))) {
    return fail("--gdb: " + error);
  }
  if (o.gdb_port && target.size() > 1 &&
      !(gdb_boards = runner::GdbBoards::start(*bed, *o.image, o.gdb_ports, o.raw, error))) {
    return fail("--gdb: " + error);
  }

  std::unique_ptr<runner::Control> control;
  if (o.control) {
    control = std::make_unique<runner::Control>(0, stdout, target, [&target](int k) {
      const sim::CoreStop stop = target.stop(k);
      return stop.stopped() ? describe_stop(stop) : std::string();
    });
  }

  const auto wall_start = std::chrono::steady_clock::now();
  ConsolePrinter printer(o.raw, o.json, consoles);
  ConsoleFeeds feeds(consoles, c.pty != nullptr, c.tcp != nullptr, c.console_files.files);
  sim::Time slice = kMinSlice;
  sim::Time until = c.until;
  const runner::Pacer pacer(o.realtime, target.now());
  while (!runner::stop_requested() && (control ? control->next(until) : target.now() < until)) {
    if (control) slice = control->slice(slice);
    const sim::Time next = std::min(until, target.now() + slice);
    if (gdb) {
      gdb->run_until(next, [&] { printer.update(false); });
    } else if (gdb_boards) {
      gdb_boards->run_until(next, [&] { printer.update(false); });
    } else {
      target.run_until(next);
    }
    if ((gdb && gdb->killed()) || (gdb_boards && gdb_boards->killed())) break;
    pacer.wait_until(next);
    bool lost = false;
    for (int k = 0; k < target.size(); ++k) {
      target.hardware(k).flush_traces();
      lost = lost || target.hardware(k).traces_failed();
    }
    if (lost) break;  // reported below
    if (!air_outputs.flush(error)) return fail(error);
    const bool printed = printer.update(false);
    if (control) control->after_slice(printed);
    if (c.pty) c.pty->update(feeds.take_fresh());
    for (int k = 0; c.tcp && k < target.size(); ++k) c.tcp->update(k, feeds.all(k));
    slice = pacer.slice(printed ? kMinSlice : std::min(kMaxSlice, slice * 2));
    if (!target.any_running() && !control) break;
    if (o.bench && feeds.bench_done()) break;
  }
  printer.update(true);
  for (int k = 0; c.tcp && k < target.size(); ++k) c.tcp->update(k, feeds.all(k));
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (!air_outputs.finish(target.now(),
                          "Tavrel run: " + std::to_string(target.size()) +
                              (target.size() == 1 ? " board" : " boards"),
                          error)) {
    return fail(error);
  }

  int status = runner::kExitOk;
  error.clear();
  for (int k = 0; k < target.size() && error.empty(); ++k) {
    error = close_traces(target.hardware(k));
  }
  if (error.empty()) error = c.console_files.close();
  if (!error.empty()) {
    if (gdb) gdb->finish(runner::kExitUsage);
    return fail(error);
  }
  for (int k = 0; k < target.size(); ++k) {
    const sim::CoreStop stop = target.stop(k);
    if (!stop.stopped()) continue;
    std::string text = describe_stop(stop);
    if (target.size() > 1) text = std::string(1, sim::Testbed::name(k)) + ": " + text;
    if (o.json) {
      char pc[16] = "null";
      if (stop.pc) std::snprintf(pc, sizeof pc, "\"0x%08x\"", *stop.pc);
      print_json_stop(stop.state == sim::CoreState::Faulted ? "faulted" : "stopped",
                      sim::Testbed::name(k), stop.time, pc, stop.place, stop.fault);
    } else if (o.raw) {
      std::cerr << "tavrel-run: " << text << "\n";
    } else {
      std::printf("-- %s\n", text.c_str());
    }
    status = std::max(status, stop.state == sim::CoreState::Faulted ? runner::kExitFaulted
                                                                    : runner::kExitStopped);
  }
  if (gdb) gdb->finish(status);
  if (gdb_boards) gdb_boards->finish(status);
  if (o.raw) return status;
  const double virtual_s = static_cast<double>(target.now()) / sim::kSec;
  // How the native core's run ended: its time, a halt, or main returning.
  const sim::CoreState ended = target.stop(0).state;
  const bool halted = ended == sim::CoreState::Stopped;
  const bool returned = ended == sim::CoreState::Returned;
  if (o.json) {
    std::string boards;
    for (int k = 0; k < target.size(); ++k) {
      const sim::EmulatedCore* core = target.emulated_core(k);
      char entry[160];
      if (core == nullptr) {
        std::snprintf(entry, sizeof entry,
                      "{\"board\":\"%c\",\"instructions\":null,\"peak_stack\":null,"
                      "\"stack_size\":null}",
                      sim::Testbed::name(k));
      } else {
        std::snprintf(entry, sizeof entry,
                      "{\"board\":\"%c\",\"instructions\":%llu,\"peak_stack\":%u,"
                      "\"stack_size\":%u}",
                      sim::Testbed::name(k), static_cast<unsigned long long>(core->executed()),
                      core->peak_stack(), core->stack_size());
      }
      boards += (k == 0 ? "" : ",") + std::string(entry);
    }
    const std::string how = !native    ? ""
                            : halted   ? ",\"ended\":\"halted\""
                            : returned ? ",\"ended\":\"returned\""
                                       : ",\"ended\":\"time\"";
    std::printf("{\"type\":\"summary\",\"virtual_s\":%.6f,\"wall_s\":%.3f%s,\"boards\":[%s]}\n",
                virtual_s, wall_s, how.c_str(), boards.c_str());
    return status;
  }
  const char* how = !native    ? ""
                    : halted   ? " (the core halted)"
                    : returned ? " (main returned)"
                               : "";
  if (o.bench) {
    if (!native && status != runner::kExitOk) how = " (the firmware stopped)";
    print_bench(feeds, virtual_s, wall_s, how);
    return status;
  }
  std::printf("-- virtual time %.6f s%s, wall time %.3f s%s", virtual_s, how, wall_s,
              speed_up(virtual_s, wall_s).c_str());
  for (int k = 0; !native && k < target.size(); ++k) {
    const sim::EmulatedCore* core = target.emulated_core(k);
    if (target.size() > 1) std::printf("\n-- %c:", sim::Testbed::name(k));
    if (core == nullptr) {
      std::printf(" held in reset");
      continue;
    }
    std::printf("%s %.1f M instructions, peak stack %u", target.size() > 1 ? "" : ",",
                static_cast<double>(core->executed()) / 1e6, core->peak_stack());
    if (core->stack_size() != 0) std::printf(" of %u", core->stack_size());
    std::printf(" bytes");
  }
  std::printf("\n");
  return status;
}

// The ARM image on the emulated core: one board, or several on one air.
int run_image(const RunContext& c) {
  const Options& o = c.o;
  std::string error;
  const auto image = sim::ElfImage::load(*o.image, error);
  if (!image) return fail("cannot load the image: " + error);
  if (!sim::EmulatedCore::fits(*image, error)) return fail(*o.image + ": " + error);
  sim::TestbedOptions bed_options;
  bed_options.boards = o.boards;
  bed_options.stagger = static_cast<sim::Time>(o.stagger_s * static_cast<double>(sim::kSec));
  bed_options.spacing_m = o.spacing_m;
  bed_options.threads = o.threads;
  bed_options.board.chip_present = o.chip_present;
  bed_options.board.crystal_starts = o.crystal_starts;
  bed_options.board.seed = o.seed;
  sim::Testbed bed(*image, bed_options);
  return run(c, bed, &bed);
}

// The firmware linked into this runner, on the native board.
int run_native(const RunContext& c) {
  const Options& o = c.o;
  sim::NativeBoard& board = sim::native_board();
  sim::BoardOptions board_options;
  board_options.chip_present = o.chip_present;
  board_options.crystal_starts = o.crystal_starts;
  board_options.seed = o.seed;
  board.configure(board_options);
  board.boot();
  return run(c, board, nullptr);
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
  if (o.air == AirSource::File) {
    runner::RunFiles scenario_file;
    scenario_file.input("--air", o.air_file);
    if (const std::string problem = scenario_file.check(); !problem.empty()) return fail(problem);
  }
  if (!load_scenario(o, scenario, error)) return fail(error);

  double until_s = scenario.default_run_s();
  if (o.until_s) {
    until_s = *o.until_s;
  } else if (o.bench) {
    until_s = kBenchLimitS;
  }
  sim::Time until = static_cast<sim::Time>(until_s * static_cast<double>(sim::kSec));
  if ((o.pty || (o.uart_tcp_port && o.realtime)) && !o.until_s) {
    until = std::numeric_limits<sim::Time>::max();  // until interrupted
  }
  std::vector<runner::Fault> faults;
  for (const std::string& text : o.faults) {
    const runner::FaultResult fault = runner::parse_fault(text);
    if (!fault.fault) return fail("--fault: " + fault.error);
    faults.push_back(*fault.fault);
  }
  if (const std::string clash = runner::contradicting_faults(faults); !clash.empty()) {
    return fail("--fault: " + clash);
  }

  // Every file of the run, checked before anything is written.
  runner::RunFiles files;
  if (o.air == AirSource::File) files.input("--air", o.air_file);
  if (o.image) files.input("--image", *o.image);
  if (!o.air_log_file.empty()) files.output("--air-log", o.air_log_file);
  if (!o.report_file.empty()) files.output("--report", o.report_file);
  ConsoleFiles console_files;
  for (int k = 0; k < o.boards; ++k) {
    if (!o.vcd_file.empty()) files.output("--vcd", board_file(o.vcd_file, o.boards, k));
    if (!o.spi_trace_file.empty()) {
      files.output("--spi-trace", board_file(o.spi_trace_file, o.boards, k));
    }
    if (!o.console_dir.empty()) {
      const std::string path = o.console_dir + "/" + sim::Testbed::name(k) + ".txt";
      files.output("--console-dir", path, true);
      console_files.paths.push_back(path);
    }
  }
  if (const std::string problem = files.check(); !problem.empty()) return fail(problem);
  if (const std::string problem = console_files.open(); !problem.empty()) return fail(problem);
  if (!o.raw && !faults.empty()) {
    const std::string text = runner::describe_faults(faults);
    if (o.json) {
      std::printf("{\"type\":\"note\",\"text\":%s}\n", sim::json_string(text).c_str());
    } else {
      std::printf("%s\n", text.c_str());
    }
  }
  // Ctrl-C, SIGTERM: the run ends at the next slice, its files completed and
  // its summary printed, in real time and at full speed alike.
  runner::stop_runs_on_signals();
  std::unique_ptr<runner::ConsolePty> pty;
  if (o.pty && !(pty = runner::ConsolePty::open(o.pty_link, error))) return fail(error);
  if (pty && o.json) {
    print_note(o, "console on " + pty->path());
    std::fflush(stdout);
  } else if (pty) {
    std::fprintf(o.raw ? stderr : stdout, "-- console on %s\n", pty->path().c_str());
    std::fflush(o.raw ? stderr : stdout);
  }
  std::unique_ptr<runner::ConsoleTcp> tcp;
  if (o.uart_tcp_port) {
    if (!(tcp = runner::ConsoleTcp::open(*o.uart_tcp_port, o.boards, error))) {
      return fail("--uart-tcp: " + error);
    }
    for (int k = 0; k < o.boards; ++k) {
      const std::string whose =
          o.boards > 1 ? std::string("console of ") + sim::Testbed::name(k) : "console";
      const std::string where = whose + " on localhost:" + std::to_string(tcp->port(k));
      if (o.json) {
        print_note(o, where);
      } else {
        std::fprintf(o.raw ? stderr : stdout, "-- %s\n", where.c_str());
      }
    }
    std::fflush(o.raw ? stderr : stdout);
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const RunContext context{o, scenario, faults, until, pty.get(), tcp.get(), console_files, args};
  return finished(o.image ? run_image(context) : run_native(context));
}
