// Several boards on one air, each running the ARM image: what each board
// hears of the others follows from distance, timing and the channel's
// collision and capture rules, and the runner shows it board by board.
#include "testbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "air_log.h"
#include "channel.h"
#include "run_target.h"
#include "sx1276_model.h"
#include "tests/emulated/image_rig.h"
#include "tests/runner/runner_process.h"
#include "tests/support/probes.h"

namespace {

using sim::kSec;
using sim::Testbed;
using sim::Time;

constexpr double kPowerDbm = 20.0;  // the application's output power
constexpr std::uint32_t kFrequencyHz = 470000000;

// A packet as a board's console reports it.
struct Reception {
  Time time;  // of the "RxDone" line
  std::string data;
  int rssi;
  int snr;
};

struct BoardLog {
  std::vector<Reception> received;
  int rx_errors = 0;
  int tx_done = 0;
};

// Reads a board's console: "RxDone,size=N,rssi=R,snr=S,data=" and the
// following line of "[XX] " bytes; "RxError"; "TxDone".
BoardLog read_console(const probes::Console& console) {
  static const std::regex rx_done(R"(RxDone,size=(\d+),rssi=(-?\d+),snr=(-?\d+),data=\r\n)");
  BoardLog log;
  const auto lines = console.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i].text, m, rx_done) && i + 1 < lines.size()) {
      Reception r{lines[i].time, "", std::stoi(m[2]), std::stoi(m[3])};
      std::istringstream bytes(lines[i + 1].text);
      std::string item;
      while (bytes >> item)
        r.data.push_back(static_cast<char>(std::stoi(item.substr(1, 2), nullptr, 16)));
      EXPECT_EQ(r.data.size(), std::stoul(m[1])) << lines[i + 1].text;
      log.received.push_back(r);
    } else if (lines[i].text == "RxError\r\n") {
      ++log.rx_errors;
    } else if (lines[i].text == "TxDone\r\n") {
      ++log.tx_done;
    }
  }
  return log;
}

std::vector<std::string> payloads(const BoardLog& log) {
  std::vector<std::string> result;
  for (const auto& r : log.received) result.push_back(r.data);
  return result;
}

struct Bed {
  std::unique_ptr<Testbed> bed;
  std::vector<BoardLog> logs;
  // Each board's console and the air, recorded from the start.
  std::vector<std::unique_ptr<probes::Console>> consoles;
  std::unique_ptr<probes::Air> air;
  const probes::Console& console(int k) const { return *consoles[static_cast<std::size_t>(k)]; }
};

// Runs `boards` boards of the shipped image to `until`, with no other transmitter.
// `threads` 0: one per core; `before` sees the testbed before it runs.
std::optional<Bed> run(int boards, double stagger_s, double spacing_m, double until_s,
                       int threads = 0, const std::function<void(Testbed&)>& before = {}) {
  const sim::ElfImage* image = image_test::shipped_image();
  if (image == nullptr) return std::nullopt;
  sim::TestbedOptions options;
  options.boards = boards;
  options.stagger = static_cast<Time>(stagger_s * kSec);
  options.spacing_m = spacing_m;
  options.threads = threads;
  Bed result{std::make_unique<Testbed>(*image, options), {}, {}, {}};
  for (int k = 0; k < boards; ++k) {
    result.consoles.push_back(std::make_unique<probes::Console>(result.bed->hardware(k)));
  }
  result.air = std::make_unique<probes::Air>(result.bed->channel());
  if (before) before(*result.bed);
  result.bed->run_until(static_cast<Time>(until_s * kSec));
  for (int k = 0; k < boards; ++k) result.logs.push_back(read_console(result.console(k)));
  return result;
}

#define RUN_OR_SKIP(var, ...)                 \
  auto var = run(__VA_ARGS__);                \
  if (!var) {                                 \
    REQUIRE_IMAGE(nullptr, TAVREL_ARM_IMAGE); \
  }

// Each board's script sends "hello" 4 s and "world" 6 s after its reset and
// listens otherwise until its sleep at 18 s: three seconds apart, each hears both.
TEST(Testbed, StaggeredBoardsReceiveEachOthersPacketsExactly) {
  RUN_OR_SKIP(r, 2, 3.0, 10.0, 12.0);
  const std::vector<std::string> expected = {"hello", "world"};
  const double level = kPowerDbm - sim::Channel::distance_path_loss_db(10.0, kFrequencyHz);
  const double free_space =
      kPowerDbm - (20 * std::log10(4 * M_PI * 10.0 * kFrequencyHz / 299792458.0));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(Testbed::name(k));
    EXPECT_EQ(payloads(r->logs[k]), expected);
    EXPECT_EQ(r->logs[k].rx_errors, 0);
    EXPECT_EQ(r->logs[k].tx_done, 2);
    for (const auto& rx : r->logs[k].received) {
      // The chip's packet RSSI of the channel's level at 10 m, and never
      // above what free space would let through.
      EXPECT_NEAR(rx.rssi, level, 2.0);
      EXPECT_LT(rx.rssi, free_space);
      EXPECT_GT(rx.snr, 0);
    }
  }
  // B heard A's packets while A ran alone; A heard B's after both were up.
  EXPECT_LT(r->logs[1].received.front().time, 5 * kSec);
  EXPECT_GT(r->logs[0].received.front().time, 7 * kSec);
}

// Reset together, both send at the same instants: a transmitting chip hears nothing.
TEST(Testbed, BoardsSendingAtTheSameInstantsHearNothing) {
  RUN_OR_SKIP(r, 2, 0.0, 10.0, 12.0);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(Testbed::name(k));
    EXPECT_TRUE(r->logs[k].received.empty());
    EXPECT_EQ(r->logs[k].rx_errors, 0);
    EXPECT_EQ(r->logs[k].tx_done, 2);
  }
  const auto& air = r->air->all();
  ASSERT_EQ(air.size(), 4u);
  EXPECT_EQ(air[0]->start, air[1]->start);
}

// Three boards 10 m apart, A-B-C. With these staggers two boards' packets
// overlap while the third listens (each script's own timing decides which).
struct OverlapCase {
  const char* name;
  double stagger_s;
  int listener;
  std::vector<std::string> heard;  // everything the listener reports, in order
  int rx_errors;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class Overlap : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(Overlap, ListenerGetsWhatTheCaptureRuleLeaves) {
  const OverlapCase& c = GetParam();
  RUN_OR_SKIP(r, 3, c.stagger_s, 10.0, 11.0);
  // The case's premise: two other boards' packets overlap on the air.
  const int listener = r->bed->hardware(c.listener).chip().node();
  const auto& air = r->air->all();
  int overlaps = 0;
  for (std::size_t i = 0; i < air.size(); ++i) {
    for (std::size_t j = i + 1; j < air.size(); ++j) {
      if (air[i]->source == listener || air[j]->source == listener) continue;
      if (air[i]->start < air[j]->end && air[j]->start < air[i]->end) ++overlaps;
    }
  }
  EXPECT_EQ(overlaps, 1);
  EXPECT_EQ(payloads(r->logs[static_cast<std::size_t>(c.listener)]), c.heard);
  EXPECT_EQ(r->logs[static_cast<std::size_t>(c.listener)].rx_errors, c.rx_errors);
}

INSTANTIATE_TEST_SUITE_P(Testbed, Overlap,
                         ::testing::Values(
                             // B, between A's "world" and C's "hello", hears both at the same
                             // level, 1 ms apart: the header of the packet it locked on is
                             // spoiled (a header error, nothing reported), the other is lost
                             // too; it still gets A's "hello" before and C's "world" after.
                             OverlapCase{"EqualLevelsCollide", 1.0, 1, {"hello", "world"}, 0},
                             // A hears B's "world" (10 m) and C's "hello" (20 m, 9 dB weaker,
                             // starting later): the stronger packet is captured.
                             OverlapCase{"StrongerFirstIsCaptured", 2.01, 0, {"world", "world"}, 0},
                             // C hears B's "hello" (10 m) and A's "world" (20 m, later): captured
                             // too, after A's "hello" alone.
                             OverlapCase{"CaptureAtTheOtherEnd", 1.99, 2, {"hello", "hello"}, 0},
                             // A locks on C's weaker "hello" before B's stronger "world" comes,
                             // 1 ms later: the locked packet's header is overrun and it is lost
                             // unreported, and B's is not picked up; C's "world" comes alone
                             // later.
                             OverlapCase{"WeakerFirstIsLost", 2.0, 0, {"world"}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sensitivity: SF9 at 125 kHz demodulates down to -129 dBm. 10 km loses
// 146 dB (-126 dBm); 20 km 155 dB (-135 dBm).
TEST(Testbed, ABoardBeyondSensitivityHearsNothing) {
  struct Case {
    double spacing_m;
    std::size_t heard;
  };
  for (const Case c : {Case{10000.0, 2}, Case{20000.0, 0}}) {
    SCOPED_TRACE(c.spacing_m);
    RUN_OR_SKIP(r, 2, 3.0, c.spacing_m, 10.0);
    EXPECT_EQ(r->logs[1].received.size(), c.heard);
    EXPECT_EQ(r->logs[1].rx_errors, 0);
  }
}

TEST(Testbed, BoardsHeldInResetStayQuiet) {
  RUN_OR_SKIP(r, 2, 5.0, 10.0, 4.9);
  EXPECT_EQ(r->bed->core(1), nullptr);
  EXPECT_TRUE(r->console(1).text().empty());
  EXPECT_FALSE(r->console(0).text().empty());
  r->bed->run_until(5 * kSec + 1);
  ASSERT_NE(r->bed->core(1), nullptr);
}

TEST(Testbed, SameOptionsGiveTheSameRun) {
  RUN_OR_SKIP(first, 3, 1.0, 10.0, 9.0);
  RUN_OR_SKIP(second, 3, 1.0, 10.0, 9.0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(first->console(k).text(), second->console(k).text());
    EXPECT_EQ(first->bed->core(k)->cycles(), second->bed->core(k)->cycles());
  }
}

// The testbed as a run target: each board's stop record, and the state of
// the whole run, Running while some board runs or is still held in reset.
TEST(Testbed, StopRecordsFollowEachBoardAsARunTarget) {
  const sim::ElfImage* image = image_test::shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  sim::TestbedOptions options;
  options.boards = 2;
  options.stagger = 1 * kSec;
  options.board.crystal_starts = false;  // each board ends in Error_Handler
  Testbed bed(*image, options);
  sim::RunTarget& target = bed;
  EXPECT_EQ(target.size(), 2);
  EXPECT_EQ(target.run_until(kSec / 2), sim::CoreState::Running) << "B is still in reset";
  const sim::CoreStop a = target.stop(0);
  EXPECT_EQ(a.state, sim::CoreState::Stopped);
  EXPECT_EQ(a.place, "Error_Handler");
  ASSERT_TRUE(a.pc);
  EXPECT_EQ(image->symbol_at(*a.pc)->name, "Error_Handler");
  EXPECT_LT(a.time, kSec / 2);
  EXPECT_EQ(target.stop(1).state, sim::CoreState::Running);
  EXPECT_EQ(target.emulated_core(1), nullptr);
  EXPECT_TRUE(target.any_running());

  EXPECT_EQ(target.run_until(2 * kSec), sim::CoreState::Stopped);
  EXPECT_FALSE(target.any_running());
  const sim::CoreStop b = target.stop(1);
  EXPECT_EQ(b.state, sim::CoreState::Stopped);
  EXPECT_EQ(b.place, "Error_Handler");
  EXPECT_EQ(b.time, a.time + 1 * kSec) << "the same firmware, one stagger later";
  EXPECT_EQ(target.stop(0).time, a.time) << "A's stop stays where it was";
  EXPECT_EQ(target.now(), 2 * kSec);
}

// Everything a run shows: each board's console with its times and its
// cycles, and the air log (every transmission, every board's outcome).
struct Outcome {
  std::vector<std::string> consoles;
  std::vector<std::uint64_t> cycles;
  std::vector<std::string> air;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const Bed& run, const std::vector<std::string>& air) {
  Outcome o;
  o.air = air;
  const Testbed& bed = *run.bed;
  for (int k = 0; k < bed.size(); ++k) {
    std::string console;
    for (const auto& line : run.console(k).lines()) {
      console += std::to_string(line.time) + " " + line.text;
    }
    o.consoles.push_back(console);
    o.cycles.push_back(bed.core(k) ? bed.core(k)->cycles() : 0);
  }
  return o;
}

// The boards of a turn run side by side: with packets that overlap on the
// air (B hears A's and C's at once), any number of threads gives the run of
// one thread, line for line, cycle for cycle.
TEST(Testbed, AnyNumberOfThreadsGivesTheSameRun) {
  std::optional<Outcome> single;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> air;
    sim::AirLog log;
    log.add_sink([&air](const std::string& line) { air.push_back(line); });
    RUN_OR_SKIP(r, 3, 1.0, 10.0, 11.0, threads, [&](Testbed& bed) {
      std::vector<sim::Sx1276*> chips;
      for (int k = 0; k < bed.size(); ++k) chips.push_back(&bed.hardware(k).chip());
      log.attach(bed.channel(), chips, {{}, 1});
    });
    log.finish(r->bed->now());
    EXPECT_EQ(r->bed->threads(), std::min(threads, 3));  // no more than boards
    const Outcome o = outcome_of(*r, air);
    EXPECT_GT(o.air.size(), 10u);
    if (!single) {
      single = o;
      continue;
    }
    EXPECT_EQ(o.consoles, single->consoles);
    EXPECT_EQ(o.cycles, single->cycles);
    EXPECT_EQ(o.air, single->air);
  }
}

// Boards out of each other's range (20 km) change nothing for each other:
// board A shares the air, takes turns and is parked while it idles, and
// runs exactly as it does alone, time stamp for time stamp, cycle for cycle.
// B leaves reset half a millisecond later, so its SysTick wakes it between
// A's: the turns that end just after B's tick find A idle, and park it.
// Left together, the boards tick together: every turn ends just after the
// tick that wakes them all, and their runs end standing in the idle loop.
struct SharedCase {
  const char* name;
  double stagger;
  bool parks;  // else the runs stand
};

class SharedAir : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedAir, ABoardThatParksOrStandsRunsAsTheBoardAlone) {
  RUN_OR_SKIP(shared, 2, GetParam().stagger, 20000.0, 9.0, 1);
  RUN_OR_SKIP(alone, 1, 0.0, 20000.0, 9.0, 1);
  const sim::Testbed::TurnCounts& turns = shared->bed->turn_counts();
  // In most milliseconds.
  EXPECT_GT(GetParam().parks ? turns.parked : turns.stood, 9u * 500u);
  // A few turns a SysTick period: far fewer than one every 100 us.
  EXPECT_LT(turns.turns, 9u * 4000u);
  ASSERT_NE(shared->bed->core(0), nullptr);
  EXPECT_EQ(shared->bed->core(0)->cycles(), alone->bed->core(0)->cycles());
  const auto lines = shared->console(0).lines();
  const auto reference = alone->console(0).lines();
  ASSERT_EQ(lines.size(), reference.size());
  ASSERT_GT(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].time, reference[i].time) << lines[i].text;
    EXPECT_EQ(lines[i].text, reference[i].text);
  }
}

INSTANTIATE_TEST_SUITE_P(Stagger, SharedAir,
                         ::testing::Values(SharedCase{"TicksApart", 0.0005, true},
                                           SharedCase{"TicksTogether", 0.0, false}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                           return std::string(info.param.name);
                         });

// A turn ends where a transmission may begin: every board, listening or
// not, is at the start's instant when the air tells it (within the cycle its
// core was in), not up to a turn later.
TEST(Testbed, EveryBoardHearsAStartAtItsInstant) {
  std::vector<Time> lateness;
  RUN_OR_SKIP(r, 3, 3.0, 10.0, 8.0, 0, [&lateness](Testbed& bed) {
    bed.channel().on_transmission([&bed, &lateness](const sim::Transmission& t, bool ended) {
      if (ended) return;
      for (int k = 0; k < bed.size(); ++k) lateness.push_back(bed.scheduler(k).now() - t.start);
    });
  });
  ASSERT_EQ(lateness.size(), 3u * 3u);  // A's two packets and B's first
  constexpr Time kCycle = kSec / 48000000 + 1;
  for (const Time late : lateness) EXPECT_LE(late, kCycle);
  EXPECT_EQ(r->logs[1].received.size(), 2u);
}

// ------------------------------------------------------------------ the runner

class RunnerBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TAVREL_ARM_IMAGE)) REQUIRE_IMAGE(nullptr, TAVREL_ARM_IMAGE);
    dir_ = runnertest::temp_path("out");
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Lines of several boards: "[    4.163568] B: text", in time order; each
// board's raw console in DIR/<name>.txt, its traces in files of its own.
TEST_F(RunnerBoards, ConsolesAreNamedInTimeOrderAndFilesPerBoard) {
  const std::string air = dir_ + "-peer.txt";
  runnertest::write_file(air, "1.0 text=\"peer\"\n");
  const auto o = runnertest::run(
      "--image " TAVREL_ARM_IMAGE " --boards 2 --stagger 3 --until 7.5 --air " + air +
      " --console-dir " + dir_ + " --vcd " + dir_ + "/w.vcd --spi-trace " + dir_ + "/spi.txt");
  std::filesystem::remove(air);
  ASSERT_EQ(o.status, 0) << o.err;
  static const std::regex line(R"(\[ *(\d+\.\d{6})\] ([AB]): (.*))");
  std::string console[2];
  double last = 0;
  std::istringstream out(o.out);
  std::string text;
  while (std::getline(out, text)) {
    if (text.rfind("-- ", 0) == 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const double t = std::stod(m[1]);
    EXPECT_GE(t, last) << text;
    last = t;
    console[m[2].str()[0] - 'A'] += m[3].str() + "\r\n";
  }
  for (int k = 0; k < 2; ++k) {
    const std::string name(1, Testbed::name(k));
    EXPECT_EQ(runnertest::read_file(dir_ + "/" + name + ".txt"), console[k]) << name;
    EXPECT_TRUE(std::filesystem::file_size(dir_ + "/w-" + name + ".vcd") > 0) << name;
    EXPECT_TRUE(std::filesystem::file_size(dir_ + "/spi-" + name + ".txt") > 0) << name;
  }
  // The peer's packet at 1 s reached A only: B was held in reset.
  EXPECT_NE(console[0].find("[70] [65] [65] [72]"), std::string::npos);
  EXPECT_EQ(console[1].find("[70] [65] [65] [72]"), std::string::npos);
  // B's first SPI frame comes after its reset at 3 s.
  std::istringstream spi(runnertest::read_file(dir_ + "/spi-B.txt"));
  double first = 0;
  spi >> first;
  EXPECT_GE(first, 3.0);
  // A run is deterministic.
  const auto again =
      runnertest::run("--image " TAVREL_ARM_IMAGE " --boards 2 --stagger 3 --until 7.5 --no-air");
  const auto same =
      runnertest::run("--image " TAVREL_ARM_IMAGE " --boards 2 --stagger 3 --until 7.5 --no-air");
  const auto without_wall = [](const std::string& s) { return s.substr(0, s.find("-- virtual")); };
  EXPECT_EQ(without_wall(again.out), without_wall(same.out));
}

}  // namespace

// A system reset the firmware requests (a store of the key and SYSRESETREQ
// to SCB AIRCR) restarts the board from its vector table: the MCU's blocks
// and the chip through the board's reset line, while virtual time, the
// console so far and the debugger's breakpoints go on.
TEST(Testbed, SystemResetRequestRestartsTheBoardFromItsVectorTable) {
  const sim::ElfImage* image = image_test::shipped_image();
  REQUIRE_IMAGE(image, TAVREL_ARM_IMAGE);
  Testbed bed(*image, {});
  const probes::Console console(bed.hardware(0));
  bed.run_until(1 * kSec);
  const auto starts = [&console] {
    std::vector<Time> times;
    for (const auto& line : console.lines()) {
      if (line.text == "system start.\r\n") times.push_back(line.time);
    }
    return times;
  };
  ASSERT_EQ(starts().size(), 1u);
  ASSERT_TRUE(bed.hardware(0).chip().responding());
  std::vector<int> reset_boards;
  bed.on_reset([&reset_boards](int board, sim::EmulatedCore&) { reset_boards.push_back(board); });

  // ldr r0, =AIRCR; ldr r1, =key | SYSRESETREQ; str r1, [r0]; bx lr
  constexpr std::uint32_t kCode = 0x2000C000u;
  sim::EmulatedCore* core = bed.core(0);
  ASSERT_TRUE(core->debug_write(kCode, {0x01, 0x48, 0x02, 0x49, 0x01, 0x60, 0x70, 0x47, 0x0C,
                                        0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05}));
  constexpr std::uint32_t kNeverReached = kCode + 0x100;
  core->set_breakpoint(kNeverReached);
  const Time requested = bed.now();
  EXPECT_FALSE(core->call(kCode | 1u, {}, requested + 1 * sim::kMs).has_value())
      << "no instruction after the request runs";
  EXPECT_TRUE(core->reset_requested());

  // The testbed's next run carries the reset out.
  bed.run_until(bed.now() + 1 * sim::kUs);
  EXPECT_EQ(reset_boards, std::vector<int>{0});
  EXPECT_FALSE(bed.hardware(0).chip().responding()) << "the chip is reset with the board";
  EXPECT_NE(bed.hardware(0).mcu().peek32(sim::Rcc::kBase + sim::Rcc::CSR) & (1u << 28), 0u)
      << "SFTRSTF";
  EXPECT_TRUE(bed.core(0)->has_breakpoint(kNeverReached)) << "the debug unit is not reset";

  bed.run_until(requested + 6 * kSec);
  const std::vector<Time> times = starts();
  ASSERT_EQ(times.size(), 2u) << "the firmware starts again";
  EXPECT_GT(times[1], requested);
  EXPECT_LT(times[1], requested + 10 * sim::kMs);
  EXPECT_EQ(bed.core(0)->state(), sim::CoreState::Running);
  // The script runs again from its start: "hello" 4 s after the restart.
  int hellos = 0;
  for (const auto& line : console.lines()) {
    if (line.text == "lora send :hello\r\n" && line.time > requested) ++hellos;
  }
  EXPECT_EQ(hellos, 1);
}
