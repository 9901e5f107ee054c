// The radio channel on its own: link budget, noise floor, the injector's
// packets and the record of what each node transmitted.
#include <gtest/gtest.h>

#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

class Listener : public sim::Channel::Receiver {
 public:
  void on_air_start(const sim::Transmission& t) override { starts.push_back({t.id, now()}); }
  void on_air_end(const sim::Transmission& t) override { ends.push_back({t.id, now()}); }
  std::function<Time()> now;
  std::vector<std::pair<std::uint64_t, Time>> starts, ends;
};

TEST(ChannelTest, LinkBudgetFromPathLossDistanceOrStatedFigures) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  sim::Transmission t;
  t.source = 1;
  t.power_dbm = 20.0;
  t.frequency_hz = 470000000;
  EXPECT_DOUBLE_EQ(c.received_power_dbm(t, 2), 20.0 - sim::Channel::kDefaultPathLossDb);
  c.set_path_loss_db(2, 1, 110.0);
  EXPECT_DOUBLE_EQ(c.received_power_dbm(t, 2), -90.0);
  EXPECT_DOUBLE_EQ(c.received_power_dbm(t, 3), 20.0 - sim::Channel::kDefaultPathLossDb);
  // Injected with a distance: free space to 1 m (25.9 dB at 470 MHz), then 30 dB a decade.
  t.source = sim::Channel::kInjector;
  t.distance_m = 100.0;
  EXPECT_NEAR(c.received_power_dbm(t, 2), 20.0 - 25.9 - 60.0, 0.05);
  // Noise in 125 kHz: -174 + 51 + 6 dB.
  EXPECT_NEAR(sim::Channel::noise_floor_dbm(125000), -117.0, 0.05);
  EXPECT_NEAR(c.snr_db(t, 2, 125000), 20.0 - 85.9 + 117.0, 0.1);
  t.rssi_dbm = -50.0;
  t.snr_db = 3.0;
  EXPECT_DOUBLE_EQ(c.received_power_dbm(t, 2), -50.0);
  EXPECT_DOUBLE_EQ(c.snr_db(t, 2, 125000), 3.0);
}

TEST(ChannelTest, InjectedPacketsLastTheirAirTimeAndAreHeardByEveryNode) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  Listener l;
  l.now = [&] { return s.now(); };
  const int node = c.attach(&l);
  EXPECT_EQ(node, 1);
  sim::Transmission lora;
  lora.start = 10 * kMs;
  lora.modem = sim::Modem::Lora;
  lora.lora = lora_sf9();
  lora.payload = {'h', 'e', 'l', 'l', 'o'};
  const auto id = c.inject(lora);
  sim::Transmission fsk;
  fsk.start = 20 * kMs;
  fsk.modem = sim::Modem::Fsk;
  fsk.fsk.bitrate = 10000;
  fsk.fsk.preamble = 4;
  fsk.fsk.sync_word = {0x12, 0x34};
  fsk.fsk.whitening = false;
  fsk.payload = {1, 2, 3};
  fsk.corrupted = true;
  const auto id2 = c.inject(fsk);
  s.run_until(1000 * kMs);
  EXPECT_EQ(l.starts,
            (std::vector<std::pair<std::uint64_t, Time>>{{id, 10 * kMs}, {id2, 20 * kMs}}));
  // 123.904 ms for the LoRa packet; (4 + 2 + 1 + 3 + 2) bytes at 10 kbit/s = 9.6 ms.
  EXPECT_EQ(l.ends,
            (std::vector<std::pair<std::uint64_t, Time>>{{id2, 29600 * kUs}, {id, 133904 * kUs}}));
  const auto& rec = *c.log()[id2 - 1];
  ASSERT_EQ(rec.air.size(), 6u);
  EXPECT_EQ(rec.air[0], 3);  // length byte
  const std::uint16_t crc = sim::fsk_crc_ccitt(rec.air.data(), 4);
  EXPECT_NE((rec.air[4] << 8) | rec.air[5], crc);  // the corruption spoils the CRC
  EXPECT_EQ(c.of(sim::Channel::kInjector).size(), 2u);
  EXPECT_TRUE(c.of(node).empty());
}

TEST(ChannelTest, OpenCarrierEndsWhenFinishedAndCutPacketsAreMarked) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  sim::Transmission cw;
  cw.source = 1;
  cw.carrier = true;
  auto on = c.begin(cw);
  sim::Transmission pkt;
  pkt.source = 1;
  pkt.end = 50 * kMs;
  auto cut = c.begin(pkt);
  s.run_until(10 * kMs);
  EXPECT_EQ(c.on_air(s.now()).size(), 2u);
  c.finish(on->id, s.now());
  c.finish(cut->id, s.now());
  EXPECT_EQ(on->end, 10 * kMs);
  EXPECT_FALSE(on->truncated);
  EXPECT_EQ(cut->end, 10 * kMs);
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE(c.on_air(s.now()).empty());
  EXPECT_EQ(c.of(1).size(), 2u);
}


// The queries scan only what may still affect a receiver: a long packet's
// check still sees an old packet that overlapped its start, while packets
// that ended long before anything still wanted are dropped from the scans
// (the log keeps them), also under an open carrier.
TEST(ChannelTest, EndedTransmissionsLeaveTheScansOnlyWhenNoReceiverCanBeAffected) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  auto packet = [&](Time start, std::uint8_t sf, std::uint8_t bandwidth) {
    sim::Transmission t;
    t.start = start;
    t.frequency_hz = 470000000;
    t.lora = lora_sf9();
    t.lora.sf = sf;
    t.lora.bandwidth = bandwidth;
    t.payload = {1, 2, 3, 4};
    return c.inject(t);
  };
  // A packet of about 5.3 s (SF12 at 20.8 kHz) with a short one of its SF
  // at its start, at the same level: it is lost.
  const auto slow = packet(100 * kMs, 12, 3);
  const auto over = packet(110 * kMs, 12, 9);
  ASSERT_GT(c.log()[slow - 1]->end, 4 * sim::kSec);
  // Many short packets of another SF, one every 50 ms, while the slow one lasts.
  Time at = 200 * kMs;
  for (; at < 4 * sim::kSec; at += 50 * kMs) {
    packet(at, 7, 9);
    s.run_until(at);
  }
  s.run_until(c.log()[slow - 1]->end);
  const sim::Transmission& wanted = *c.log()[slow - 1];
  EXPECT_TRUE(c.interfered(wanted, 1, wanted.start, wanted.end));
  EXPECT_NE(c.log()[over - 1]->end, sim::kNever);

  // An open carrier from now on keeps nothing alive; short packets follow.
  sim::Transmission cw;
  cw.source = 2;
  cw.carrier = true;
  cw.frequency_hz = 470000000;
  c.begin(cw);
  const std::size_t logged = c.log().size();
  for (int i = 0; i < 200; ++i) {
    at += 50 * kMs;
    packet(at, 7, 9);
    s.run_until(at);
  }
  EXPECT_EQ(c.log().size(), logged + 200);
  // A second of packets every 50 ms, those on the air and the carrier.
  EXPECT_LE(c.live_count(), 25u);
  EXPECT_GE(c.live_count(), 20u);
  // And what is on the air is found among them.
  EXPECT_EQ(c.on_air(s.now()).size(), 2u);
}

}  // namespace
}  // namespace chiptest
