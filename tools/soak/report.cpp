// The soak's report files and their merge (see report.h).
#include "report.h"

#include <algorithm>
#include <sstream>

namespace soak {

namespace {

// Turns a soak's Report into text and back, and adds the reports of a campaign's shards into one.
// format_report and parse_report share the header and the key names: a key added to one must be
// added to the other, since the parser refuses both unknown and missing keys. merge_reports works
// on Reports in memory, so files are parsed first, then merged, and complete() tells whether
// shards are still lacking. Parsing and merging return nullopt on failure with the reason in
// `error`, and leave `error` untouched on success.
constexpr const char* kHeader = "tavrel-soak report 1";

// Puts the space before each number, so {17, 42} gives " 17 42" and an empty list gives nothing: a
// soak without failures writes the bare line "failed".
std::string join(const std::vector<int>& numbers) {
  std::string s;
  for (const int n : numbers) {
    s += ' ';
    s += std::to_string(n);
  }
  return s;
}

// Takes digits only, so a sign or an empty word is refused; `max` itself is allowed. `value` may
// hold a number above `max` when this returns false, so use it only after true.
bool parse_int(const std::string& s, long long max, long long& value) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoll(s);
  return value <= max;
}

}  // namespace

std::string format_report(const Report& r) {
  std::ostringstream s;
  s << kHeader << "\n"
    << "seed " << r.seed << "\n"
    << "core " << (r.image ? "image" : "native") << "\n"
    << "scenarios " << r.scenarios << "\n"
    << "shards" << join(r.shards) << " of " << r.shard_count << "\n"
    << "ran " << r.ran << "\n"
    << "packets " << r.packets << "\n"
    << "expected " << r.expected << "\n"
    << "received " << r.received << "\n"
    << "expected-errors " << r.expected_errors << "\n"
    << "reports " << r.reports << "\n"
    << "logged-received " << r.logged_received << "\n"
    << "logged-errors " << r.logged_errors << "\n"
    << "failed" << join(r.failed) << "\n";
  return s.str();
}

std::optional<Report> parse_report(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    error = "not a soak report (its first line is not \"" + std::string(kHeader) + "\")";
    return std::nullopt;
  }
  Report r;
  r.shard_count = 0;
  // Each key once, all of them.
  const std::vector<std::string> keys = {"seed",     "core",     "scenarios", "shards",
                                         "ran",      "packets",  "expected",  "received",
                                         "expected-errors", "reports", "logged-received",
                                         "logged-errors",   "failed"};
  std::vector<bool> seen(keys.size(), false);
  // Below the largest 32-bit int (2,147,483,647), so the casts to int further down lose nothing.
  constexpr long long kMaxCount = 2'000'000'000;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    const auto k = std::find(keys.begin(), keys.end(), key);
    // A blank line has an empty key and is refused here too. The newline that ends the last line
    // is harmless, as getline gives no extra line for it.
    if (k == keys.end() || seen[static_cast<std::size_t>(k - keys.begin())]) {
      error = "unknown or repeated line \"" + line + "\"";
      return std::nullopt;
    }
    seen[static_cast<std::size_t>(k - keys.begin())] = true;
    std::vector<std::string> values;
    for (std::string w; words >> w;) values.push_back(w);
    auto bad = [&] {
      error = "bad line \"" + line + "\"";
      return std::nullopt;
    };
    long long v = 0;
    if (key == "seed") {
      if (values.size() != 1 || values[0].size() > 18 ||
          !parse_int(values[0], 999'999'999'999'999'999, v)) {
        return bad();
      }
      r.seed = static_cast<std::uint64_t>(v);
    } else if (key == "core") {
      if (values.size() != 1 || (values[0] != "native" && values[0] != "image")) return bad();
      r.image = values[0] == "image";
    } else if (key == "shards") {
      // "shards K1 K2 ... of N"
      if (values.size() < 3 || values[values.size() - 2] != "of" ||
          !parse_int(values.back(), kMaxCount, v) || v == 0) {
        return bad();
      }
      r.shard_count = static_cast<int>(v);
      // Stops before "of" and N. Each number must lie in 1..N and exceed the one before, so "3 1
      // of 4" and "1 1 of 4" are both refused; complete() relies on there being no duplicates.
      for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        if (!parse_int(values[i], r.shard_count, v) || v == 0 ||
            (!r.shards.empty() && v <= r.shards.back())) {
          return bad();
        }
        r.shards.push_back(static_cast<int>(v));
      }
    } else if (key == "failed") {
      // No values at all is valid here: it means that no scenario failed.
      for (const std::string& w : values) {
        if (!parse_int(w, kMaxCount, v) || v == 0 || (!r.failed.empty() && v <= r.failed.back())) {
          return bad();
        }
        r.failed.push_back(static_cast<int>(v));
      }
    } else {
      if (values.size() != 1 || !parse_int(values[0], kMaxCount, v)) return bad();
      const int n = static_cast<int>(v);
      if (key == "scenarios") r.scenarios = n;
      if (key == "ran") r.ran = n;
      if (key == "packets") r.packets = n;
      if (key == "expected") r.expected = n;
      if (key == "received") r.received = n;
      if (key == "expected-errors") r.expected_errors = n;
      if (key == "reports") r.reports = n;
      if (key == "logged-received") r.logged_received = n;
      if (key == "logged-errors") r.logged_errors = n;
    }
  }
  // Lines may come in any order, so a missing one shows only at the end. Without this test its
  // field would keep its default and pass for a real count.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) {
      error = "no \"" + keys[i] + "\" line";
      return std::nullopt;
    }
  }
  if (r.shards.empty()) {
    error = "no shard in the \"shards\" line";
    return std::nullopt;
  }
  return r;
}

std::optional<Report> merge_reports(const std::vector<Report>& parts, std::string& error) {
  if (parts.empty()) {
    error = "no report to merge";
    return std::nullopt;
  }
  // The copy supplies the seed, core, size and split that the other parts are compared with. Its
  // lists and counts are cleared because the loop visits the first part again and would count it
  // twice.
  Report whole = parts.front();
  whole.shards.clear();
  whole.ran = whole.packets = whole.expected = whole.received = whole.expected_errors =
      whole.reports = whole.logged_received = whole.logged_errors = 0;
  whole.failed.clear();
  for (const Report& p : parts) {
    if (p.seed != whole.seed || p.image != whole.image || p.scenarios != whole.scenarios ||
        p.shard_count != whole.shard_count) {
      error = "the reports are not of one campaign (seed, core, scenarios and shard count differ)";
      return std::nullopt;
    }
    for (const int k : p.shards) {
      // The same shard given twice would double its counts, so the whole merge is refused.
      if (std::find(whole.shards.begin(), whole.shards.end(), k) != whole.shards.end()) {
        error = "shard " + std::to_string(k) + " of " + std::to_string(whole.shard_count) +
                " is in more than one report";
        return std::nullopt;
      }
      whole.shards.push_back(k);
    }
    whole.ran += p.ran;
    whole.packets += p.packets;
    whole.expected += p.expected;
    whole.received += p.received;
    whole.expected_errors += p.expected_errors;
    whole.reports += p.reports;
    whole.logged_received += p.logged_received;
    whole.logged_errors += p.logged_errors;
    whole.failed.insert(whole.failed.end(), p.failed.begin(), p.failed.end());
  }
  // Parts may come in any order, but parse_report demands ascending lists and Report's == compares
  // them element by element.
  std::sort(whole.shards.begin(), whole.shards.end());
  std::sort(whole.failed.begin(), whole.failed.end());
  // Shards 1, 2 and 3 of 3 become "1 of 1", while 1 and 3 of 3 stay as they are, to be merged
  // later with 2.
  if (complete(whole)) {
    // Every shard: the report of the whole campaign, as one run of it gives.
    whole.shard_count = 1;
    whole.shards = {1};
  }
  return whole;
}

// Comparing the count is enough only while the shards are distinct and within 1..N.
bool complete(const Report& report) {
  return static_cast<int>(report.shards.size()) == report.shard_count;
}

}  // namespace soak
