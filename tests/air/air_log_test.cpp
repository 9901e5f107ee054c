// The air log on the chip model: its records, when a transmission is
// written, what a run cut short leaves, and a file that cannot be written.
#include "air_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_value.h"
#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

using sim::JsonValue;

// Failures here are non-fatal: a line that doesn't parse fails the test but is skipped, so the
// result can be shorter than `lines`. An embedded newline counts as a failure because a log file
// holds one record per line.
std::vector<JsonValue> parse_all(const std::vector<std::string>& lines) {
  std::vector<JsonValue> records;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const auto v = JsonValue::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) records.push_back(*v);
  }
  return records;
}

// Keeps log order, which lets the tests pick records by index.
std::vector<JsonValue> of_type(const std::vector<JsonValue>& records, const std::string& type) {
  std::vector<JsonValue> out;
  for (const auto& r : records) {
    if (r["type"].string() == type) out.push_back(r);
  }
  return out;
}

// Two chips on one air, A listening and B sending, with the log attached.
class AirLogTest : public testing::Test {
 protected:
  void SetUp() override {
    b.run_to(sim::Sx1276::kPowerOnTime);
    for (Radio* r : {&a, &bb}) {
      r->enter_lora();
      b.advance(1 * kMs);
      r->set_frequency(470000000);
      r->lora_modem(9, 7, 1, false, true);
    }
    // The sink goes in before attach, so that `lines` holds the log from its header on.
    log.add_sink([this](const std::string& line) { lines.push_back(line); });
    // The order of the chips here is the order of each record's outcomes: index 0 is A, index 1 is
    // B. The options and the seed 42 are read back from the header.
    log.attach(b.channel, {&a.chip, &bb.chip}, {{"--boards", "2"}, 42});
    // 0x85 is the LoRa bit 0x80 plus mode 5, continuous reception. Only A gets it; B stays in
    // standby until it sends.
    a.write(reg::kOpMode, 0x85);
    b.advance(1 * kMs);
  }
  // Must stay declared before `a` and `bb`, whose initialisers call add_radio on it.
  Bench b;
  Radio& a = b.add_radio(1);
  Radio& bb = b.add_radio(2);
  sim::AirLog log;
  std::vector<std::string> lines;
};

TEST_F(AirLogTest, HeaderStatesAndOneRecordPerTransmissionWithEveryBoard) {
  bb.lora_send({'h', 'i'});
  // B's two bytes at SF9 and 125 kHz take roughly 100 ms, so a peer packet starting at 200 ms
  // finds B back in standby. The 500 ms that follow outlast both packets.
  const std::uint64_t peer = b.inject_lora(b.now() + 200 * kMs, lora_sf9(), {7}, -70.0, 8.0, true);
  b.advance(500 * kMs);
  log.finish(b.now());
  const auto records = parse_all(lines);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["type"].string(), "header");
  EXPECT_EQ(records.front()["schema"].number(), sim::kAirLogSchema);
  EXPECT_EQ(records.front()["seed"].number(), 42);
  ASSERT_EQ(records.front()["boards"].array().size(), 2u);
  EXPECT_EQ(records.front()["options"].array()[1].string(), "2");
  EXPECT_EQ(records.back()["type"].string(), "end");
  EXPECT_EQ(records.back()["time_ns"].number(), static_cast<double>(b.now()));

  const auto txs = of_type(records, "transmission");
  ASSERT_EQ(txs.size(), 2u);
  const JsonValue& sent = txs[0];
  EXPECT_EQ(sent["source"].string(), "B");
  // Payload bytes are logged as hex: 'h' is 68 and 'i' is 69.
  EXPECT_EQ(sent["payload"].string(), "6869");
  EXPECT_EQ(sent["lora"]["sf"].number(), 9);
  EXPECT_EQ(sent["lora"]["bandwidth_hz"].number(), 125000);
  EXPECT_EQ(sent["lora"]["sync_word"].string(), "0x12");
  EXPECT_EQ(sent["end_ns"].number() - sent["start_ns"].number(),
            static_cast<double>(sim::lora_time_on_air(lora_sf9(), 2)));
  ASSERT_EQ(sent["outcomes"].array().size(), 2u);
  EXPECT_EQ(sent["outcomes"].array()[0]["board"].string(), "A");
  EXPECT_EQ(sent["outcomes"].array()[0]["reason"].string(), "received");
  EXPECT_TRUE(sent["outcomes"].array()[0]["rssi_dbm"].kind() == JsonValue::Kind::Number);
  // The sender gets an outcome for its own packet too.
  EXPECT_EQ(sent["outcomes"].array()[1]["reason"].string(), "transmitting");

  const JsonValue& bad = txs[1];
  EXPECT_EQ(bad["id"].number(), static_cast<double>(peer));
  EXPECT_EQ(bad["source"].string(), "peer");
  EXPECT_TRUE(bad["corrupted"].boolean());
  EXPECT_EQ(bad["outcomes"].array()[0]["reason"].string(), "crc_error");
  EXPECT_EQ(bad["outcomes"].array()[0]["signalled"].string(), "crc_error");
  EXPECT_EQ(bad["outcomes"].array()[1]["reason"].string(), "standby");

  // B's states: standby, synthesizer, transmit, standby again.
  std::vector<std::string> b_states;
  for (const auto& s : of_type(records, "state")) {
    if (s["board"].string() == "B") b_states.push_back(s["state"].string());
  }
  // The first standby is the state B was already in when the log was attached.
  EXPECT_EQ(b_states, (std::vector<std::string>{"standby", "synthesizer", "transmit", "standby"}));
}

TEST_F(AirLogTest, TransmissionIsWrittenAtItsEndAndAnUnfinishedOneAtTheFinish) {
  const Time start = b.now() + 1 * kMs;
  b.inject_lora(start, lora_sf9(), {1, 2, 3}, -60.0, 9.0);
  // Three bytes at SF9 need about 100 ms, so at 50 ms the packet is still on the air and has no
  // record yet.
  b.run_to(start + 50 * kMs);
  EXPECT_TRUE(of_type(parse_all(lines), "transmission").empty());
  // Cut short here: A is still locked on the packet, B was in standby.
  log.finish(b.now());
  const auto txs = of_type(parse_all(lines), "transmission");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0]["outcomes"].array()[0]["reason"].string(), "undecided");
  EXPECT_EQ(txs[0]["outcomes"].array()[1]["reason"].string(), "standby");
  // Nothing follows the end record.
  const std::size_t written = lines.size();
  // Long enough for the packet to end and A to decide on it, which would add records if the log
  // were still writing.
  b.advance(500 * kMs);
  EXPECT_EQ(lines.size(), written);
}

TEST(AirLogJsonTest, ConsoleBytesStayValidJson) {
  // Mixes characters JSON must escape, a control byte, a lone 0xC3 that is not valid UTF-8, and a
  // closing script tag. All must come back unchanged from the parser.
  const std::string text = std::string("a\"b\\c\r\n\t") + '\x01' + '\xC3' + "</script>";
  const auto v = sim::JsonValue::parse(sim::json_string(text));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->string(), text);
}

TEST(LineFileTest, AFailedWriteIsKeptAndReported) {
  sim::LineFile full;
  // On Linux this device opens normally but fails every write for lack of space, so the error can
  // only show up after open.
  ASSERT_TRUE(full.open("/dev/full"));
  full.add("{}");
  // A line this short may sit in a buffer; flushing forces the write that fails.
  full.flush();
  EXPECT_FALSE(full.ok());
  EXPECT_FALSE(full.close());

  sim::LineFile missing;
  EXPECT_FALSE(missing.open(testing::TempDir() + "no/such/dir/log.jsonl"));

  const std::string path = testing::TempDir() + "tavrel_line_file.jsonl";
  sim::LineFile good;
  ASSERT_TRUE(good.open(path));
  // Lines are passed without a newline; the file read back below shows one after each, 16 bytes in
  // total.
  good.add("{\"a\":1}");
  good.add("{\"b\":2}");
  EXPECT_TRUE(good.close());
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "{\"a\":1}\n{\"b\":2}\n");
}

}  // namespace
}  // namespace chiptest
