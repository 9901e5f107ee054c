// Command-line options of the virtual-board runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner {

enum class AirSource : std::uint8_t { Demo, File, None };

struct Options {
  bool help = false;
  bool raw = false;               // console bytes only
  bool bench = false;             // run to the carrier's timeout and report the speed
  std::optional<double> until_s;  // stop time in virtual seconds
  AirSource air = AirSource::Demo;
  std::string air_file;
  bool chip_present = true;
  std::uint64_t seed = 1;
  std::string vcd_file;
  std::string spi_trace_file;
};

struct OptionsResult {
  std::optional<Options> options;
  std::string error;  // set when options is empty
};

// Parses argv[1..]; the first problem found is reported.
OptionsResult parse_options(const std::vector<std::string>& args);

// The text of --help.
std::string usage_text();

}  // namespace runner
