/*
 * Runs shell commands for the waveform tests and turns their output, and VCD files, into values a
 * test can compare. A VCD file is read whole and parsed into a list of level changes per signal,
 * which the level and edge queries then scan from the front. The sigrok-cli calls go through the
 * same command runner, which captures both output streams in temporary files named after the
 * running test. Those names need a current test, so the runner and its callers work only inside
 * one.
 */
#include "tests/traces/trace_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tracetest {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = std::string(info->test_suite_name()) + "_" + info->name();
  // Parameterized tests have slashes in their names, such as Cr1/SpiModes, which would otherwise
  // be taken as directories.
  std::replace(test.begin(), test.end(), '/', '_');
  return ::testing::TempDir() + "tavrel_traces_" + test + "_" + name;
}

bool Waveform::level_at(const std::string& name, std::uint64_t time) const {
  const auto& list = changes.at(name);
  bool level = list.front().level;
  for (const Change& c : list) {
    // Relies on the list being in time order. A change at exactly `time` still counts, and of
    // several at that time the last one wins.
    if (c.time > time) break;
    level = c.level;
  }
  return level;
}

std::vector<std::uint64_t> Waveform::edges(const std::string& name, std::uint64_t from,
                                           std::uint64_t to) const {
  std::vector<std::uint64_t> out;
  const auto& list = changes.at(name);
  bool level = list.front().level;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].level != level && list[i].time > from && list[i].time <= to) {
      out.push_back(list[i].time);
    }
    // Tracked before the window too, so the first edge inside it is judged against the level the
    // signal really had; a repeated level is no edge.
    level = list[i].level;
  }
  return out;
}

Waveform read_vcd(const std::string& path) {
  Waveform w;
  std::istringstream in(read_file(path));
  std::map<std::string, std::string> by_code;
  std::string token;
  std::uint64_t now = 0;
  bool time_seen = false;
  while (in >> token) {
    if (token == "$timescale") {
      std::string part;
      while (in >> part && part != "$end") w.timescale += (w.timescale.empty() ? "" : " ") + part;
    } else if (token == "$var") {
      std::string type, width, code, name, end;
      in >> type >> width >> code >> name >> end;
      by_code[code] = name;
      w.names.push_back(name);
      // Creates the entry at the declaration, so each declared name is a key even before its first
      // change.
      w.changes[name];
    } else if (token[0] == '$') {
      // $version, $scope, ... carry nothing needed here; $dumpvars and
      // $end around the initial values are plain delimiters.
      if (token == "$version" || token == "$scope" || token == "$upscope" ||
          token == "$enddefinitions" || token == "$comment") {
        std::string part;
        // Skips the body up to $end, so that a word in it starting with 0, 1 or # is not read as a
        // change or a time stamp.
        while (in >> part && part != "$end") {
        }
      }
    } else if (token[0] == '#') {
      const std::uint64_t t = std::stoull(token.substr(1));
      if (time_seen && t < now) w.in_time_order = false;
      now = t;
      time_seen = true;
    } else if (token[0] == '0' || token[0] == '1') {
      // The code follows the level without a space: "1!" sets the signal with code "!" high.
      const auto it = by_code.find(token.substr(1));
      if (it != by_code.end()) w.changes[it->second].push_back({now, token[0] == '1'});
    }
  }
  return w;
}

CommandResult run_command(const std::string& command) {
  const std::string out = temp_path("cmd_stdout"), err = temp_path("cmd_stderr");
  // Bounded: a command that hangs is killed (status 124 or 137), so a test
  // fails instead of waiting for CTest's own timeout.
  std::string quoted = "'";
  // A single quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const int raw = std::system(
      ("timeout -k 5 600 sh -c " + quoted + " >" + out + " 2>" + err + " </dev/null").c_str());
  CommandResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

bool have_sigrok() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

std::vector<std::string> sigrok_annotations(const std::string& path, const std::string& decoder,
                                            const std::string& annotations) {
  const CommandResult r =
      run_command("sigrok-cli -i '" + path + "' -P '" + decoder + "' -A '" + annotations + "'");
  // Does not end the test: whatever was printed before a failure is still returned.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first ": " only, so "spi-1: 00 12" gives "00 12".
    const std::size_t colon = line.find(": ");
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return lines;
}

std::string sigrok_binary(const std::string& path, const std::string& decoder,
                          const std::string& binary) {
  const CommandResult r =
      run_command("sigrok-cli -i '" + path + "' -P '" + decoder + "' -B '" + binary + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace tracetest
