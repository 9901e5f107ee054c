// Command-line options of the virtual-board runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace runner {

enum class AirSource : std::uint8_t { Demo, File, None };

// The waveform's groups of signals for --vcd-signals, bit k for name k.
inline constexpr const char* kVcdSignalNames[] = {"spi", "uart", "dio", "pins", "radio"};
constexpr unsigned kVcdSignalsAll = 0x1Fu;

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
  double vcd_from_s = 0.0;              // the waveform's window, in virtual seconds
  std::optional<double> vcd_until_s;    // none: to the end of the run
  unsigned vcd_signals = kVcdSignalsAll;  // groups of kVcdSignalNames (bit k: name k)
  std::string spi_trace_file;
  std::string air_log_file;          // JSON Lines of the air (air_log.h)
  std::string report_file;           // the HTML picture of the run (report.h)
  bool json = false;                 // console, stops and summary as JSON Lines
  bool crystal_starts = true;        // false: the HSE crystal never starts
  std::optional<std::string> image;  // run this ARM image on the emulated core
  std::vector<std::string> faults;   // --fault values, in order (see faults.h)
  int boards = 1;                    // boards on one air (more than one: the image)
  double stagger_s = 0.0;            // board k leaves reset at k * stagger_s
  double spacing_m = 10.0;           // between neighbouring boards
  int threads = 0;                   // the boards' threads; 0: one per core
  std::string console_dir;           // each board's raw console to DIR/<name>.txt
  std::optional<double> realtime;    // virtual seconds per wall second; none: as fast as it goes
  bool pty = false;                  // USART1 on a pseudo-terminal (pty.h)
  std::string pty_link;              // a symbolic link to that terminal, if not empty
  // USART1 of board k on localhost:PORT+k (0: any free ports), see uart_tcp.h.
  std::optional<std::uint16_t> uart_tcp_port;
  // With image: wait at reset for gdb on this port (0: any free one) and serve it.
  // With --boards, board k on gdb_port + k, or on gdb_ports[k] when a list was given.
  std::optional<std::uint16_t> gdb_port;
  std::vector<std::uint16_t> gdb_ports;
  bool control = false;  // driven step by step through commands on stdin (control.h)
};

struct OptionsResult {
  std::optional<Options> options;
  std::string error;  // set when options is empty
};

// Parses argv[1..]; the first problem found is reported. `--image` without
// a file takes `default_image`. `--pty` without `--realtime` runs in real
// time (factor 1).
OptionsResult parse_options(const std::vector<std::string>& args,
                            const std::string& default_image = "build/arm/Tavrel");

// The message for an option's bad value: the option, the value (unprintable
// bytes escaped) and what it must be, its range included:
// "--until: '1e12' is not a number of seconds above 0 and at most 1e9".
std::string bad_value(const std::string& option, const std::string& value,
                      const std::string& expected);

// The text of --help.
std::string usage_text();

// Exit statuses of the runner.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // bad command line, unreadable scenario, image or trace file,
                               // a terminal that cannot be opened or linked
constexpr int kExitStopped =
    3;  // the firmware stopped (Error_Handler, default handler, masked loop)
constexpr int kExitFaulted = 4;  // the image faulted (HardFault, an access outside memory)

}  // namespace runner
