// The runner's accounts of the air as a user gets them: --air-log, --json,
// the radio state in --vcd, and outputs that cannot be written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "air_records.h"
#include "runner_process.h"

namespace {

using airtest::expect_complete;
using airtest::of_type;
using airtest::parse_lines;
using airtest::read_log;
using runnertest::Outcome;
using runnertest::run;
using runnertest::temp_path;
using sim::JsonValue;

const std::string kImage = TAVREL_ARM_IMAGE;

#define REQUIRE_IMAGE()                                                                   \
  if (!std::filesystem::exists(kImage)) {                                                 \
    GTEST_SKIP() << "no ARM image at " << kImage << ": build it with ./tavrel build-arm"; \
  }

// The console part of the text output: the stamped lines, without the
// summary (its wall time differs from run to run).
std::vector<std::string> console_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.rfind("--", 0) != 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

const JsonValue* outcome_of(const JsonValue& t, const std::string& board) {
  for (const auto& o : t["outcomes"].array()) {
    if (o["board"].string() == board) return &o;
  }
  return nullptr;
}

TEST(AirLogRun, DemoRunLogsEveryTransmissionAndLeavesTheConsoleAlone) {
  const std::string log = temp_path("demo.jsonl");
  const Outcome plain = run("--until 30");
  const Outcome logged = run("--until 30 --air-log " + log);
  ASSERT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(console_lines(logged.out), console_lines(plain.out));

  const auto records = read_log(log);
  expect_complete(records);
  EXPECT_EQ(records.front()["boards"].array().size(), 1u);
  const auto txs = of_type(records, "transmission");
  // The peer's good and corrupted packets, hello, world and the carrier.
  ASSERT_EQ(txs.size(), 5u);
  struct Expected {
    const char* source;
    const char* reason;
    const char* payload;
  };
  const Expected expected[] = {{"peer", "received", "70696e672066726f6d2070656572"},
                               {"A", "transmitting", "68656c6c6f"},
                               {"A", "transmitting", "776f726c64"},
                               {"peer", "crc_error", "676172626c6564"},
                               {"A", "transmitting", ""}};
  for (std::size_t i = 0; i < txs.size(); ++i) {
    EXPECT_EQ(txs[i]["source"].string(), expected[i].source) << i;
    EXPECT_EQ(txs[i]["payload"].string(), expected[i].payload) << i;
    EXPECT_EQ(outcome_of(txs[i], "A")->operator[]("reason").string(), expected[i].reason) << i;
  }
  // The RxDone line reports what the log's outcome says (to the dBm).
  const JsonValue& got = *outcome_of(txs[0], "A");
  EXPECT_NE(logged.out.find("RxDone,size=14,rssi=" +
                            std::to_string(static_cast<int>(std::floor(got["rssi_dbm"].number()))) +
                            ",snr=" + std::to_string(static_cast<int>(got["snr_db"].number()))),
            std::string::npos)
      << logged.out;
  // The carrier is still on at the end.
  EXPECT_TRUE(txs[4]["carrier"].boolean());
  EXPECT_TRUE(txs[4]["end_ns"].is_null());
  std::vector<std::string> states;
  for (const auto& s : of_type(records, "state")) states.push_back(s["state"].string());
  for (const char* s :
       {"off", "sleep", "standby", "synthesizer", "receive", "transmit", "carrier"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  }
  EXPECT_EQ(states.back(), "carrier");
}

TEST(AirLogRun, ThreeBoardsThatCollideHaveAnOutcomeEach) {
  REQUIRE_IMAGE();
  const std::string log = temp_path("three.jsonl");
  const Outcome o =
      run("--image " + kImage + " --boards 3 --stagger 0.06 --until 12 --air-log " + log);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto records = read_log(log);
  expect_complete(records);
  const auto txs = of_type(records, "transmission");
  // Each collision names an interferer that overlapped the packet in time.
  int collisions = 0;
  for (const auto& t : txs) {
    for (const auto& out : t["outcomes"].array()) {
      if (out["reason"].string() != "collision") continue;
      ++collisions;
      bool overlapped = false;
      for (const auto& other : txs) {
        if (other["id"].number() != out["interferer"].number()) continue;
        overlapped = other["start_ns"].number() < t["end_ns"].number() &&
                     other["end_ns"].number() > t["start_ns"].number();
      }
      EXPECT_TRUE(overlapped) << "transmission " << t["id"].number();
      // A collision over the header spoils it, so the chip signals nothing;
      // over the payload it ends in a CRC error, which the board reports.
      const std::string signalled = out["signalled"].string();
      EXPECT_TRUE(signalled == "none" || signalled == "crc_error") << signalled;
    }
  }
  EXPECT_GT(collisions, 0);
}

TEST(JsonConsole, LinesStopsAndSummaryAsJsonLines) {
  const Outcome text = run("--until 12");
  const Outcome json = run("--until 12 --json");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto records = parse_lines(json.out);
  const auto lines = of_type(records, "console");
  const auto stamped = console_lines(text.out);
  ASSERT_EQ(lines.size(), stamped.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", lines[i]["time_ns"].number() / 1e9);
    EXPECT_EQ(stamp + lines[i]["text"].string(), stamped[i]);
    EXPECT_EQ(lines[i]["board"].string(), "A");
  }
  ASSERT_EQ(records.back()["type"].string(), "summary");
  EXPECT_EQ(records.back()["virtual_s"].number(), 12.0);
  EXPECT_EQ(records.back()["ended"].string(), "time");

  // A stop, natively (no PC) and on the image (with its PC).
  const Outcome stopped = run("--no-crystal --until 1 --json");
  EXPECT_EQ(stopped.status, 3);
  const auto stop = of_type(parse_lines(stopped.out), "stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["kind"].string(), "stopped");
  EXPECT_EQ(stop[0]["symbol"].string(), "Error_Handler");
  // The text says "at 0.200 s": the same time, to the millisecond.
  EXPECT_NEAR(stop[0]["time_ns"].number(), 200e6, 0.5e6);
  EXPECT_TRUE(stop[0]["pc"].is_null());
}

TEST(JsonConsole, ImageStopAndSummaryCarryPcAndStack) {
  REQUIRE_IMAGE();
  const Outcome o = run("--image " + kImage + " --no-crystal --until 1 --json");
  EXPECT_EQ(o.status, 3);
  const auto records = parse_lines(o.out);
  const auto stop = of_type(records, "stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["symbol"].string(), "Error_Handler");
  EXPECT_TRUE(std::regex_match(stop[0]["pc"].string(), std::regex("0x0800[0-9a-f]{4}")))
      << stop[0]["pc"].string();
  const JsonValue& board = records.back()["boards"].array().at(0);
  EXPECT_GT(board["instructions"].number(), 0);
  EXPECT_GT(board["peak_stack"].number(), 0);
}

TEST(AirOutputs, AnOutputThatCannotBeWrittenFailsTheRun) {
  struct Case {
    const char* args;
    const char* message;
    bool before_the_run;
  };
  const Case cases[] = {
      {"--air-log /nonexistent/dir/air.jsonl", "--air-log '/nonexistent/dir/air.jsonl': cannot be written", true},
      {"--report /nonexistent/dir/air.html", "--report '/nonexistent/dir/air.html': cannot be written", true},
      {"--air-log /dev/full", "cannot write the air log '/dev/full'", false},
      {"--report /dev/full", "cannot write the report '/dev/full'", false},
  };
  for (const auto& c : cases) {
    const Outcome o = run(std::string("--until 10 ") + c.args);
    EXPECT_EQ(o.status, 2) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
    // Refused before the run: not one console line.
    if (c.before_the_run) {
      EXPECT_EQ(o.out, "") << c.args;
    }
  }
}

TEST(AirLogRun, WaveformCarriesTheRadioState) {
  const std::string vcd = temp_path("state.vcd");
  const Outcome o = run("--until 5 --no-air --vcd " + vcd);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = runnertest::read_file(vcd);
  // One line per state, high while the chip is in it: receive after the
  // set-up, transmit for the hello at 4 s, standby between.
  for (const char* state : {"RADIO_STANDBY", "RADIO_SYNTH", "RADIO_RECEIVE", "RADIO_TRANSMIT"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex(std::string("\\$var wire 1 (\\S+) ") + state + " \\$end")))
        << state;
    const std::string code = m[1];
    EXPECT_NE(text.find("\n1" + code + "\n"), std::string::npos) << state;
    EXPECT_NE(text.find("\n0" + code + "\n"), std::string::npos) << state;
  }
}

}  // namespace
