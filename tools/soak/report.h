// A soak's result as a file: what a campaign, or one shard of it, ran and
// found, so that the shards of a campaign run on several machines add up to
// the report of the whole campaign (tavrel-soak --merge).
//
// The file is text, one key and its value a line:
//   tavrel-soak report 1
//   seed 1
//   core native            (or image)
//   scenarios 100          (the campaign's size)
//   shards 1 of 1          (which shards of the campaign it holds, in order)
//   ran 100                (scenarios run)
//   packets 812
//   expected 160
//   received 160
//   expected-errors 22
//   reports 201
//   logged-received 190    (packets the chip received, by the air log)
//   logged-errors 21       (packets the chip refused on their CRC)
//   failed 17 42           (the failed scenarios' numbers, ascending)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

struct Report {
  std::uint64_t seed = 1;
  bool image = false;
  int scenarios = 0;         // the campaign's size
  int shard_count = 1;       // N of the campaign's K/N split
  std::vector<int> shards;   // the shards (1..N) this report holds, ascending
  int ran = 0;
  int packets = 0, expected = 0, received = 0, expected_errors = 0, reports = 0;
  int logged_received = 0, logged_errors = 0;
  std::vector<int> failed;   // ascending
  bool operator==(const Report&) const = default;
};

std::string format_report(const Report& report);
// Parses a report file's text; on a malformed one, nullopt and the reason.
std::optional<Report> parse_report(const std::string& text, std::string& error);

// Adds the parts of one campaign into one report: the same seed, core,
// size and split, disjoint shards. On parts that do not belong together,
// nullopt and the reason. A merge may still lack shards: complete() says so.
std::optional<Report> merge_reports(const std::vector<Report>& parts, std::string& error);
bool complete(const Report& report);

// Shard k (1..n) of a campaign holds scenario `number` (1..).
inline bool in_shard(int number, int k, int n) { return (number - 1) % n == k - 1; }

}  // namespace soak
