// Reading an air log back in the tests: its records, and the check that
// every transmission has one outcome for every board.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "json_value.h"

namespace airtest {

using sim::JsonValue;

// Every line of a JSON Lines text, parsed; a line that does not parse fails.
inline std::vector<JsonValue> parse_lines(const std::string& text) {
  std::vector<JsonValue> records;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the last line is not complete";
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const auto v = JsonValue::parse(line);
    EXPECT_TRUE(v.has_value()) << "not JSON: " << line;
    if (v) records.push_back(*v);
    at = end + 1;
  }
  return records;
}

inline std::vector<JsonValue> read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_lines(text);
}

inline std::vector<JsonValue> of_type(const std::vector<JsonValue>& records,
                                      const std::string& type) {
  std::vector<JsonValue> out;
  for (const auto& r : records) {
    if (r["type"].string() == type) out.push_back(r);
  }
  return out;
}

// The log begins with its header and ends with its end record; every
// transmission has exactly one outcome for each board of the header, none
// undecided, and no transmission is written twice.
inline void expect_complete(const std::vector<JsonValue>& records) {
  ASSERT_GE(records.size(), 2u);
  ASSERT_EQ(records.front()["type"].string(), "header");
  EXPECT_EQ(records.front()["schema"].number(), 1);
  EXPECT_EQ(records.back()["type"].string(), "end");
  std::vector<std::string> boards;
  for (const auto& b : records.front()["boards"].array()) boards.push_back(b.string());
  std::set<double> ids;
  for (const auto& t : of_type(records, "transmission")) {
    EXPECT_TRUE(ids.insert(t["id"].number()).second) << "transmission written twice";
    std::vector<std::string> seen;
    for (const auto& o : t["outcomes"].array()) {
      seen.push_back(o["board"].string());
      EXPECT_NE(o["reason"].string(), "undecided") << "transmission " << t["id"].number();
      EXPECT_EQ(o["received"].boolean(), o["reason"].string() == "received");
    }
    EXPECT_EQ(seen, boards) << "transmission " << t["id"].number();
  }
}

}  // namespace airtest
