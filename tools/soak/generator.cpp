// Random air scenarios for the soak (see generator.h).
#include "generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "channel.h"
#include "peer.h"
#include "scenario.h"

namespace soak {

namespace {

constexpr int kMaxPackets = 20;
// Packets go out from reset to a little after the board's last step, whose
// carrier ends its listening for good.
constexpr double kAfterLastMomentS = 2.0;
// Most packets last at most this long, so that a scenario keeps stretches
// free of overlaps; a few of the slowest settings are let through whole.
constexpr double kLongestUsualAirS = 1.0;
constexpr double kLongPacketChance = 0.03;
// Scenarios that aim one packet at one moment to the microsecond.
constexpr double kFocusedChance = 0.25;

constexpr std::uint32_t kBandwidthsHz[] = {7800,  10400, 15600,  20800,  31250,
                                           41700, 62500, 125000, 250000, 500000};
constexpr const char* kBandwidthNames[] = {"7.8",  "10.4", "15.6", "20.8", "31.25",
                                           "41.7", "62.5", "125",  "250",  "500"};

class Dice {
 public:
  explicit Dice(std::mt19937_64& random) : random_(random) {}
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  template <typename T, std::size_t N>
  std::size_t index(const T (&)[N]) {
    return static_cast<std::size_t>(integer(0, static_cast<int>(N) - 1));
  }

 private:
  std::mt19937_64& random_;
};

// One packet as the generator builds it; written out as a scenario line.
struct Draft {
  double start_s = 0;
  std::uint32_t frequency_hz = 470000000;
  int sf = 9;
  std::size_t bandwidth = 7;  // index into kBandwidthsHz
  int coding_rate = 1;
  int preamble = 8;
  bool implicit_header = false;
  bool crc_on = true;
  bool iq_inverted = false;
  int sync_word = 0x12;
  bool explicit_level = true;
  double rssi_dbm = -60, snr_db = 9, power_dbm = 14, distance_m = 100;
  std::vector<std::uint8_t> payload;
  bool corrupt = false;
};

double air_time_s(const Draft& d) {
  runner::PeerPacket p;
  p.spreading_factor = static_cast<std::uint8_t>(d.sf);
  p.bandwidth_hz = kBandwidthsHz[d.bandwidth];
  p.coding_rate = static_cast<std::uint8_t>(d.coding_rate);
  p.preamble_symbols = static_cast<std::uint16_t>(d.preamble);
  p.implicit_header = d.implicit_header;
  p.crc_on = d.crc_on;
  p.payload = d.payload;
  const sim::Transmission t = runner::to_transmission(p);
  return static_cast<double>(sim::lora_time_on_air(t.lora, d.payload.size())) / 1e9;
}

std::size_t payload_length(Dice& dice) {
  const double roll = dice.uniform(0, 1);
  if (roll < 0.10) return 0;
  if (roll < 0.50) return static_cast<std::size_t>(dice.integer(1, 16));
  if (roll < 0.75) return static_cast<std::size_t>(dice.integer(17, 64));
  if (roll < 0.95) return static_cast<std::size_t>(dice.integer(65, 254));
  return 255;
}

void draw_level(Dice& dice, Draft& d) {
  d.explicit_level = dice.chance(0.7);
  if (d.explicit_level) {
    d.rssi_dbm = dice.chance(0.1) ? (dice.chance(0.5) ? -150.0 : 0.0) : dice.uniform(-140, -20);
    const double roll = dice.uniform(0, 1);
    // Mostly well above the SF9 floor (-12.5 dB), some near it, some below.
    d.snr_db = roll < 0.8   ? dice.uniform(-10, 30)
               : roll < 0.9 ? dice.uniform(-13, -12)
                            : dice.uniform(-30, -13);
  } else {
    d.power_dbm = dice.uniform(-20, 30);
    // Log-uniform from 1 m to 1000 km: most near enough, the far ones lost.
    d.distance_m = std::pow(10.0, dice.uniform(0, 6));
  }
}

// A packet on the board's settings (470 MHz, SF9, 125 kHz, explicit header,
// normal IQ, sync 0x12), with what the board accepts varied freely.
Draft board_packet(Dice& dice) {
  Draft d;
  if (dice.chance(0.2))
    d.frequency_hz = static_cast<std::uint32_t>(470000000 + dice.integer(-30000, 30000));
  d.coding_rate = dice.integer(1, 4);
  d.preamble = dice.chance(0.8) ? dice.integer(6, 12) : dice.integer(13, 64);
  d.crc_on = dice.chance(0.8);
  draw_level(dice, d);
  d.payload.resize(payload_length(dice));
  for (auto& b : d.payload) b = static_cast<std::uint8_t>(dice.integer(0, 255));
  return d;
}

// A packet the board should not hear: one to three of its settings changed.
void make_foreign(Dice& dice, Draft& d) {
  const int changes = dice.integer(1, 3);
  for (int i = 0; i < changes; ++i) {
    switch (dice.integer(0, 6)) {
      case 0:
        d.sf = dice.integer(6, 12);
        break;
      case 1:
        d.bandwidth = dice.index(kBandwidthsHz);
        break;
      case 2:
        // Off the channel by more than the receiver's quarter bandwidth, or
        // on another band.
        d.frequency_hz =
            dice.chance(0.5)
                ? static_cast<std::uint32_t>(470000000 + (dice.chance(0.5) ? 1 : -1) *
                                                             dice.integer(32000, 400000))
                : static_cast<std::uint32_t>(dice.integer(137, 1020)) * 1000000u;
        break;
      case 3:
        d.sync_word = dice.integer(0, 255);
        break;
      case 4:
        d.iq_inverted = true;
        break;
      case 5:
        d.implicit_header = true;
        if (d.payload.empty()) d.payload.push_back(0x42);
        break;
      default:
        d.explicit_level = true;
        d.snr_db = dice.uniform(-30, -13);
        break;
    }
  }
}

// Keeps most packets short enough to leave room between them.
void limit_air_time(Dice& dice, Draft& d) {
  if (dice.chance(kLongPacketChance)) return;
  while (air_time_s(d) > kLongestUsualAirS) {
    if (d.payload.size() > 1) {
      d.payload.resize(d.payload.size() / 2);
    } else if (d.preamble > 8) {
      d.preamble = 8;
    } else {
      d.bandwidth = static_cast<std::size_t>(dice.integer(7, 9));
    }
  }
}

std::string format_payload(Dice& dice, const std::vector<std::uint8_t>& payload) {
  std::string s;
  char buf[8];
  if (payload.empty()) return dice.chance(0.5) ? "" : " text=\"\"";
  if (dice.chance(0.5)) {
    const bool spaced = dice.chance(0.5);
    s = spaced ? " hex=\"" : " hex=";
    for (std::size_t i = 0; i < payload.size(); ++i) {
      std::snprintf(buf, sizeof buf, spaced && i ? " %02X" : "%02X", payload[i]);
      s += buf;
    }
    return spaced ? s + "\"" : s;
  }
  s = " text=\"";
  for (const std::uint8_t b : payload) {
    switch (b) {
      case '\\':
        s += "\\\\";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\t':
        s += "\\t";
        break;
      case 0:
        s += "\\0";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          s += static_cast<char>(b);
        } else {
          std::snprintf(buf, sizeof buf, "\\x%02X", b);
          s += buf;
        }
    }
  }
  return s + "\"";
}

std::string format_line(Dice& dice, const Draft& d) {
  std::string s;
  char buf[64];
  if (dice.chance(0.8)) {
    std::snprintf(buf, sizeof buf, "%.9f", d.start_s);
  } else {
    std::snprintf(buf, sizeof buf, "%.6fms", d.start_s * 1e3);
  }
  s += buf;
  if (d.frequency_hz != 470000000 || dice.chance(0.2)) {
    if (dice.chance(0.5)) {
      std::snprintf(buf, sizeof buf, " freq=%u", d.frequency_hz);
    } else {
      std::snprintf(buf, sizeof buf, " freq=%.6fMHz", d.frequency_hz / 1e6);
    }
    s += buf;
  }
  s += " sf=" + std::to_string(d.sf) + " bw=" + kBandwidthNames[d.bandwidth];
  s += " cr=4/" + std::to_string(d.coding_rate + 4);
  s += " preamble=" + std::to_string(d.preamble);
  if (d.implicit_header) s += " header=implicit";
  if (!d.crc_on) s += " crc=off";
  if (d.iq_inverted) s += " iq=inverted";
  if (d.sync_word != 0x12) {
    std::snprintf(buf, sizeof buf, " sync=0x%02X", d.sync_word);
    s += buf;
  }
  if (d.explicit_level) {
    std::snprintf(buf, sizeof buf, " rssi=%.1f snr=%.2f", d.rssi_dbm, d.snr_db);
  } else {
    std::snprintf(buf, sizeof buf, " power=%.1f distance=%.1f", d.power_dbm, d.distance_m);
  }
  s += buf;
  s += format_payload(dice, d.payload);
  if (d.corrupt) s += " corrupt=crc";
  return s + "\n";
}

// Start times that aim a packet at a moment: its lock deadline (the start
// plus its preamble less the four symbols the receiver needs) `offset_s`
// after a moment reception begins, or its end `offset_s` after one it ends.
double aim_lock_at(const Draft& d, double at_s, double offset_s) {
  const sim::Time symbol = sim::lora_symbol_time(
      static_cast<std::uint8_t>(d.sf), sim::lora_bandwidth_code(kBandwidthsHz[d.bandwidth]));
  const double lock_s = std::max(0, d.preamble - 4) * static_cast<double>(symbol) / 1e9;
  return std::max(0.0, at_s + offset_s - lock_s);
}
double aim_end_at(const Draft& d, double at_s, double offset_s) {
  return std::max(0.0, at_s + offset_s - air_time_s(d));
}

double pick_s(Dice& dice, const std::vector<std::uint64_t>& moments) {
  return static_cast<double>(moments[dice.integer(0, static_cast<int>(moments.size()) - 1)]) / 1e9;
}

// A start time: anywhere, within a few milliseconds of a moment, or
// overlapping an earlier packet.
double draw_start(Dice& dice, const Draft& d, const RadioMoments& m, double span_s,
                  const std::vector<Draft>& earlier) {
  const double roll = dice.uniform(0, 1);
  if (roll < 0.12 && !m.begins.empty()) {
    return aim_lock_at(d, pick_s(dice, m.begins), dice.uniform(-0.003, 0.003));
  }
  if (roll < 0.24 && !m.ends.empty()) {
    return aim_end_at(d, pick_s(dice, m.ends), dice.uniform(-0.003, 0.003));
  }
  if (roll < 0.34 && !earlier.empty()) {
    const Draft& other = earlier[dice.integer(0, static_cast<int>(earlier.size()) - 1)];
    return std::max(0.0, other.start_s + dice.uniform(-air_time_s(d), air_time_s(other)));
  }
  return dice.uniform(0, span_s);
}

Draft good_packet(Dice& dice) {
  Draft d = board_packet(dice);
  limit_air_time(dice, d);
  return d;
}

// One packet aimed at a moment to the microsecond: its lock deadline within
// the chip's 310 us start of reception, or its end in the step's own radio
// operation (the 120 us before its line); then a few packets on the board's
// settings. Nothing before the moment moves the script (a report delays every
// later step), so the aim holds; the packets after it show whether the board
// still listens as it should.
std::vector<Draft> focused_drafts(Dice& dice, const RadioMoments& m, double span_s) {
  std::vector<Draft> drafts{good_packet(dice)};
  Draft& aimed = drafts.front();
  double at = 0;
  if (dice.chance(0.5) && !m.begins.empty()) {
    at = pick_s(dice, m.begins);
    aimed.start_s = aim_lock_at(aimed, at, dice.uniform(-0.0002, 0.0005));
  } else if (!m.ends.empty()) {
    at = pick_s(dice, m.ends);
    aimed.start_s = aim_end_at(aimed, at, -dice.uniform(0, 0.00012));
  }
  const double after_s = std::max(at, aimed.start_s + air_time_s(aimed)) + 0.2;
  for (int i = dice.integer(1, 4); i > 0 && after_s < span_s; --i) {
    Draft d = good_packet(dice);
    d.start_s = dice.uniform(after_s, span_s);
    drafts.push_back(d);
  }
  return drafts;
}

}  // namespace

std::string generate_scenario(std::mt19937_64& random, const RadioMoments& moments) {
  Dice dice(random);
  double span_s = 0;
  for (const auto at : moments.ends) span_s = std::max(span_s, static_cast<double>(at) / 1e9);
  span_s += kAfterLastMomentS;

  std::vector<Draft> drafts;
  if (dice.chance(kFocusedChance)) drafts = focused_drafts(dice, moments, span_s);
  const int count = drafts.empty() ? dice.integer(1, kMaxPackets) : 0;
  for (int i = 0; i < count; ++i) {
    Draft d = board_packet(dice);
    const double roll = dice.uniform(0, 1);
    if (roll < 0.1) {
      d.crc_on = true;  // corrupt=crc needs a CRC
      d.corrupt = true;
    } else if (roll < 0.45) {
      make_foreign(dice, d);
    }
    limit_air_time(dice, d);
    d.start_s = draw_start(dice, d, moments, span_s, drafts);
    drafts.push_back(d);
  }
  std::string text;
  for (const Draft& d : drafts) text += format_line(dice, d);
  return text;
}

}  // namespace soak
