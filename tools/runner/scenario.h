// Scenarios of the scripted peer transmitter: what the runner's peer sends on
// the radio channel, and when. Plain text, one transmission a line:
//
//   # comment
//   <time> [key=value ...]
//
// <time> is the virtual time of the start of the transmission, in seconds
// from reset ("3.5", "3.5s") or milliseconds ("3500ms"). Keys, each optional:
//
//   freq=470000000    carrier in Hz; also "470MHz", "470.1MHz", "470000kHz"
//   sf=9              spreading factor 6..12
//   bw=125            bandwidth in kHz: 7.8 10.4 15.6 20.8 31.25 41.7 62.5 125 250 500
//   cr=4/5            coding rate 4/5..4/8 (or 1..4)
//   preamble=8        preamble length in symbols, 6..65535
//   header=explicit   explicit | implicit
//   crc=on            on | off: the payload carries a CRC
//   iq=normal         normal | inverted
//   sync=0x12         LoRa sync word
//   rssi=-60          signal strength at the board's antenna, dBm (-150..0)
//   snr=9             signal-to-noise ratio at the board, dB (-30..30)
//   power=14          the peer's transmit power, dBm; with distance=, the
//   distance=100      channel's path-loss model gives RSSI and SNR (metres)
//   text="hello"      payload as text; \\ \" \r \n \t \xHH escapes
//   hex=68656C6C6F    payload as hex digits (spaces allowed inside quotes)
//   corrupt=crc       the payload arrives with a CRC error (needs crc=on)
//
// The defaults match the board's LoRa configuration (BoardRadio: by default
// 470 MHz, SF9, 125 kHz, 4/5, preamble 8, explicit header), with CRC on,
// normal IQ, sync word 0x12, RSSI -60 dBm, SNR 9 dB, empty payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_radio.h"

namespace runner {

struct PeerPacket {
  std::uint64_t at_ns = 0;  // start of the transmission, virtual ns from reset
  std::uint32_t frequency_hz = BoardRadio::kFrequencyHz;
  std::uint8_t spreading_factor = BoardRadio::kSpreadingFactor;
  std::uint32_t bandwidth_hz = BoardRadio::kBandwidthHz;
  std::uint8_t coding_rate = BoardRadio::kCodingRate;  // 1..4 = 4/5..4/8
  std::uint16_t preamble_symbols = BoardRadio::kPreambleSymbols;
  bool implicit_header = BoardRadio::kImplicitHeader;
  bool crc_on = true;
  bool iq_inverted = false;
  std::uint8_t sync_word = 0x12;
  // Either the received figures are given, or the peer's power (with a
  // distance) is, from which the channel derives them.
  bool explicit_level = true;
  double rssi_dbm = -60.0;
  double snr_db = 9.0;
  double power_dbm = 14.0;
  double distance_m = 100.0;
  std::vector<std::uint8_t> payload;
  bool corrupt_crc = false;
  int line = 0;  // line of the scenario it came from
};

struct Scenario {
  std::vector<PeerPacket> packets;  // in time order
  // Virtual time of the last transmission's start, ns (0 when empty).
  std::uint64_t last_start_ns() const;
  // How long a run plays the scenario when no stop time is given: 30 s (a few
  // seconds after the board's last script step), or 8 s after the last
  // transmission's start when that is later.
  double default_run_s() const;
};

struct ParseError {
  int line = 0;  // 1-based line number of the offending line
  std::string message;
};

// Parses a scenario; on the first malformed line returns its error instead.
// `packets` is sorted by time (lines in the same instant keep file order).
struct ParseResult {
  std::optional<Scenario> scenario;
  std::optional<ParseError> error;
};
ParseResult parse_scenario(const std::string& text);

// The demo played when no scenario is given: a good packet and a corrupted
// one while the board listens.
Scenario demo_scenario();

}  // namespace runner
