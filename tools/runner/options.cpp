// Command-line options of the virtual-board runner.
#include "options.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "board_radio.h"
#include "outputs.h"

namespace runner {

namespace {

// Accepts the text only when the number uses up all of it: "2.5" and "1e3" pass, while "2.5s", "
// 2" and "+2" fail, because from_chars skips no blanks and takes no plus sign. On "2.5s" value has
// already become 2.5 when false comes back, so callers must go by the result and not by value.
bool to_double(const std::string& s, double& value) {
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), last, value);
  // from_chars also reads "inf" and "nan". A NaN compares false with everything, so without
  // isfinite it would slip through callers' range tests such as s <= 0 || s > 1e9.
  return !s.empty() && ec == std::errc() && ptr == last && std::isfinite(value);
}

// The speed-up range of --realtime: from a thousandth of real time (a
// millisecond a wall second) to what no core reaches anyway.
constexpr double kMinRealtime = 1e-3;
constexpr double kMaxRealtime = 1e6;

// The whole-number twin of to_double, decimal digits only. For an unsigned type from_chars takes
// no minus sign, so "-1" is refused instead of wrapping to a huge value, and a number past 64 bits
// comes back as an error in ec.
bool to_u64(const std::string& s, std::uint64_t& value) {
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), last, value);
  return !s.empty() && ec == std::errc() && ptr == last;
}

// The scenario keys' defaults, the board's radio settings:
// "[freq=470MHz] [sf=9] [bw=125] [cr=4/5] [preamble=8]".
std::string peer_defaults() {
  // The integer division keeps the whole megahertz; the remainder is turned into decimals below,
  // so no floating-point rounding can reach the text.
  std::string mhz = std::to_string(BoardRadio::kFrequencyHz / 1000000);
  // Adding 1000000 and dropping the leading 1 keeps the zeros in front: a remainder of 50000
  // becomes 1050000, then "050000", and the loop below trims it to "05". For 433050000 Hz the
  // result is 433.05.
  std::string fraction = std::to_string(BoardRadio::kFrequencyHz % 1000000 + 1000000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A whole number of megahertz leaves "000000", which the loop has trimmed to nothing, so no
  // decimal point is written either.
  if (!fraction.empty()) mhz += "." + fraction;
  // Each number comes from the BoardRadio constants, so the help text follows when the settings
  // change. The coding rate is stored as the amount above 4: 1 prints as 4/5. The bandwidth is cut
  // to whole kilohertz, 125000 giving 125.
  return "[freq=" + mhz + "MHz] [sf=" + std::to_string(BoardRadio::kSpreadingFactor) +
         "] [bw=" + std::to_string(BoardRadio::kBandwidthHz / 1000) + "] [cr=4/" +
         std::to_string(BoardRadio::kCodingRate + 4) +
         "] [preamble=" + std::to_string(BoardRadio::kPreambleSymbols) + "]";
}

}  // namespace

// The expected text has to be a noun phrase that completes the sentence: "--boards", "0" and "a
// number of boards from 1 to 26" give "--boards: '0' is not a number of boards from 1 to 26". The
// value is whatever the user typed, so it goes through printable before it is quoted.
std::string bad_value(const std::string& option, const std::string& value,
                      const std::string& expected) {
  return option + ": '" + printable(value) + "' is not " + expected;
}

// The text is two long literals with peer_defaults() spliced between them. Option names, ranges
// and defaults are written out by hand here, so a change to a limit in parse_options has to be
// repeated in this text.
std::string usage_text() {
  return "usage: tavrel run [options]\n"
         "Runs the Tavrel firmware from reset on the virtual board and prints its\n"
         "console, each line with its virtual time.\n"
         "\n"
         "  --raw             print exactly the console bytes, nothing else\n"
         "  --until SECONDS   stop at this virtual time (default: 30, or 8 s after\n"
         "                    the scenario's last transmission if that is later)\n"
         "  --air FILE        the peer transmits the scenario in FILE\n"
         "  --no-air          no peer transmitter\n"
         "                    (default: a demo peer sends a good and a corrupted packet)\n"
         "  --no-chip         the transceiver is absent: the SPI test fails\n"
         "  --seed N          seed of every random choice of the board (default 1)\n"
         "  --vcd FILE        write the pin levels and the SPI1 and USART1 lines bit\n"
         "                    by bit as a VCD waveform (gtkwave FILE)\n"
         "  --vcd-from S      the waveform starts at S virtual seconds (default 0)\n"
         "  --vcd-until S     the waveform ends at S virtual seconds\n"
         "  --vcd-signals L   the waveform's signals, a list of spi (NSS, SCK, MISO,\n"
         "                    MOSI), uart (TX), dio (DIO0..DIO5) and pins (debug\n"
         "                    lines, TXEN, RXEN, reset), radio (the chip's radio\n"
         "                    state), e.g. spi,dio (default all)\n"
         "  --spi-trace FILE  write every SPI frame, decoded, with its virtual time\n"
         "  --air-log FILE    write what happened on the air as JSON Lines, as the\n"
         "                    run goes: every transmission with its settings and\n"
         "                    each board's outcome (received, or why not), and\n"
         "                    every radio state change (schema in the README)\n"
         "  --report FILE     write a self-contained HTML page of the run: radio\n"
         "                    states, transmissions, outcomes and console lines on\n"
         "                    one time axis that zooms and pans, with a summary\n"
         "  --json            print the console lines, stops and summary as JSON\n"
         "                    Lines instead of text\n"
         "  --bench           run until the carrier of the last step times out\n"
         "                    (about 65,560 virtual s) and report the speed\n"
         "  --no-crystal      the board's 8 MHz crystal never starts\n"
         "  --fault NAME[@S]  a board fault from reset or from S virtual seconds on;\n"
         "                    may be given more than once: miso=00, miso=ff (MISO\n"
         "                    stuck), chip-off (the transceiver loses power),\n"
         "                    dio0-open, dio1-open (the line no longer reaches the\n"
         "                    MCU), no-crystal, pll-unlock (from their next start),\n"
         "                    spi-noise=RATE (MISO bit errors per bit, from --seed)\n"
         "  --image [ELF]     run the ARM image itself on the emulated Cortex-M3\n"
         "                    (default build/arm/Tavrel, built if missing); the\n"
         "                    summary adds the peak stack use\n"
         "  --boards N        N boards (1 to 26, named A, B, ...) on one air, each the\n"
         "                    ARM image on its own emulated core (implies --image;\n"
         "                    the native build runs one firmware per process, so\n"
         "                    it stays single-board); console lines carry the name\n"
         "  --stagger SECONDS board k leaves reset at k * SECONDS (default 0)\n"
         "  --spacing METERS  distance between neighbouring boards on a line; the\n"
         "                    channel's path loss follows it (default 10)\n"
         "  --threads N       with --boards: run the boards on N threads (default:\n"
         "                    one per core); any N gives the same run\n"
         "  --console-dir DIR also write each board's raw console to DIR/A.txt, ...\n"
         "                    (with --vcd and --spi-trace, each board gets a file of\n"
         "                    its own: FILE's name with -A, -B, ... before the suffix)\n"
         "  --realtime[=F]    virtual time follows the wall clock, F times faster\n"
         "                    (default 1): each line appears when its time comes\n"
         "  --pty             USART1 on a pseudo-terminal, 115200 8N1, whose path\n"
         "                    is printed (picocom -b 115200 PATH); runs in real\n"
         "                    time until interrupted (Ctrl-C) or --until\n"
         "  --pty-link PATH   with --pty: a symbolic link PATH to the terminal,\n"
         "                    removed at the end (an existing PATH that is not a\n"
         "                    symbolic link is refused)\n"
         "  --uart-tcp PORT   USART1 on localhost:PORT (0: any free port, printed)\n"
         "                    for telnet, nc or socat; with --boards, board k on\n"
         "                    PORT+k; a client gets the console from the start;\n"
         "                    runs in real time until interrupted or --until\n"
         "  --gdb PORT        with --image: wait at reset for gdb on localhost:PORT\n"
         "                    (0: any free port, printed), then serve it; with\n"
         "                    --boards, board k on PORT+k, or PORT,PORT,... one a\n"
         "                    board; while any board is halted, all stand still\n"
         "  --control         run step by step as commands on standard input say\n"
         "                    (run, line, send, fault, time, quit), each answered\n"
         "                    on standard output; the Python test fixtures use it;\n"
         "                    the run ends when standard input closes\n"
         "  --help            this text\n"
         "\n"
         "Exit status: 0 the run reached its end (also when SIGINT or SIGTERM ended\n"
         "it); 2 a bad option, scenario, image, output file or terminal link, or a\n"
         "write to an output that failed;\n"
         "3 the firmware stopped (Error_Handler, the default handler, an endless\n"
         "loop with interrupts disabled, a fault handler on the native build) and,\n"
         "with --image, 4 it faulted (HardFault, an access outside flash, RAM and\n"
         "the peripherals); the stop is reported with its virtual time (and with\n"
         "--image its PC).\n"

         "\n"
         "Scenario file: one transmission a line, '#' starts a comment:\n"
         "  <time> " +
         peer_defaults() +
         "\n"
         "         [header=explicit|implicit] [crc=on|off] [iq=normal|inverted] [sync=0x12]\n"
         "         [rssi=-60 snr=9 | power=14 distance=100]\n"
         "         [text=\"hello\" | hex=68656C6C6F] [corrupt=crc]\n"
         "  <time> is in seconds from reset (3.5, 3.5s) or in ms (3500ms).\n";
}

// Works in two passes. The loop reads the words one by one and checks each value alone; the tests
// after it look at combinations, once all options are known, so the order on the command line
// doesn't matter to them. The first error ends the parse with no options and a message. args holds
// only the options, since reading starts at index 0.
OptionsResult parse_options(const std::vector<std::string>& args,
                            const std::string& default_image) {
  Options o;
  // These flags record that an option was typed, which its value can't tell: --boards 1 still
  // selects the image, and a typed --stagger 0 with one board is still refused.
  bool air_chosen = false;
  bool boards_given = false;
  bool stagger_given = false;
  bool spacing_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // arg stays bound to the option's own word even after value() has moved i on, so the messages
    // below can still name the option.
    const std::string& arg = args[i];
    // Takes the following word and moves i past it, so that the loop doesn't read it again as an
    // option. The word is taken as it stands, even with a leading dash: "--until -5" thus reaches
    // the range check and gets its message. With no word left, out is untouched.
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--raw") {
      o.raw = true;
    } else if (arg == "--bench") {
      o.bench = true;
    } else if (arg == "--no-chip") {
      o.chip_present = false;
    } else if (arg == "--no-crystal") {
      o.crystal_starts = false;
    } else if (arg == "--image") {
      // The file is optional: a following word that is not an option is it.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
        o.image = args[++i];
        // An empty word doesn't start with "--", so it gets here as a file name. It is refused
        // because o.image would otherwise count as given while naming nothing.
        if (o.image->empty()) return {std::nullopt, "--image: the file name is empty"};
      } else {
        o.image = default_image;
      }
    } else if (arg == "--gdb") {
      if (!value(v)) return {std::nullopt, "--gdb needs a port"};
      // PORT, or a list PORT,PORT,... of one port a board.
      std::size_t at = 0;
      for (;;) {
        // find gives npos after the last comma, and min turns that into the end of the string, so
        // the last piece is cut like the others. For "3333,3334" comma is 4, then at is 5 and
        // comma is 9, the size, which ends the loop.
        const std::size_t comma = std::min(v.find(',', at), v.size());
        const std::string one = v.substr(at, comma - at);
        std::uint64_t port = 0;
        // An empty piece, as in "3333," or "3333,,3335", fails in to_u64. The range is tested on
        // the 64-bit number, before the cast to 16 bits could fold 65536 into 0.
        if (!to_u64(one, port) || port > 65535) {
          return {std::nullopt,
                  bad_value(arg, one, "a port from 0 to 65535 (0 for any free one)")};
        }
        o.gdb_ports.push_back(static_cast<std::uint16_t>(port));
        if (comma == v.size()) break;
        at = comma + 1;
      }
      // The loop has stored at least one port or returned, so front() has an element. The
      // combination checks below test gdb_port to learn whether --gdb was given.
      o.gdb_port = o.gdb_ports.front();
    } else if (arg == "--uart-tcp") {
      std::uint64_t port = 0;
      if (!value(v)) return {std::nullopt, "--uart-tcp needs a port"};
      if (!to_u64(v, port) || port > 65535) {
        return {std::nullopt, bad_value(arg, v, "a port from 0 to 65535 (0 for any free one)")};
      }
      // Port 0 is a real choice here, any free port. Later tests therefore ask whether the
      // optional is set and look at its value separately.
      o.uart_tcp_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--until") {
      double s = 0;
      if (!value(v)) return {std::nullopt, "--until needs a number of seconds"};
      if (!to_double(v, s) || s <= 0 || s > 1e9) {
        return {std::nullopt, bad_value(arg, v, "a number of seconds above 0 and at most 1e9")};
      }
      o.until_s = s;
    } else if (arg == "--seed") {
      if (!value(v)) return {std::nullopt, "--seed needs a number"};
      // The number is parsed straight into the options; this is fine because a failure returns
      // without them.
      if (!to_u64(v, o.seed)) {
        return {std::nullopt, bad_value(arg, v, "a whole number from 0 to 18446744073709551615")};
      }
    } else if (arg == "--air" || arg == "--no-air") {
      // One flag serves both options, so a second --air is refused as well as the pair, instead of
      // the last one silently winning.
      if (air_chosen) return {std::nullopt, "--air and --no-air: give at most one of them once"};
      air_chosen = true;
      if (arg == "--no-air") {
        o.air = AirSource::None;
      } else {
        if (!value(o.air_file) || o.air_file.empty()) return {std::nullopt, "--air needs a file"};
        o.air = AirSource::File;
      }
    } else if (arg == "--fault") {
      if (!value(v) || v.empty()) return {std::nullopt, "--fault needs a fault (see --help)"};
      // Faults pile up in the order typed, as the option may be repeated. Only emptiness is
      // checked here; the name, the time after @ and any rate stay unparsed text.
      o.faults.push_back(v);
    } else if (arg == "--realtime" || arg.rfind("--realtime=", 0) == 0) {
      // The bare option means a factor of 1. A factor has to be joined with "=", since the next
      // word is not looked at: in "--realtime 10" the 10 would be read as an unknown option.
      // "--realtime=" leaves an empty value, which to_double refuses.
      double factor = 1;
      if (arg != "--realtime") {
        v = arg.substr(arg.find('=') + 1);
        // The message spells out the limits, so it has to change together with kMinRealtime and
        // kMaxRealtime.
        if (!to_double(v, factor) || factor < kMinRealtime || factor > kMaxRealtime) {
          return {std::nullopt, bad_value("--realtime", v, "a speed-up factor from 0.001 to 1e6")};
        }
      }
      o.realtime = factor;
    } else if (arg == "--control") {
      o.control = true;
    } else if (arg == "--pty") {
      o.pty = true;
    } else if (arg == "--pty-link") {
      if (!value(o.pty_link) || o.pty_link.empty())
        return {std::nullopt, "--pty-link needs a path"};
    } else if (arg == "--vcd") {
      if (!value(o.vcd_file) || o.vcd_file.empty()) return {std::nullopt, "--vcd needs a file"};
    } else if (arg == "--vcd-from" || arg == "--vcd-until") {
      double at = 0;
      if (!value(v)) return {std::nullopt, arg + " needs a number of seconds"};
      // Zero is allowed here, unlike in --until. Whether the end comes after the start is checked
      // after the loop, because the two options may come in either order.
      if (!to_double(v, at) || at < 0 || at > 1e9) {
        return {std::nullopt, arg + ": '" + v + "' is not a number of seconds, 0 to 1e9"};
      }
      if (arg == "--vcd-from") {
        o.vcd_from_s = at;
      } else {
        o.vcd_until_s = at;
      }
    } else if (arg == "--vcd-signals") {
      if (!value(v) || v.empty()) return {std::nullopt, "--vcd-signals needs a list of signals"};
      // The mask is cleared first so that the list replaces the default set of signals rather than
      // adding to it.
      o.vcd_signals = 0;
      std::size_t at = 0;
      for (;;) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        const std::string name = v.substr(at, comma - at);
        unsigned bit = 0;
        for (unsigned k = 0; k < std::size(kVcdSignalNames); ++k) {
          // The position in kVcdSignalNames is the bit number: a name at index 2 sets 1u << 2,
          // which is 4. The order of that table must therefore match the meaning of the mask's
          // bits. A bit still 0 after the loop means that no name matched.
          if (name == kVcdSignalNames[k]) bit = 1u << k;
        }
        if (bit == 0) {
          return {std::nullopt, "--vcd-signals: '" + name +
                                    "' is not a group of signals (spi, uart, dio, pins, radio)"};
        }
        o.vcd_signals |= bit;
        if (comma == v.size()) break;
        at = comma + 1;
      }
    } else if (arg == "--spi-trace") {
      if (!value(o.spi_trace_file) || o.spi_trace_file.empty()) {
        return {std::nullopt, "--spi-trace needs a file"};
      }
    } else if (arg == "--air-log") {
      if (!value(o.air_log_file) || o.air_log_file.empty()) {
        return {std::nullopt, "--air-log needs a file"};
      }
    } else if (arg == "--report") {
      if (!value(o.report_file) || o.report_file.empty()) {
        return {std::nullopt, "--report needs a file"};
      }
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--boards") {
      std::uint64_t n = 0;
      if (!value(v)) return {std::nullopt, "--boards needs a number"};
      // The limit of 26 comes from the names, one letter from A to Z for each board. It also keeps
      // the cast to int below within range.
      if (!to_u64(v, n) || n < 1 || n > 26) {
        return {std::nullopt, bad_value(arg, v, "a number of boards from 1 to 26")};
      }
      o.boards = static_cast<int>(n);
      boards_given = true;
    } else if (arg == "--stagger") {
      if (!value(v)) return {std::nullopt, "--stagger needs a number of seconds"};
      if (!to_double(v, o.stagger_s) || o.stagger_s < 0 || o.stagger_s > 1e6) {
        return {std::nullopt, bad_value(arg, v, "a number of seconds from 0 to 1e6")};
      }
      stagger_given = true;
    } else if (arg == "--spacing") {
      if (!value(v)) return {std::nullopt, "--spacing needs a distance in metres"};
      if (!to_double(v, o.spacing_m) || o.spacing_m < 0 || o.spacing_m > 1e7) {
        return {std::nullopt, bad_value(arg, v, "a distance in metres from 0 to 1e7")};
      }
      spacing_given = true;
    } else if (arg == "--threads") {
      std::uint64_t n = 0;
      if (!value(v)) return {std::nullopt, "--threads needs a number"};
      if (!to_u64(v, n) || n < 1 || n > 256) {
        return {std::nullopt, bad_value(arg, v, "a number of threads from 1 to 256")};
      }
      o.threads = static_cast<int>(n);
    } else if (arg == "--console-dir") {
      if (!value(o.console_dir) || o.console_dir.empty()) {
        return {std::nullopt, "--console-dir needs a directory"};
      }
    } else {
      // A stray word that no option took, such as a file name on its own, ends here too.
      return {std::nullopt, "unknown option '" + arg + "' (see --help)"};
    }
  }
  // until_s is tested for being set, not for its value; a stored time is above 0 in any case.
  if (o.bench && o.until_s) return {std::nullopt, "--bench and --until exclude each other"};
  if (o.json && (o.raw || o.bench)) {
    return {std::nullopt, "--json prints the console as data: it excludes --raw and --bench"};
  }
  // Even --boards 1 selects the image. Doing this after the loop lets an explicit --image win
  // wherever it stands, and the --gdb check further down relies on the image being filled in by
  // now.
  if (boards_given && !o.image) o.image = default_image;
  // Both place boards relative to each other: with one board they mean nothing.
  if (o.boards == 1 && (stagger_given || spacing_given)) {
    // When both were typed only --stagger is named; the user meets one error at a time.
    return {std::nullopt, std::string(stagger_given ? "--stagger" : "--spacing") +
                              " places several boards: it needs --boards 2 or more"};
  }
  // The benchmark ends on the carrier's timeout, which a firmware without its
  // transceiver never reaches: it would run for nothing. A fault changes the
  // script it times (chip-off from reset never reaches it either).
  if (o.bench && !o.chip_present) {
    return {std::nullopt,
            "--bench runs to the carrier's timeout, which --no-chip keeps the firmware from "
            "reaching"};
  }
  if (o.bench && !o.faults.empty()) {
    return {std::nullopt, "--bench times the healthy board's script: it excludes --fault"};
  }
  if (o.boards > 1) {
    if (o.bench) return {std::nullopt, "--bench runs one board"};
    if (o.raw) return {std::nullopt, "--raw shows one board's console; use --console-dir"};
    if (o.pty) return {std::nullopt, "--pty shows one board's console; use --console-dir"};
  }
  // This has to stay above the lines that fill in o.realtime for the terminal and TCP consoles, so
  // that it judges only a factor the user typed.
  if (o.control && (o.until_s || o.bench || o.raw || o.realtime || o.pty || o.gdb_port)) {
    // The commands say how far the run goes, in virtual time, with the
    // console printed line by line.
    return {std::nullopt,
            "--control excludes --until, --bench, --raw, --realtime, --pty and --gdb"};
  }
  if (!o.pty_link.empty() && !o.pty) return {std::nullopt, "--pty-link needs --pty"};
  // Each setting is compared with its default, so a typed "--vcd-from 0" without --vcd passes: it
  // changes nothing.
  if (o.vcd_file.empty() && (o.vcd_from_s > 0 || o.vcd_until_s || o.vcd_signals != kVcdSignalsAll)) {
    return {std::nullopt, "--vcd-from, --vcd-until and --vcd-signals need --vcd"};
  }
  // Equal times are refused too, as the window would be empty. With the start at 0, this also
  // rules out "--vcd-until 0".
  if (o.vcd_until_s && *o.vcd_until_s <= o.vcd_from_s) {
    return {std::nullopt, "--vcd-until: it must come after --vcd-from"};
  }
  // The last board listens on PORT + boards - 1. The sum is done in int, so it can pass 65535 and
  // be seen: 65530 with 8 boards gives 65537 and is refused, with 6 boards it gives 65535 and
  // fits. Port 0 is left out because nothing is counted up from it.
  if (o.uart_tcp_port && *o.uart_tcp_port != 0 && *o.uart_tcp_port + o.boards - 1 > 65535) {
    return {std::nullopt, "--uart-tcp: ports " + std::to_string(*o.uart_tcp_port) + " to " +
                              std::to_string(*o.uart_tcp_port + o.boards - 1) +
                              " for " + std::to_string(o.boards) + " boards pass 65535"};
  }
  // Only an unset factor is filled in, so --pty with --realtime=10 keeps its 10.
  if (o.pty && !o.realtime) o.realtime = 1.0;
  // A TCP console follows the wall clock as the pty does, unless gdb holds the time.
  if (o.uart_tcp_port && !o.realtime && !o.gdb_port && !o.bench) o.realtime = 1.0;
  // This must follow the two defaults above: --pty is caught through the factor it has just set.
  // --uart-tcp with --bench gets no factor there and so passes.
  if (o.bench && o.realtime) {
    return {std::nullopt, "--bench measures the speed: it excludes --realtime and --pty"};
  }
  if (o.gdb_port && !o.image) {
    return {std::nullopt, "--gdb needs --image: gdb attaches to the image on the emulated core"};
  }
  // A list must name one port for each board: two ports for three boards are refused, and so are
  // two for a single board. One port alone is exempt, as it is extended below.
  if (o.gdb_ports.size() > 1 && o.gdb_ports.size() != static_cast<std::size_t>(o.boards)) {
    return {std::nullopt, "--gdb: " + std::to_string(o.gdb_ports.size()) + " ports for " +
                              std::to_string(o.boards) + " boards (give one port, or one a board)"};
  }
  if (o.gdb_ports.size() == 1) {
    // PORT, PORT+1, ...: each a port (0: each a free one).
    if (o.gdb_ports[0] != 0 && o.gdb_ports[0] + o.boards - 1 > 65535) {
      return {std::nullopt, "--gdb: ports " + std::to_string(o.gdb_ports[0]) + " to " +
                                std::to_string(o.gdb_ports[0] + o.boards - 1) + " for " +
                                std::to_string(o.boards) + " boards pass 65535"};
    }
    // Entry 0 is already there, so counting starts at 1: port 3333 with three boards becomes 3333,
    // 3334, 3335, and port 0 becomes 0, 0, 0. From here on gdb_ports is either empty or holds
    // exactly one port for each board.
    for (int k = 1; k < o.boards; ++k) {
      o.gdb_ports.push_back(o.gdb_ports[0] == 0 ? 0 : static_cast<std::uint16_t>(o.gdb_ports[0] + k));
    }
  }
  if (o.gdb_port && o.stagger_s > 0) {
    return {std::nullopt, "--gdb excludes --stagger: each board waits at reset for its debugger"};
  }
  // --pty is caught here through the factor set for it above. --uart-tcp together with --gdb was
  // left without one, so that pair is allowed and runs without following the wall clock.
  if (o.gdb_port && o.realtime) {
    // gdb's halts stop virtual time; the wall clock goes on.
    return {std::nullopt, "--gdb excludes --realtime and --pty"};
  }
  // Success is a filled optional with an empty message. --help comes back this way as well, as a
  // flag in the options, and only if the rest of the command line passed the checks.
  return {o, ""};
}

}  // namespace runner
