// The runner's scenario parser on any text. A parse either fails with the
// number of a line of the text and a message, or gives a scenario that keeps
// every promise of scenario.h: packets sorted by time (lines of one instant in
// file order), every value within its documented range, at most 255 payload
// bytes, and the combinations it refuses never present.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scenario.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "scenario parser broke its promise: %s (line %d)\n", what, line);
  std::abort();
}

void check(bool ok, const char* what, int line) {
  if (!ok) fail(what, line);
}

bool allowed_bandwidth(std::uint32_t hz) {
  for (std::uint32_t b :
       {7800u, 10400u, 15600u, 20800u, 31250u, 41700u, 62500u, 125000u, 250000u, 500000u}) {
    if (hz == b) return true;
  }
  return false;
}

int count_lines(const std::string& text) {
  if (text.empty()) return 0;
  int lines = 1;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') ++lines;
  }
  return lines;
}

void check_packet(const runner::PeerPacket& p, int lines) {
  const int l = p.line;
  check(l >= 1 && l <= lines, "packet line outside the text", l);
  check(p.at_ns <= 1'000'000'000'000'000'000ull, "time beyond the limit", l);
  check(p.frequency_hz >= 137'000'000u && p.frequency_hz <= 1'020'000'000u, "frequency range", l);
  check(p.spreading_factor >= 6 && p.spreading_factor <= 12, "spreading factor range", l);
  check(allowed_bandwidth(p.bandwidth_hz), "bandwidth not among the allowed", l);
  check(p.coding_rate >= 1 && p.coding_rate <= 4, "coding rate range", l);
  check(p.preamble_symbols >= 6, "preamble range", l);
  if (p.explicit_level) {
    check(p.rssi_dbm >= -150 && p.rssi_dbm <= 0, "rssi range", l);
    check(p.snr_db >= -30 && p.snr_db <= 30, "snr range", l);
  } else {
    check(p.power_dbm >= -20 && p.power_dbm <= 30, "power range", l);
    check(p.distance_m >= 0.1 && p.distance_m <= 1e6, "distance range", l);
  }
  check(p.payload.size() <= 255, "payload over 255 bytes", l);
  check(!p.implicit_header || !p.payload.empty(), "implicit header without payload", l);
  check(!p.corrupt_crc || p.crc_on, "corrupt=crc without crc", l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const runner::ParseResult r = runner::parse_scenario(text);
  const int lines = count_lines(text);

  check(r.scenario.has_value() != r.error.has_value(), "neither or both of scenario and error", 0);
  if (r.error) {
    check(r.error->line >= 1 && r.error->line <= lines, "error line outside the text",
          r.error->line);
    check(!r.error->message.empty(), "error without a message", r.error->line);
    return 0;
  }

  const auto& packets = r.scenario->packets;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    check_packet(packets[i], lines);
    if (i == 0) continue;
    const auto& a = packets[i - 1];
    const auto& b = packets[i];
    check(a.at_ns <= b.at_ns, "packets out of time order", b.line);
    check(a.at_ns != b.at_ns || a.line < b.line, "one instant's lines out of file order", b.line);
  }
  const std::uint64_t last = packets.empty() ? 0 : packets.back().at_ns;
  check(r.scenario->last_start_ns() == last, "last_start_ns is not the last packet's time", 0);
  return 0;
}
