// The firmware with the radio settings it was built with (a preset, or the
// configured ones), from reset on the virtual board: where reception stops
// as the peer's level falls, and which packets survive an interferer of
// each spreading factor. The same source is built with two presets of
// different spreading factors and bands.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "native_board.h"
#include "channel.h"
#include "tests/support/probes.h"
#include "tools/runner/board_radio.h"

namespace {

using runner::BoardRadio;
using sim::kMs;
using sim::kSec;
using sim::Time;

// The chip's LoRa sensitivity at 125 kHz, SF6..SF12 (dBm); 10 log10(BW/125 kHz)
// higher at wider bandwidths.
constexpr double kSensitivityAt125kHz[] = {-118, -123, -126, -129, -132, -134.5, -137};

double board_sensitivity_dbm() {
  return kSensitivityAt125kHz[BoardRadio::kSpreadingFactor - 6] +
         10.0 * std::log10(BoardRadio::kBandwidthHz / 125000.0);
}

// Measured SIR thresholds (dB), rows the wanted SF7..SF12, columns the
// interferer's.
constexpr double kSirThreshold[6][6] = {
    {1, -8, -9, -9, -9, -9},      {-11, 1, -11, -12, -13, -13}, {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18}, {-22, -22, -21, -20, 1, -20}, {-25, -25, -25, -24, -23, 1},
};

constexpr const char* kWorldDone = "lora send :world\r\n";
// The board listens from the world's TxDone (about 6.2 s) to its sleep step
// (about 18 s).
constexpr Time kListenFrom = 6500 * kMs;
constexpr Time kListenUntil = 17500 * kMs;

// A packet on the board's settings, from `distance_m` away at `power_dbm`:
// the channel's path loss and noise floor give its level and SNR.
sim::Transmission packet(std::uint8_t sf, std::vector<std::uint8_t> payload, double level_dbm) {
  sim::Transmission t;
  t.frequency_hz = BoardRadio::kFrequencyHz;
  t.modem = sim::Modem::Lora;
  t.lora.sf = sf;
  t.lora.bandwidth = sim::lora_bandwidth_code(BoardRadio::kBandwidthHz);
  t.lora.coding_rate = BoardRadio::kCodingRate;
  t.lora.preamble = BoardRadio::kPreambleSymbols;
  t.lora.implicit_header = BoardRadio::kImplicitHeader;
  t.lora.crc_on = true;
  t.lora.low_data_rate_optimize = sim::lora_symbol_time(sf, t.lora.bandwidth) >= 16 * kMs;
  t.distance_m = 1000.0;
  t.power_dbm = level_dbm + sim::Channel::distance_path_loss_db(1000.0, t.frequency_hz);
  t.payload = std::move(payload);
  return t;
}

// The board's console from the first call on (made before the firmware boots).
probes::Console& console() {
  static probes::Console probe(sim::native_board().hardware());
  return probe;
}

class RadioSettings : public ::testing::Test {
 protected:
  static sim::NativeBoard& board() { return sim::native_board(); }

  void boot_past_the_sends() {
    board().configure(sim::BoardOptions{});
    console();
    board().boot();
    board().run_until(kListenFrom);
    bool sent = false;
    for (const auto& line : console().lines()) sent = sent || line.text == kWorldDone;
    ASSERT_TRUE(sent) << console().text();
  }
  static void inject_at(Time at, const sim::Transmission& t) {
    board().hardware().stimuli().at(at, [t] { sim::native_board().channel().inject(t); });
  }
  // The reports after the world's send: "RxDone,..." lines with the dump
  // line that follows, and "RxError".
  static std::vector<std::string> reports() {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& line : console().lines()) {
      if (line.text == kWorldDone) after = true;
      if (after && (line.text.rfind("RxDone", 0) == 0 || line.text.rfind("RxError", 0) == 0 ||
                    line.text.rfind("[", 0) == 0)) {
        out.push_back(line.text);
      }
    }
    return out;
  }
};

// The peer's level falls in 0.5 dB steps from 4 dB above the sensitivity to
// 4 dB below it, one packet a step carrying its step number: the board
// reports every packet down to the sensitivity and none below.
TEST_F(RadioSettings, ReceptionStopsAtTheSensitivityOfTheSpreadingFactor) {
  boot_past_the_sends();
  const double floor = board_sensitivity_dbm();
  const sim::Time air = sim::lora_time_on_air(packet(BoardRadio::kSpreadingFactor, {0}, 0).lora, 1);
  const Time gap = air + 50 * kMs;
  const int steps = 17;
  ASSERT_LT(kListenFrom + steps * gap, kListenUntil) << "the sweep fits the listening steps";
  std::vector<double> levels;
  for (int k = 0; k < steps; ++k) {
    levels.push_back(floor + 4.0 - 0.5 * k);
    inject_at(kListenFrom + k * gap,
              packet(BoardRadio::kSpreadingFactor, {static_cast<std::uint8_t>(k)}, levels.back()));
  }
  board().run_until(kListenFrom + steps * gap + 100 * kMs);

  const std::vector<std::string> lines = reports();
  double lowest = 0;
  int next = 0;  // every step down to the last received is reported, in order
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    int size = 0, rssi = 0, snr = 0;
    ASSERT_EQ(sscanf(lines[i].c_str(), "RxDone,size=%d,rssi=%d,snr=%d", &size, &rssi, &snr), 3)
        << lines[i];
    char dump[16];
    snprintf(dump, sizeof dump, "[%02X] ", static_cast<unsigned>(next));
    ASSERT_EQ(lines[i + 1], std::string(dump) + "\r\n") << "step " << next << " missing";
    lowest = levels[static_cast<std::size_t>(next)];
    // The figures of a weak packet: the SNR from the noise floor, the RSSI
    // with its SNR correction.
    const double noise = sim::Channel::noise_floor_dbm(BoardRadio::kBandwidthHz);
    EXPECT_NEAR(snr, lowest - noise, 1.0) << lines[i];
    EXPECT_NEAR(rssi, lowest, 3.0) << lines[i];
    ++next;
  }
  ASSERT_GT(next, 0) << console().text();
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * next)) << "nothing but reports";
  EXPECT_LT(next, steps) << "reception stops within the sweep";
  EXPECT_NEAR(lowest, floor, 1.0) << "SF" << int{BoardRadio::kSpreadingFactor};
}

// A wanted packet at -90 dBm with an interferer of one spreading factor, 2 dB
// to either side of the threshold of that pair. An interferer that begins
// over the payload: above, the board reports the packet; below, a CRC error.
// One that begins over the preamble spoils the header: nothing is reported.
class CrossSf : public RadioSettings, public ::testing::WithParamInterface<int> {};

TEST_P(CrossSf, InterfererTwoDbEitherSideOfTheThreshold) {
  const auto other = static_cast<std::uint8_t>(GetParam());
  const std::uint8_t wanted = BoardRadio::kSpreadingFactor;
  if (wanted < 7) GTEST_SKIP() << "the measured thresholds start at SF7";
  const double threshold = kSirThreshold[wanted - 7][other - 7];
  boot_past_the_sends();
  const Time tsym =
      sim::lora_symbol_time(wanted, sim::lora_bandwidth_code(BoardRadio::kBandwidthHz));
  // The header ends 8 symbols after the preamble and its 4.25 symbols of sync.
  const Time payload = static_cast<Time>((BoardRadio::kPreambleSymbols + 12.25) * tsym);
  struct Case {
    double side;
    Time offset;  // of the interferer from the wanted packet's start
  };
  Time at = kListenFrom;
  for (const Case c : {Case{+2.0, payload + tsym}, Case{-2.0, payload + tsym}, Case{+2.0, 2 * tsym},
                       Case{-2.0, 2 * tsym}}) {
    const sim::Transmission w = packet(wanted, {'o', 'k', '!', '!'}, -90.0);
    const sim::Transmission i = packet(other, {'x', 'x', 'x'}, -90.0 - threshold - c.side);
    inject_at(at, w);
    inject_at(at + c.offset, i);
    at += c.offset + std::max(sim::lora_time_on_air(w.lora, 4), sim::lora_time_on_air(i.lora, 3)) +
          100 * kMs;
  }
  ASSERT_LT(at, kListenUntil);
  board().run_until(at);
  const std::vector<std::string> lines = reports();
  ASSERT_EQ(lines.size(), 5u) << console().text();
  for (const std::size_t k : {0, 3}) {
    EXPECT_EQ(lines[k].rfind("RxDone,size=4,", 0), 0u) << lines[k];
    EXPECT_EQ(lines[k + 1], "[6F] [6B] [21] [21] \r\n");
  }
  EXPECT_EQ(lines[2], "RxError\r\n");
}

INSTANTIATE_TEST_SUITE_P(InterfererSf, CrossSf, ::testing::Range(7, 13),
                         [](const auto& info) { return "SF" + std::to_string(info.param); });

}  // namespace
