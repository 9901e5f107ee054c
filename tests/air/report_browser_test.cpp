// The HTML report in a real browser: headless Chromium loads the page from
// its file, runs its script and gives back the DOM it built, and takes a
// screenshot. The checks read the DOM: an element for each transmission and
// each outcome with the log's times and reasons, the summary table, and the
// view of a short stretch of the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "air_records.h"
#include "reception.h"
#include "runner_process.h"

namespace {

using airtest::expect_complete;
using airtest::of_type;
using airtest::read_log;
using runnertest::Outcome;
using runnertest::run;
using runnertest::run_program;
using runnertest::temp_path;
using sim::JsonValue;

const std::string kImage = TAVREL_ARM_IMAGE;
constexpr const char* kChromium = "/usr/bin/chromium";
// A profile of each test's own: browsers of tests run at once would
// otherwise refuse to share one.
std::string browser_flags() {
  return "--headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run "
         "--user-data-dir=" +
         temp_path("profile") + " --virtual-time-budget=5000 --window-size=1400,900 ";
}

// An element's attributes, as Chromium serialised them.
using Attributes = std::map<std::string, std::string>;

// Every element whose start tag matches `tag` and carries class `cls`, with
// its attributes and the text of its <title> child, if any.
struct Element {
  Attributes attrs;
  std::string title;
};
std::vector<Element> elements(const std::string& dom, const std::string& tag,
                              const std::string& cls) {
  std::vector<Element> out;
  const std::regex start("<" + tag + "\\s([^>]*)>");
  const std::regex attr("([\\w-]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), start); it != std::sregex_iterator();
       ++it) {
    Element e;
    const std::string inside = (*it)[1];
    for (auto a = std::sregex_iterator(inside.begin(), inside.end(), attr);
         a != std::sregex_iterator(); ++a) {
      e.attrs[(*a)[1]] = (*a)[2];
    }
    const std::string classes = " " + e.attrs["class"] + " ";
    if (classes.find(" " + cls + " ") == std::string::npos) continue;
    const std::size_t after = static_cast<std::size_t>(it->position() + it->length());
    if (dom.compare(after, 7, "<title>") == 0) {
      const std::size_t end = dom.find("</title>", after);
      e.title = dom.substr(after + 7, end - after - 7);
    }
    out.push_back(e);
  }
  return out;
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

class ReportBrowser : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) {
      GTEST_SKIP() << "no Chromium at " << kChromium << " (./tavrel installs it)";
    }
    if (!std::filesystem::exists(kImage)) {
      GTEST_SKIP() << "no ARM image at " << kImage << ": build it with ./tavrel build-arm";
    }
    // Three boards whose sends overlap: receptions, collisions, captures.
    const Outcome o = run("--image " + kImage + " --boards 3 --stagger 0.06 --until 12 --air-log " +
                          log_ + " --report " + page_);
    ASSERT_EQ(o.status, 0) << o.err;
    records_ = read_log(log_);
    expect_complete(records_);
  }
  std::string dom(const std::string& fragment = "") {
    const Outcome o =
        run_program(kChromium, browser_flags() + "--dump-dom 'file://" + page_ + fragment + "'");
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }
  std::string log_ = temp_path("air.jsonl");
  std::string page_ = temp_path("report.html");
  std::vector<JsonValue> records_;
};

TEST_F(ReportBrowser, ShowsEveryTransmissionAndOutcomeWithItsReason) {
  const std::string d = dom();
  ASSERT_NE(d.find("id=\"chart\""), std::string::npos) << d.substr(0, 2000);
  const auto txs = of_type(records_, "transmission");
  ASSERT_FALSE(txs.empty());

  std::map<std::string, Element> bars;
  for (const auto& e : elements(d, "rect", "tx")) bars[e.attrs.at("data-id")] = e;
  std::multimap<std::string, Element> marks;
  for (const auto& e : elements(d, "path", "outcome")) {
    marks.emplace(e.attrs.at("data-tx") + "/" + e.attrs.at("data-board"), e);
  }
  std::size_t outcomes = 0;
  for (const auto& t : txs) {
    const std::string id = number_text(t["id"].number());
    ASSERT_EQ(bars.count(id), 1u) << "no bar for transmission " << id;
    const Attributes& bar = bars[id].attrs;
    EXPECT_EQ(bar.at("data-source"), t["source"].string());
    EXPECT_EQ(bar.at("data-start"), number_text(t["start_ns"].number()));
    EXPECT_EQ(bar.at("data-end"), t["end_ns"].is_null() ? "" : number_text(t["end_ns"].number()));
    for (const auto& o : t["outcomes"].array()) {
      ++outcomes;
      const auto range = marks.equal_range(id + "/" + o["board"].string());
      ASSERT_EQ(std::distance(range.first, range.second), 1)
          << "transmission " << id << " at " << o["board"].string();
      const Element& mark = range.first->second;
      EXPECT_EQ(mark.attrs.at("data-reason"), o["reason"].string());
      EXPECT_EQ(mark.attrs.at("data-time"), number_text(o["time_ns"].number()));
      // Its hover text gives the reason in words.
      sim::Reason reason = sim::Reason::Undecided;
      ASSERT_TRUE(sim::reason_from_name(o["reason"].string(), reason));
      EXPECT_NE(mark.title.find(std::string(sim::reason_text(reason))), std::string::npos)
          << mark.title;
    }
  }
  EXPECT_EQ(elements(d, "path", "outcome").size(), outcomes);
  // Every reason shown is in the legend, with its words.
  for (const auto& [key, mark] : marks) {
    EXPECT_NE(d.find("data-name=\"" + mark.attrs.at("data-reason") + "\""), std::string::npos);
  }
  // The summary: sent and received per board, as the log counts them.
  for (const char* board : {"A", "B", "C"}) {
    int sent = 0, received = 0;
    for (const auto& t : txs) {
      if (t["source"].string() == board) ++sent;
      for (const auto& o : t["outcomes"].array()) {
        if (o["board"].string() == board && o["received"].boolean()) ++received;
      }
    }
    const std::regex row(
        std::string("<tr data-board=\"") + board + "\"><td data-column=\"board\">" + board +
        "</td><td data-column=\"sent\">(\\d+)</td><td data-column=\"received\">(\\d+)</td>");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d, m, row)) << board;
    EXPECT_EQ(std::stoi(m[1]), sent) << board;
    EXPECT_EQ(std::stoi(m[2]), received) << board;
  }
  // The page built its first picture and says when.
  EXPECT_TRUE(std::regex_search(d, std::regex("data-built-ms=\"[0-9.]+\"")));
}

TEST_F(ReportBrowser, ZoomedToAMillisecondShowsOnlyThatStretchInMicroseconds) {
  // One millisecond around the start of the first transmission.
  const auto txs = of_type(records_, "transmission");
  const double start = txs.at(0)["start_ns"].number();
  const std::string from = number_text(start - 500000), to = number_text(start + 500000);
  const std::string d = dom("#t=" + from + "," + to);
  const auto bars = elements(d, "rect", "tx");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].attrs.at("data-id"), number_text(txs[0]["id"].number()));
  // The axis labels its steps (100 us here) precisely enough to tell them apart.
  const std::regex label("<text x=\"[0-9.]+\" y=\"12\">([0-9.]+) s</text>");
  std::vector<std::string> labels;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), label); it != std::sregex_iterator();
       ++it) {
    labels.push_back((*it)[1]);
  }
  ASSERT_GE(labels.size(), 5u) << d.substr(0, 3000);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    EXPECT_NE(labels[i], labels[i - 1]);
    EXPECT_NEAR(std::stod(labels[i]) - std::stod(labels[i - 1]), 100e-6, 1e-9);
  }
}

TEST_F(ReportBrowser, ScreenshotOfThePage) {
  const std::string png = temp_path("report.png");
  std::filesystem::remove(png);
  const Outcome o =
      run_program(kChromium, browser_flags() + "--screenshot=" + png + " 'file://" + page_ + "'");
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string bytes = runnertest::read_file(png);
  ASSERT_GT(bytes.size(), 10000u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

}  // namespace
