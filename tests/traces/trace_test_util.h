// Helpers of the waveform tests: files, a reader of the VCD files the board
// writes, and sigrok-cli run as a subprocess.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tracetest {

std::string read_file(const std::string& path);
// A path in the test's temporary folder, unique to the running test case.
std::string temp_path(const std::string& name);

// A VCD file as the sequence of levels of each signal, by its name.
struct Waveform {
  struct Change {
    std::uint64_t time;  // ns
    bool level;
  };
  std::vector<std::string> names;                      // in declaration order
  std::map<std::string, std::vector<Change>> changes;  // the first is the initial level
  bool in_time_order = true;                           // no time stamp below an earlier one
  std::string timescale;
  // The level of `name` at `time` (after every change at that time).
  bool level_at(const std::string& name, std::uint64_t time) const;
  // Times where `name` changes level in (from, to].
  std::vector<std::uint64_t> edges(const std::string& name, std::uint64_t from,
                                   std::uint64_t to) const;
};
Waveform read_vcd(const std::string& path);

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `command` through the shell, its output captured.
CommandResult run_command(const std::string& command);

bool have_sigrok();
// sigrok-cli reading the VCD file `path` with the decoder `decoder`
// ("spi:clk=...:cpol=0"), showing the annotation classes `annotations`
// ("spi=mosi-transfer"): one annotation a line, the decoder's name cut off.
std::vector<std::string> sigrok_annotations(const std::string& path, const std::string& decoder,
                                            const std::string& annotations);
// Its binary output class `binary` ("uart=rx") as bytes.
std::string sigrok_binary(const std::string& path, const std::string& decoder,
                          const std::string& binary);

// "0A 1B" for {0x0A, 0x1B}.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace tracetest
