// The soak's checks of one run: what the board's console must show for the
// scenario the peer played.
//
//  - Every console line has one of the firmware's line shapes (kLineShapes
//    in checker.cpp), and a packet report is its header line followed by a
//    dump of exactly the bytes it announces.
//  - Every good packet on the board's radio settings, sent while the board
//    listens and overlapped in time by no other transmission, is reported
//    exactly once with its exact bytes (RxDone); every such packet sent
//    corrupted is reported once as RxError. When the board listens comes from
//    its own console (each line of the script says what the radio does next)
//    and the chip's timing, with the margins explained in checker.cpp.
//  - Every packet report stands for a packet that was sent: its bytes are a
//    packet's of the scenario, on settings the board can receive (or, for a
//    packet without CRC that collided, its length).
//  - Each send ends in exactly one TxDone before the next step, not before the
//    packet's air time.
//  - The firmware never stops.
//  - From the air log: every transmission has one outcome for the board, and
//    the board reports exactly what its chip decided: each packet the chip
//    received (RxDone) once with its bytes, each it refused on its CRC as an
//    RxError, and nothing else; every packet the console's timing says must
//    be heard is one the log says was received.
// The comparison of two runs of one scenario is the soak's third check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace soak {

// A console line as the board's USART1 sent it: the virtual time (ns) of its
// first character and its characters, "\r\n" included.
struct Line {
  std::uint64_t time_ns = 0;
  std::string text;
  bool operator==(const Line&) const = default;
};

// What one run of the firmware left: its console, and where it stopped if it
// did (empty when it ran to the end).
struct RunOutput {
  std::vector<Line> console;
  std::string stop;
  std::vector<std::string> air;  // the run's air log, one JSON record a line
  bool operator==(const RunOutput&) const = default;
};

struct Verdict {
  int packets = 0;          // transmissions of the scenario
  int expected = 0;         // good packets the board must report (RxDone)
  int received = 0;         // of which reported once with their bytes
  int reports = 0;          // RxDone reports on the console
  int expected_errors = 0;  // corrupted packets the board must report (RxError)
  int logged_received = 0;  // packets the air log says the chip received
  int logged_errors = 0;    // packets the air log says the chip refused on their CRC
  std::vector<std::string> failures;
};

// Checks one run of `scenario` that lasted until `end_ns`.
Verdict check_run(const runner::Scenario& scenario, const RunOutput& run, std::uint64_t end_ns);

// When a run's radio receives: the times of the lines that begin reception
// (initialisation, TxDone, wake-up) and of those that end it (the sends, the
// sleep, the carrier). The generator aims packets at them.
struct RadioMoments {
  std::vector<std::uint64_t> begins;
  std::vector<std::uint64_t> ends;
};
RadioMoments radio_moments(const RunOutput& run);

// The line shape a console line (without its "\r\n") has, or "" if none.
std::string line_shape(const std::string& text);

}  // namespace soak
