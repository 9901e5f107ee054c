// The waveform writer: changes given for the future (a byte's bits) and
// changes of the present interleave into one file in time order; a
// change to the level a signal has writes nothing; closing writes what is
// still due and a last time stamp, so the final levels last.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/traces/trace_test_util.h"
#include "vcd.h"

namespace {

using tracetest::Waveform;

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tracetest::temp_path("w.vcd");
    ASSERT_TRUE(vcd_.open(path_, {"A", "B"}, {false, true}, 100));
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The time stamps of the file, in file order.
  std::vector<unsigned long long> stamps() {
    std::vector<unsigned long long> out;
    const std::string text = tracetest::read_file(path_);
    for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1)) {
      out.push_back(std::stoull(text.substr(at + 1)));
    }
    return out;
  }

  sim::VcdWriter vcd_;
  std::string path_;
};

TEST_F(Writer, FutureAndPresentChangesInterleaveInTimeOrder) {
  vcd_.schedule(300, 0, true);
  vcd_.schedule(200, 1, false);
  vcd_.change(250, 0, false);  // no change: A is low; B's fall at 200 comes first
  vcd_.change(250, 1, true);
  vcd_.schedule(400, 0, false);
  vcd_.change(350, 1, false);  // A's rise at 300 first
  EXPECT_EQ(vcd_.pending(), 1u);
  vcd_.close(500);
  const Waveform w = tracetest::read_vcd(path_);
  EXPECT_TRUE(w.in_time_order);
  EXPECT_EQ(stamps(), (std::vector<unsigned long long>{100, 200, 250, 300, 350, 400, 500}));
  EXPECT_EQ(w.edges("A", 100, 500), (std::vector<std::uint64_t>{300, 400}));
  EXPECT_EQ(w.edges("B", 100, 500), (std::vector<std::uint64_t>{200, 250, 350}));
}

TEST_F(Writer, AdvanceWritesOnlyWhatIsDue) {
  vcd_.schedule(200, 0, true);
  vcd_.schedule(300, 0, false);
  vcd_.advance(250);
  vcd_.flush();
  EXPECT_EQ(vcd_.pending(), 1u);
  EXPECT_EQ(stamps(), (std::vector<unsigned long long>{100, 200}));
}

TEST_F(Writer, ChangesForOneTimeKeepTheirOrder) {
  vcd_.schedule(200, 0, true);
  vcd_.schedule(200, 0, false);
  vcd_.schedule(200, 1, false);
  vcd_.schedule(200, 1, true);
  vcd_.close();
  const Waveform w = tracetest::read_vcd(path_);
  EXPECT_FALSE(w.level_at("A", 200));
  EXPECT_TRUE(w.level_at("B", 200));
}

TEST_F(Writer, CloseEndsAtTheLatestOfItsTimeAndTheExtent) {
  struct Case {
    unsigned long long extend, end, last;
  };
  for (const Case c : {Case{0, 900, 900}, Case{1200, 900, 1200}, Case{0, 0, 150}}) {
    SCOPED_TRACE(c.extend);
    ASSERT_TRUE(vcd_.open(path_, {"A", "B"}, {false, true}, 100));
    vcd_.schedule(150, 0, true);
    if (c.extend != 0) vcd_.extend(c.extend);
    vcd_.close(c.end);
    EXPECT_EQ(stamps().back(), c.last);
  }
}

}  // namespace

namespace {

// A window of time and of signals: the levels at its start, its changes,
// nothing outside it; a window the run never reached holds no time at all.
TEST(WriterWindow, HoldsTheLevelsAtItsStartAndOnlyItsChangesOfItsSignals) {
  const std::string path = tracetest::temp_path("window.vcd");
  {
    sim::VcdWriter vcd;
    ASSERT_TRUE(vcd.open(path, {"A", "B"}, {false, true}, 100, {200, 400, {true, false}}));
    vcd.change(150, 0, true);    // before: seen in the levels at 200
    vcd.schedule(250, 0, false);
    vcd.change(260, 1, false);   // B is not in the window
    vcd.change(300, 0, true);
    vcd.change(450, 0, false);   // after
    vcd.close(500);
  }
  const Waveform w = tracetest::read_vcd(path);
  EXPECT_EQ(w.names, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(w.level_at("A", 200));
  EXPECT_EQ(w.edges("A", 0, 1000), (std::vector<std::uint64_t>{250, 300}));
  const std::string text = tracetest::read_file(path);
  EXPECT_EQ(text.find("#100"), std::string::npos) << text;
  EXPECT_NE(text.find("#200\n$dumpvars"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "#400\n") << text;  // ends with the window
  std::remove(path.c_str());

  {
    sim::VcdWriter vcd;
    ASSERT_TRUE(vcd.open(path, {"A"}, {false}, 0, {1000, 2000, {}}));
    vcd.change(500, 0, true);
    vcd.close(800);  // the run ended before the window
  }
  EXPECT_EQ(tracetest::read_file(path).find('#'), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
