// The soak (tools/soak): its checker on real runs of the firmware and on
// consoles altered the way a faulty firmware would print them, its scenario
// generator, its runs against the runner's (a kept scenario replays), and
// the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board_run.h"
#include "channel.h"
#include "checker.h"
#include "elf_image.h"
#include "generator.h"
#include "peer.h"
#include "report.h"
#include "scenario.h"
#include "tests/runner/runner_process.h"

namespace {

using soak::Line;
using soak::RunOutput;

// Console times, packet times and run ends are all in nanoseconds. The 64-bit type matters: 3 *
// kSec is already past what a 32-bit integer holds.
constexpr std::uint64_t kSec = 1'000'000'000;

// A text that does not parse marks the test failed but does not stop it: the caller goes on with a
// default scenario. The error is read only while the failure message is built, so it is there
// whenever it is used.
runner::Scenario parse(const std::string& text) {
  const runner::ParseResult r = runner::parse_scenario(text);
  EXPECT_FALSE(r.error) << r.error->line << ": " << r.error->message;
  return r.scenario.value_or(runner::Scenario{});
}

// Converts the scenario's own length from seconds to nanoseconds. The run and the check of that
// run must be given the same end, so both take it from here.
std::uint64_t run_end(const runner::Scenario& s) {
  return static_cast<std::uint64_t>(s.default_run_s() * 1e9);
}

// One of each case the checks tell apart, around the board's script (its
// listening from 0.04 s to the first send at 4.04 s, after each TxDone to
// the next step, its sleep from 18.05 s to 20.05 s).
constexpr const char* kScenario =
    "1.0   text=\"ping\"                         # heard\n"
    "1.5   text=\"broken\" corrupt=crc           # heard as RxError\n"
    "2.0   text=\"other sf\" sf=7                # not for the board\n"
    "4.05  text=\"during tx\"                    # the board sends\n"
    "9.0   text=\"strong\" rssi=-50              # overlapped: either way\n"
    "9.02  text=\"weak\" rssi=-100\n"
    "12.0  text=\"slow\" cr=4/8 crc=off preamble=12  # heard\n"
    "19.0  text=\"asleep\"                       # the board sleeps\n"
    "20.5  hex=\"00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\"  # heard\n";

// Runs the firmware once per suite and lets its tests share the result. A test that wants another
// console must alter a copy, since later tests read the same run.
class SoakCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scenario_ = new runner::Scenario(parse(kScenario));
    // The seed is fixed, so the console and air log are meant to be the same each time. The
    // scenario has to exist first: it is both the input of the run and the source of its end.
    run_ = new RunOutput(soak::run_native(*scenario_, 1, run_end(*scenario_)));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete scenario_;
  }
  // Judges any run, altered or not, against the unaltered scenario and its end, so whatever
  // differs in the verdict comes from the run passed in.
  static soak::Verdict check(const RunOutput& run) {
    return soak::check_run(*scenario_, run, run_end(*scenario_));
  }
  // Index of the first line of `run` that begins with `text`.
  static std::size_t find(const RunOutput& run, const std::string& text, std::size_t from = 0) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    for (std::size_t i = from; i < run.console.size(); ++i) {
      if (run.console[i].text.rfind(text, 0) == 0) return i;
    }
    // The test is marked failed but goes on with index 0, so the caller still has an index to work
    // with and may alter the first line instead.
    ADD_FAILURE() << "no line " << text;
    return 0;
  }
  static runner::Scenario* scenario_;
  static RunOutput* run_;
};

runner::Scenario* SoakCheck::scenario_ = nullptr;
RunOutput* SoakCheck::run_ = nullptr;

TEST_F(SoakCheck, TheFirmwaresRunPassesWithEachPacketCountedAsItsCaseSays) {
  const soak::Verdict v = check(*run_);
  // The message is built only when the expectation fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(v.failures.empty()) << v.failures.front();
  EXPECT_EQ(v.packets, 9);
  EXPECT_EQ(v.expected, 3);  // ping, slow, the 16 bytes
  EXPECT_EQ(v.received, 3);
  EXPECT_EQ(v.expected_errors, 1);
  // The strong one of the overlapping pair gets through too: a report that
  // was not required, and stands for a packet sent.
  EXPECT_EQ(v.reports, 4);
  // The air log says which: ping, strong, slow and the 16 bytes received,
  // broken refused on its CRC.
  EXPECT_EQ(v.logged_received, 4);
  EXPECT_EQ(v.logged_errors, 1);
}

// The air log record of the transmission whose payload is `hex`.
std::string& air_record(RunOutput& run, const std::string& hex) {
  // The closing quote is part of the search, so a longer payload that merely begins with the same
  // bytes does not match. The caller gives the hex in lower case, as the log writes it: ping is
  // 70696e67.
  for (auto& record : run.air) {
    if (record.find("\"payload\":\"" + hex + "\"") != std::string::npos) return record;
  }
  // A reference has to be returned even when nothing matches, so the first record stands in after
  // the failure is noted; this needs a log with at least one record.
  ADD_FAILURE() << "no air log record with payload " << hex;
  return run.air.front();
}

// Changes the first occurrence only. The assertion returns from this helper and not from the
// calling test, which carries on with the text unchanged.
void replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// One way to spoil a good run, with the complaint the checker must then make.
struct Alteration {
  const char* name;
  // Receives the copy to change and a search bound to that same copy. The search is handed in
  // because SoakCheck::find is protected, out of reach of lambdas written outside the fixture. It
  // sees earlier edits, so an index taken before an insertion or removal may be stale after it.
  std::function<void(RunOutput&, const std::function<std::size_t(const std::string&)>&)> alter;
  // A piece of the expected message, enough to tell this reason from the others; it may stand
  // anywhere in any one of the failures.
  const char* failure_part;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Alteration& a, std::ostream* os) { *os << a.name; }

// Inherits the suite set-up as well, so the firmware runs once for all the alterations together,
// not once for each.
class SoakCatches : public SoakCheck, public ::testing::WithParamInterface<Alteration> {};

TEST_P(SoakCatches, AnAlteredConsoleFailsWithTheReason) {
  // A copy: the shared run must stay as the firmware left it for the next alteration.
  RunOutput run = *run_;
  GetParam().alter(run, [&run](const std::string& text) { return find(run, text); });
  const soak::Verdict v = check(run);
  // Has to stop the test here, because the message below takes the first failure, which an empty
  // list does not have.
  ASSERT_FALSE(v.failures.empty());
  // One alteration can upset several checks, so the expected reason is looked for among all
  // failures and need not come first.
  const bool named = std::any_of(v.failures.begin(), v.failures.end(), [](const std::string& f) {
    return f.find(GetParam().failure_part) != std::string::npos;
  });
  EXPECT_TRUE(named) << "first failure: " << v.failures.front();
}

// A reception takes two console lines, the RxDone header and its dump, so removing one needs a
// count of 2; RxError and TxDone are single lines and use the default. The range must lie within
// the console.
void erase(RunOutput& run, std::size_t at, std::size_t count = 1) {
  run.console.erase(run.console.begin() + static_cast<std::ptrdiff_t>(at),
                    run.console.begin() + static_cast<std::ptrdiff_t>(at + count));
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, SoakCatches,
    ::testing::Values(
        Alteration{"DroppedPacket",
                   [](RunOutput& r, const auto& find) { erase(r, find("RxDone,size=4,"), 2); },
                   "the packet of line 1 (1.000000 s to"},
        Alteration{"AlteredByte",
                   [](RunOutput& r, const auto& find) {
                     // The dump keeps its shape and its four bytes, so line shape and announced
                     // size still agree and the payload alone is wrong.
                     r.console[find("RxDone,size=4,") + 1].text[1] = '0';  // [70] -> [00]
                   },
                   "stands for no packet sent"},
        Alteration{"DoubledReport",
                   [](RunOutput& r, const auto& find) {
                     const std::size_t at = find("RxDone,size=4,");
                     // Taken by value, because inserting into the console may move its lines and
                     // would leave references dangling.
                     Line header = r.console[at], dump = r.console[at + 1];
                     // Both lines move by the same 5 ms and go in right after the original pair,
                     // so the copy reads as a complete second report.
                     header.time_ns += 5'000'000;
                     dump.time_ns += 5'000'000;
                     r.console.insert(r.console.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                      {header, dump});
                   },
                   "(or repeats one)"},
        Alteration{"ShortDump",
                   [](RunOutput& r, const auto& find) {
                     // Three of the four bytes of ping, with the trailing space and line end kept,
                     // so the dump is well formed and disagrees only with the size in its header.
                     r.console[find("RxDone,size=4,") + 1].text = "[70] [69] [6E] \r\n";
                   },
                   "announces 4 bytes and dumps 3"},
        Alteration{"UnknownLine",
                   [](RunOutput& r, const auto& find) {
                     // The line end stays, so the text is the one thing wrong; LineWithoutItsEnd
                     // does the reverse, keeping a known text and dropping the end.
                     r.console[find("lora sleep")].text = "lora slept\r\n";
                   },
                   "has no known shape: \"lora slept\""},
        Alteration{"LineWithoutItsEnd",
                   [](RunOutput& r, const auto& find) {
                     r.console[find("lora wake up")].text = "lora wake up";
                   },
                   "does not end in \\r\\n"},
        Alteration{"MissingRxError",
                   [](RunOutput& r, const auto& find) { erase(r, find("RxError")); },
                   "sent corrupted while the board listened, was not reported"},
        Alteration{"RxErrorFromNothing",
                   [](RunOutput& r, const auto& find) {
                     // A copy of the genuine error moved to 3 s, between the packet at 2.0 s and
                     // the one at 4.05 s, where nothing can explain it. It is inserted ahead of
                     // the first send, at 4.04 s, to keep the console in time order.
                     Line error = r.console[find("RxError")];
                     error.time_ns = 3 * kSec;
                     r.console.insert(
                         r.console.begin() + static_cast<std::ptrdiff_t>(find("lora send :hello")),
                         error);
                   },
                   "RxError at 3.000000 s with no corrupted or collided packet"},
        Alteration{"EarlyTxDone",
                   [](RunOutput& r, const auto& find) {
                     // Puts the first TxDone 2 ms after its send, sooner than the packet can have
                     // left the antenna.
                     r.console[find("TxDone")].time_ns =
                         r.console[find("lora send :hello")].time_ns + 2'000'000;
                   },
                   "after the send, whose packet lasts"},
        Alteration{"MissingTxDone",
                   [](RunOutput& r, const auto& find) { erase(r, find("TxDone")); },
                   "no TxDone between the send at"},
        // The strong packet of the overlapping pair: the console's timing
        // cannot require it, the air log can.
        Alteration{"ReceivedButNotReported",
                   [](RunOutput& r, const auto& find) { erase(r, find("RxDone,size=6,"), 2); },
                   "(9.000000 s, 6 bytes 73 74 72 6F 6E 67, received) was not reported as RxDone"},
        Alteration{"ReportedButNotReceived",
                   [](RunOutput& r, const auto&) {
                     // The console still reports ping while its log record now denies it. Both the
                     // reason and the signalled event are changed, so the record does not
                     // contradict itself and the clash is between log and console.
                     std::string& ping = air_record(r, "70696e67");
                     replace(ping, "\"reason\":\"received\"", "\"reason\":\"other_sf\"");
                     replace(ping, "\"signalled\":\"rx_done\"", "\"signalled\":\"none\"");
                   },
                   "is logged as other_sf instead of received"},
        Alteration{"LogCutShort", [](RunOutput& r, const auto&) { r.air.pop_back(); },
                   "the air log lacks its header or its end"},
        Alteration{"Stopped",
                   [](RunOutput& r, const auto&) { r.stop = "in Error_Handler at 3.000 s"; },
                   "the firmware stopped: in Error_Handler"}),
    [](const ::testing::TestParamInfo<Alteration>& info) { return info.param.name; });

TEST(SoakShapes, EachFirmwareLineHasItsShapeAndOthersNone) {
  const struct {
    // The text as the shape check takes it, without the \r\n of the console.
    const char* line;
    // The name of the shape, or empty when the line must match none. The refused lines are near
    // misses: a single hex digit, a leading zero, a lower-case digit, a space missing or added. An
    // empty line counts as a dump, as a packet of size 0 has no bytes to show.
    const char* shape;
  } cases[] = {
      {"system start.", "banner"},
      {"chip version = 0x12", "chip version"},
      {"spi read/write test failed", "link test"},
      {"lora send :world", "send"},
      {"RxDone,size=0,rssi=-120,snr=-7,data=", "RxDone"},
      {"RxDone,size=255,rssi=0,snr=30,data=", "RxDone"},
      {"", "dump"},
      {"[00] [FF] ", "dump"},
      {"lora send :other", ""},
      {"chip version = 0x1", ""},
      {"RxDone,size=01,rssi=-1,snr=0,data=", ""},
      {"[0a] ", ""},
      {"[00]", ""},
      {"TxDone ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(soak::line_shape(c.line), c.shape) << c.line;
}

// ---------------------------------------------------------------- generator

soak::RadioMoments baseline_moments() {
  // Runs the board's script with no packets on the air, which shows when the radio starts and
  // stops listening by itself. The generator aims packets at these moments. Thirty seconds reach
  // past the wake-up at 20.05 s.
  return soak::radio_moments(soak::run_native(runner::Scenario{}, 1, 30 * kSec));
}

TEST(SoakGenerator, ScenariosParseRepeatWithTheirSeedAndCoverEveryParameter) {
  const soak::RadioMoments moments = baseline_moments();
  ASSERT_EQ(moments.begins.size(), 4u);  // initialisation, two TxDone, wake-up
  // Checked with an assertion because the first of these, the first send, is indexed further down.
  ASSERT_EQ(moments.ends.size(), 4u);    // two sends, sleep, carrier
  // Two engines in the same state must give the same text, which would fail if the generator drew
  // on anything besides the engine and the moments.
  std::mt19937_64 a(42), b(42);
  EXPECT_EQ(soak::generate_scenario(a, moments), soak::generate_scenario(b, moments));

  std::set<int> sfs, crs;
  std::set<std::uint32_t> bandwidths;
  std::set<std::size_t> lengths;
  int implicit = 0, crc_off = 0, inverted = 0, other_sync = 0, power = 0, corrupt = 0;
  int off_channel = 0, near_a_send = 0, in_a_step = 0, overlapping = 0;
  // One engine runs on through all 300 scenarios, so they differ from each other, while its fixed
  // seed keeps the tallies below from changing between runs.
  std::mt19937_64 random(7);
  for (int n = 0; n < 300; ++n) {
    const std::string text = soak::generate_scenario(random, moments);
    const runner::ParseResult r = runner::parse_scenario(text);
    // Stops at the first text the runner cannot read and prints it whole; the scenario is
    // dereferenced right after.
    ASSERT_FALSE(r.error) << r.error->line << ": " << r.error->message << "\n" << text;
    const auto& packets = r.scenario->packets;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const runner::PeerPacket& p = packets[i];
      sfs.insert(p.spreading_factor);
      crs.insert(p.coding_rate);
      bandwidths.insert(p.bandwidth_hz);
      lengths.insert(p.payload.size());
      // The flags add as 0 or 1, so each tally is a number of packets, not of scenarios.
      implicit += p.implicit_header;
      crc_off += !p.crc_on;
      inverted += p.iq_inverted;
      other_sync += p.sync_word != 0x12;
      power += !p.explicit_level;
      corrupt += p.corrupt_crc;
      off_channel += p.frequency_hz != 470000000;
      // A packet that ends within 3 ms of the first send's line.
      const sim::Transmission t = runner::to_transmission(p);
      // The start plus the time on air, which depends on the packet's radio settings as well as on
      // its length.
      const std::uint64_t end = p.at_ns + sim::lora_time_on_air(t.lora, p.payload.size());
      const std::uint64_t send = moments.ends[0];
      // Written with additions so that no unsigned subtraction can wrap below zero. For a send at
      // 4.040 s it counts packets ending from 4.037 s to 4.043 s, both included.
      near_a_send += end + 3'000'000 >= send && end <= send + 3'000'000;
      // One that ends in a step's radio operation: the 120 us before its line.
      in_a_step += std::any_of(moments.ends.begin(), moments.ends.end(),
                               [end](std::uint64_t m) { return end <= m && end + 120'000 >= m; });
      // Judged by the starts alone: after a packet at 1.000 s, one at 1.099 s counts and one at
      // 1.100 s does not. The test on the index keeps the first packet from looking before the
      // list.
      overlapping += i > 0 && packets[i - 1].at_ns + 100'000'000 > p.at_ns;
    }
  }
  // Compared as whole sets, so a value outside the range fails just as a missing one does.
  EXPECT_EQ(sfs, (std::set<int>{6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(crs, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(bandwidths.size(), 10u);
  // The shortest and the longest payload have to turn up, not just lengths in between.
  EXPECT_TRUE(lengths.count(0) && lengths.count(255));
  EXPECT_GT(lengths.size(), 150u);
  for (const int count : {implicit, crc_off, inverted, other_sync, power, corrupt, off_channel,
                          near_a_send, in_a_step, overlapping}) {
    // A floor well above zero, so a case that turns up once or twice by luck does not pass as
    // covered.
    EXPECT_GT(count, 10);
  }
}

// ---------------------------------------------------------------- replay

// The runner's line for a console line: "[   12.345678] text".
std::string runner_line(const Line& line) {
  char stamp[32];
  // Pads the seconds to twelve characters with six decimals: 4'040'000'000 ns becomes "[
  // 4.040000] ".
  std::snprintf(stamp, sizeof stamp, "[%12.6f] ", static_cast<double>(line.time_ns) / 1e9);
  // The firmware's own line end is stripped and a single newline put back, so an empty dump
  // becomes a stamp followed by nothing.
  std::string text = line.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return stamp + text + "\n";
}

// The runner's output for a scenario file, without its summary line.
std::string runner_console(const std::string& args) {
  const runnertest::Outcome o = runnertest::run(args);
  EXPECT_EQ(o.status, 0) << o.err;
  // Cuts at the last occurrence, where the summary begins. Without a summary the search gives npos
  // and the whole output is kept.
  return o.out.substr(0, o.out.rfind("-- virtual time"));
}

// The parameter picks the core: false for the native build, true for the ARM image.
class SoakReplay : public ::testing::TestWithParam<bool> {};

TEST_P(SoakReplay, TheRunnerReplaysAKeptScenarioLineForLine) {
  const bool image = GetParam();
  std::optional<sim::ElfImage> elf;
  if (image) {
    std::string error;
    // A machine without the image skips this case instead of failing; the native case does not
    // depend on it.
    elf = sim::ElfImage::load(TAVREL_ARM_IMAGE, error);
    if (!elf)
      GTEST_SKIP() << "no ARM image at " TAVREL_ARM_IMAGE ": build it with ./tavrel build-arm";
  }
  std::mt19937_64 random(3);
  const std::string text = soak::generate_scenario(random, baseline_moments());
  const runner::Scenario scenario = parse(text);
  // Separate from the generator's seed above: this one goes to the run itself and must reach the
  // runner unchanged through --seed, or the consoles could differ.
  const std::uint64_t seed = 4242;
  // The runner is given no duration on its command line, so the two outputs match only if run_end
  // gives the length the runner takes from the scenario by itself.
  const RunOutput run = image ? soak::run_image(*elf, scenario, seed, run_end(scenario))
                              : soak::run_native(scenario, seed, run_end(scenario));
  ASSERT_TRUE(run.stop.empty()) << run.stop;
  std::string expected;
  for (const Line& line : run.console) expected += runner_line(line);

  const std::string file = runnertest::temp_path("scenario.txt");
  // The generated text goes to the file as it is, as a kept scenario would, so the runner does its
  // own parsing.
  runnertest::write_file(file, text);
  EXPECT_EQ(runner_console("--air " + file + " --seed " + std::to_string(seed) +
                           (image ? " --image " TAVREL_ARM_IMAGE : "")),
            expected);
}

INSTANTIATE_TEST_SUITE_P(Cores, SoakReplay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Image" : "Native"; });

// ---------------------------------------------------------------- the program

TEST(SoakProgram, AShortSoakPassesAndSaysWhatItRan) {
  const std::string out = runnertest::temp_path("out");
  const runnertest::Outcome o =
      runnertest::run_program(TAVREL_SOAK_PATH, "--scenarios 4 --seed 9 --out " + out);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("soak: 4 scenarios from seed 9 on the native build, two runs each"),
            std::string::npos)
      << o.out;
  // The newline in the searched text makes sure that nothing follows the count, such as a list of
  // failed scenarios.
  EXPECT_NE(o.out.find("soak: 0 failed scenarios\n"), std::string::npos) << o.out;
}

TEST(SoakProgram, BadOptionsAreRefusedWithTheUsage) {
  // Covers values that are absent, zero or not numbers, an unknown option, files that do not
  // exist, and shards outside 1 to the number of shards.
  for (const char* args :
       {"--scenarios", "--scenarios 0", "--seed x", "--bogus", "--image /nonexistent", "--jobs 0",
        "--jobs x", "--shard 1", "--shard 0/2", "--shard 3/2", "--shard 1/0", "--merge",
        "--merge /nonexistent"}) {
    const runnertest::Outcome o = runnertest::run_program(TAVREL_SOAK_PATH, args);
    // Status 2 is kept apart from the status 1 of a merge that has failed scenarios or lacks a
    // shard.
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_NE(o.err.find("tavrel-soak"), std::string::npos) << args << ": " << o.err;
  }
}

// ---------------------------------------------------------------- jobs, shards, merge

// Everything but the first summary line, which holds the wall time.
std::string without_timing(const std::string& out) {
  const std::size_t at = out.find("soak: ");
  const std::size_t end = out.find('\n', at);
  // Removes the line from its "soak: " up to and including its newline and joins what is left.
  // Output without such a line comes back untouched.
  return at == std::string::npos || end == std::string::npos ? out : out.substr(0, at) + out.substr(end + 1);
}

// One campaign run whole on one process, whole on several, and in three
// shards merged: the same report, the same printed results.
TEST(SoakProgram, JobsAndShardsGiveTheWholeCampaignsResults) {
  const std::string out = runnertest::temp_path("out");
  const std::string campaign = "--scenarios 7 --seed 11 --out " + out;
  // Each call repeats the same campaign with other job or shard options and its own report file,
  // and returns what was printed for comparison.
  auto soak = [&](const std::string& args, const std::string& report) {
    const runnertest::Outcome o =
        runnertest::run_program(TAVREL_SOAK_PATH, campaign + " " + args + " --report " + report);
    EXPECT_EQ(o.status, 0) << args << ": " << o.out << o.err;
    return o.out;
  };
  const std::string whole = runnertest::temp_path("whole");
  const std::string single = soak("--jobs 1", whole);
  const std::string whole_report = runnertest::read_file(whole);
  std::string error;
  const std::optional<soak::Report> parsed = soak::parse_report(whole_report, error);
  ASSERT_TRUE(parsed) << error << "\n" << whole_report;
  // Equal reports would prove little if they were empty, so the reference is first shown to have
  // run its seven scenarios and counted packets.
  EXPECT_EQ(parsed->ran, 7);
  EXPECT_GT(parsed->packets, 0);
  EXPECT_GT(parsed->expected, 0);

  const std::string three_jobs = runnertest::temp_path("jobs");
  EXPECT_EQ(without_timing(soak("--jobs 3", three_jobs)), without_timing(single));
  // Compared byte for byte: the number of jobs, and so the order in which scenarios finish, must
  // leave no trace in the report.
  EXPECT_EQ(runnertest::read_file(three_jobs), whole_report);

  std::string parts;
  int ran = 0;
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    const std::string file = runnertest::temp_path(std::string("shard") + shard[0]);
    const std::string printed = soak(std::string("--jobs 2 --shard ") + shard, file);
    EXPECT_NE(printed.find(std::string("(shard ") + shard + " of 7)"), std::string::npos) << printed;
    const std::optional<soak::Report> part = soak::parse_report(runnertest::read_file(file), error);
    ASSERT_TRUE(part) << error;
    // No shard may run the whole campaign. With the sum of 7 checked after the loop, this shows
    // that the work was really divided.
    EXPECT_LT(part->ran, 7);
    ran += part->ran;
    parts += " " + file;
  }
  EXPECT_EQ(ran, 7);
  const std::string merged = runnertest::temp_path("merged");
  // Neither scenarios nor seed are given here; the merge has to take both from the reports.
  const runnertest::Outcome m =
      runnertest::run_program(TAVREL_SOAK_PATH, "--merge" + parts + " --report " + merged);
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_EQ(runnertest::read_file(merged), whole_report);
  EXPECT_NE(m.out.find("3 reports merged: 7 of 7 scenarios from seed 11"), std::string::npos) << m.out;
  EXPECT_EQ(without_timing(m.out), without_timing(single));
}

// Builds a report for shard k of n whose counts grow with k, so shards 1 and 2 add different
// amounts: packets 10 + 20 = 30, reports 4 + 8 = 12. The merge and parsing tests rely on these
// numbers.
soak::Report shard_report(int k, int n, std::vector<int> failed) {
  soak::Report r;
  r.seed = 5;
  r.scenarios = 10;
  r.shard_count = n;
  r.shards = {k};
  // Integer division: two halves run 5 each and make 10, while each third runs 3.
  r.ran = 10 / n;
  r.packets = 10 * k;
  r.expected = 3 * k;
  r.received = 3 * k;
  r.expected_errors = k;
  r.reports = 4 * k;
  r.failed = std::move(failed);
  return r;
}

TEST(SoakMerge, DisjointShardsAddUpAndTheirFailuresInterleave) {
  std::string error;
  // Given out of order: the merge sorts shards and failures.
  const std::optional<soak::Report> whole =
      soak::merge_reports({shard_report(2, 2, {2, 8}), shard_report(1, 2, {5})}, error);
  ASSERT_TRUE(whole) << error;
  EXPECT_TRUE(soak::complete(*whole));
  // A complete set of shards is folded into shard 1 of 1, which is how a merged report can equal
  // that of an undivided run.
  EXPECT_EQ(whole->shards, std::vector<int>{1});  // the whole campaign
  EXPECT_EQ(whole->shard_count, 1);
  EXPECT_EQ(whole->ran, 10);
  EXPECT_EQ(whole->packets, 30);
  EXPECT_EQ(whole->expected, 9);
  EXPECT_EQ(whole->received, 9);
  EXPECT_EQ(whole->expected_errors, 3);
  EXPECT_EQ(whole->reports, 12);
  EXPECT_EQ(whole->failed, (std::vector<int>{2, 5, 8}));
  // And a report survives its file.
  const std::optional<soak::Report> again = soak::parse_report(soak::format_report(*whole), error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, *whole);

  // Shard 2 of 3 is absent. The merge still succeeds, but the result keeps its shard list and does
  // not count as complete.
  const std::optional<soak::Report> partial =
      soak::merge_reports({shard_report(1, 3, {}), shard_report(3, 3, {})}, error);
  ASSERT_TRUE(partial) << error;
  EXPECT_FALSE(soak::complete(*partial));
  EXPECT_EQ(partial->shards, (std::vector<int>{1, 3}));
}

TEST(SoakMerge, PartsOfDifferentCampaignsOrOverlappingShardsAreRefused) {
  // Shard 2 of 2 would merge with shard 1 of 2; each of these variants changes one field, so the
  // refusal can be put down to that field.
  soak::Report other_seed = shard_report(2, 2, {});
  other_seed.seed = 6;
  soak::Report image = shard_report(2, 2, {});
  image.image = true;
  soak::Report bigger = shard_report(2, 2, {});
  bigger.scenarios = 12;
  const struct {
    const char* name;
    std::vector<soak::Report> parts;
    const char* reason;
  } cases[] = {
      {"same shard twice", {shard_report(1, 2, {}), shard_report(1, 2, {})}, "more than one"},
      {"another seed", {shard_report(1, 2, {}), other_seed}, "not of one campaign"},
      {"another core", {shard_report(1, 2, {}), image}, "not of one campaign"},
      {"another size", {shard_report(1, 2, {}), bigger}, "not of one campaign"},
      {"another split", {shard_report(1, 2, {}), shard_report(2, 3, {})}, "not of one campaign"},
      {"nothing", {}, "no report"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so a reason left by an earlier one cannot satisfy the search.
    std::string error;
    EXPECT_FALSE(soak::merge_reports(c.parts, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(SoakMerge, AMalformedReportIsRefusedWithItsLine) {
  const std::string good = soak::format_report(shard_report(1, 2, {3}));
  // Edits one spot of a valid report. The searched text must occur in it: otherwise find gives
  // npos and replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"another file", "hello\n"},
      {"a count that is no number", replaced("packets 10", "packets ten")},
      {"a line missing", replaced("reports 4\n", "")},
      {"a line twice", good + "ran 5\n"},
      {"an unknown core", replaced("core native", "core fpga")},
      {"a shard beyond the split", replaced("shards 1 of 2", "shards 3 of 2")},
      {"no shard", replaced("shards 1 of 2", "shards of 2")},
      {"failures out of order", replaced("failed 3", "failed 3 1")},
  };
  std::string error;
  // The untouched report has to parse first, or the refusals below could come from something other
  // than the edits.
  ASSERT_TRUE(soak::parse_report(good, error)) << error;
  for (const auto& c : cases) {
    // Emptied before each parse, so a message found afterwards was written by that parse.
    error.clear();
    EXPECT_FALSE(soak::parse_report(c.text, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(SoakProgram, AMergeWithAFailureOrAMissingShardFails) {
  const std::string one = runnertest::temp_path("one");
  const std::string two = runnertest::temp_path("two");
  runnertest::write_file(one, soak::format_report(shard_report(1, 2, {})));
  runnertest::write_file(two, soak::format_report(shard_report(2, 2, {4})));
  runnertest::Outcome o = runnertest::run_program(TAVREL_SOAK_PATH, "--merge " + one + " " + two);
  // Both shards are present, so the failing status comes from the failure recorded in the second
  // report.
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("soak: 1 failed scenario (scenarios 4;"), std::string::npos) << o.out;

  o = runnertest::run_program(TAVREL_SOAK_PATH, "--merge " + one);
  // The one report holds no failure, yet the status is still 1: a campaign with a shard missing
  // must not pass for a success.
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("soak: 0 failed scenarios\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("incomplete: no report of shard 2/2"), std::string::npos) << o.out;
}

}  // namespace
