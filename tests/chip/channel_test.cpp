// The radio channel on its own: link budget, noise floor, the injector's
// packets and the record of what each node transmitted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  const probes::Air air(c);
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
  ASSERT_NE(air.by_id(id2), nullptr);
  const auto& rec = *air.by_id(id2);
  ASSERT_EQ(rec.air.size(), 6u);
  EXPECT_EQ(rec.air[0], 3);  // length byte
  const std::uint16_t crc = sim::fsk_crc_ccitt(rec.air.data(), 4);
  EXPECT_NE((rec.air[4] << 8) | rec.air[5], crc);  // the corruption spoils the CRC
  EXPECT_EQ(air.of(sim::Channel::kInjector).size(), 2u);
  EXPECT_TRUE(air.of(node).empty());
}

// Held, the air does not change: begin, finish, amend and posted reports
// wait in their emitter's queue; release applies the queues node by node,
// each in its order, whatever order the nodes filled them in.
TEST(ChannelTest, HeldChangesWaitAndAreAppliedNodeByNode) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  Listener one, two;
  one.now = two.now = [&] { return s.now(); };
  ASSERT_EQ(c.attach(&one), 1);
  ASSERT_EQ(c.attach(&two), 2);
  std::vector<std::string> order;
  c.hold();
  sim::Transmission second;
  second.source = 2;
  second.start = 5 * kMs;
  second.end = 20 * kMs;
  const auto by_two = c.begin(second);
  c.post(2, [&] { order.push_back("two reports"); });
  sim::Transmission first;
  first.source = 1;
  first.start = 5 * kMs;
  first.carrier = true;
  const auto by_one = c.begin(first);
  c.amend(by_one, [](sim::Transmission& t) { t.payload = {7}; });
  c.finish(by_one, 8 * kMs);
  c.post(1, [&] { order.push_back("one reports"); });
  // Nothing on the air yet, no id given, nothing scheduled.
  EXPECT_EQ(c.live_count(), 0u);
  EXPECT_EQ(by_one->id, 0u);
  EXPECT_EQ(by_two->id, 0u);
  EXPECT_TRUE(by_one->payload.empty());
  EXPECT_EQ(s.next_event_time(), sim::kNever);
  EXPECT_TRUE(order.empty());
  c.release();
  EXPECT_FALSE(c.held());
  EXPECT_EQ(order, (std::vector<std::string>{"one reports", "two reports"}));
  ASSERT_EQ(c.live_count(), 2u);
  EXPECT_EQ(c.find(1), by_one);  // node 1's queue first
  EXPECT_EQ(by_one->id, 1u);
  EXPECT_EQ(by_two->id, 2u);
  EXPECT_EQ(by_one->payload, std::vector<std::uint8_t>{7});
  EXPECT_EQ(by_one->end, 8 * kMs);
  s.run_until(30 * kMs);
  EXPECT_EQ(one.starts, (std::vector<std::pair<std::uint64_t, Time>>{{1, 5 * kMs}, {2, 5 * kMs}}));
  EXPECT_EQ(two.ends, (std::vector<std::pair<std::uint64_t, Time>>{{1, 8 * kMs}, {2, 20 * kMs}}));
  // Not held: a change is made at once.
  c.post(2, [&] { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

TEST(ChannelTest, OpenCarrierEndsWhenFinishedAndCutPacketsAreMarked) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  const probes::Air air(c);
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
  EXPECT_EQ(air.of(1).size(), 2u);
}

// ------------------------------------------------------------ reception limits

// A LoRa transmission from the injector at 470 MHz, heard at `level` dBm
// with the SNR the noise floor gives it.
sim::Transmission lora_at(std::uint8_t sf, std::uint8_t bw, double level, Time start = 0) {
  sim::Transmission t;
  t.source = sim::Channel::kInjector;
  t.start = start;
  t.end = start + 100 * kMs;
  t.modem = sim::Modem::Lora;
  t.frequency_hz = 470000000;
  t.lora = lora_sf9();
  t.lora.sf = sf;
  t.lora.bandwidth = bw;
  t.rssi_dbm = level;
  t.snr_db = level - sim::Channel::noise_floor_dbm(sim::lora_bandwidth_hz(bw));
  return t;
}

struct SensitivityCase {
  std::uint8_t sf;
  std::uint8_t bw;
  double dbm;  // the receiver's sensitivity
};

// The chip's figures at 125 kHz, about 3 and 6 dB higher at 250 and 500 kHz.
const SensitivityCase kSensitivity[] = {
    {6, sim::kLoraBw125k, -118.0},  {7, sim::kLoraBw125k, -123.0},  {8, sim::kLoraBw125k, -126.0},
    {9, sim::kLoraBw125k, -129.0},  {10, sim::kLoraBw125k, -132.0}, {11, sim::kLoraBw125k, -134.5},
    {12, sim::kLoraBw125k, -137.0}, {7, sim::kLoraBw250k, -119.99}, {12, sim::kLoraBw250k, -133.99},
    {7, sim::kLoraBw500k, -116.98}, {9, sim::kLoraBw500k, -122.98}, {12, sim::kLoraBw500k, -130.98},
};

TEST(ChannelReachTest, ReceptionStopsAtTheSensitivityOfEachSetting) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  for (const SensitivityCase& k : kSensitivity) {
    SCOPED_TRACE(testing::Message() << "SF" << int{k.sf} << " bw code " << int{k.bw});
    EXPECT_NEAR(sim::lora_sensitivity_dbm(k.sf, k.bw), k.dbm, 0.01);
    EXPECT_TRUE(c.lora_reach(lora_at(k.sf, k.bw, k.dbm + 0.02), 1, k.sf, k.bw).received());
    const sim::Verdict below = c.lora_reach(lora_at(k.sf, k.bw, k.dbm - 0.5), 1, k.sf, k.bw);
    EXPECT_EQ(below.outcome, sim::Verdict::Outcome::BelowSensitivity);
    EXPECT_NEAR(below.level_dbm, k.dbm - 0.5, 1e-9);
    EXPECT_NEAR(below.limit_dbm, k.dbm, 0.01);
  }
}

TEST(ChannelReachTest, AStatedSnrBelowTheDemodulatorsLimitIsNotReceived) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  // Strong but noisy: -12.5 dB is SF9's limit, SF12 goes down to -20 dB.
  sim::Transmission t = lora_at(9, sim::kLoraBw125k, -100.0);
  t.snr_db = -13.0;
  const sim::Verdict v = c.lora_reach(t, 1, 9, sim::kLoraBw125k);
  EXPECT_EQ(v.outcome, sim::Verdict::Outcome::BelowSnrLimit);
  EXPECT_DOUBLE_EQ(v.level_dbm, -13.0);
  EXPECT_DOUBLE_EQ(v.limit_dbm, -12.5);
  t.snr_db = -12.0;
  EXPECT_TRUE(c.lora_reach(t, 1, 9, sim::kLoraBw125k).received());
  t.lora.sf = 12;
  t.snr_db = -19.5;
  EXPECT_TRUE(c.lora_reach(t, 1, 12, sim::kLoraBw125k).received());
}

// ------------------------------------------------------------ interference

// Signal-to-interference thresholds measured on commercial chips (Croce et
// al., IEEE Communications Letters, 2018): rows the wanted SF7..SF12,
// columns the interferer's.
constexpr double kSirThreshold[6][6] = {
    {1, -8, -9, -9, -9, -9},      {-11, 1, -11, -12, -13, -13}, {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18}, {-22, -22, -21, -20, 1, -20}, {-25, -25, -25, -24, -23, 1},
};

TEST(ChannelInterferenceTest, EachSpreadingFactorPairHoldsAtItsThresholdPlusTwoDb) {
  for (std::uint8_t wanted = 7; wanted <= 12; ++wanted) {
    for (std::uint8_t other = 7; other <= 12; ++other) {
      const double threshold = kSirThreshold[wanted - 7][other - 7];
      for (const double side : {+2.0, -2.0}) {
        SCOPED_TRACE(testing::Message() << "SF" << int{wanted} << " under SF" << int{other}
                                        << ", SIR threshold " << side);
        sim::Scheduler s;
        sim::Channel c(s, 1);
        // The wanted packet first, the interferer 10 ms into it.
        const auto w = c.begin(lora_at(wanted, sim::kLoraBw125k, -90.0));
        const auto i =
            c.begin(lora_at(other, sim::kLoraBw125k, -90.0 - threshold - side, 10 * kMs));
        const sim::Verdict v = c.interference(*w, 1, w->start, w->end);
        if (side > 0) {
          EXPECT_TRUE(v.received());
        } else {
          ASSERT_EQ(v.outcome, sim::Verdict::Outcome::Interference);
          EXPECT_EQ(v.interferer, i->id);
          EXPECT_EQ(v.interferer_sf, other);
          EXPECT_NEAR(v.sir_db, threshold - 2.0, 1e-9);
          EXPECT_DOUBLE_EQ(v.threshold_db, threshold);
        }
      }
    }
  }
}

struct CaptureCase {
  const char* name;
  std::uint8_t interferer_sf;
  bool carrier;
  Time interferer_start;  // the wanted packet starts at 20 ms
  double sir_db;
  bool received;
  double threshold_db;  // the rule's threshold when the packet is lost
};

// The same SF: 1 dB when the wanted packet began first (the receiver is
// synchronised to it), 6 dB when the interferer was already on the air; a
// carrier always needs 6 dB.
const CaptureCase kCapture[] = {
    {"same SF, wanted first, 3 dB", 9, false, 30 * kMs, 3.0, true, 0},
    {"same SF, wanted first, 0 dB", 9, false, 30 * kMs, 0.0, false, 1.0},
    {"same SF, same instant, 2 dB", 9, false, 20 * kMs, 2.0, true, 0},
    {"same SF, interferer first, 3 dB", 9, false, 0, 3.0, false, 6.0},
    {"same SF, interferer first, 7 dB", 9, false, 0, 7.0, true, 0},
    {"carrier, 3 dB", 0, true, 30 * kMs, 3.0, false, 6.0},
    {"carrier, 7 dB", 0, true, 30 * kMs, 7.0, true, 0},
};

TEST(ChannelInterferenceTest, SameSpreadingFactorAndCarriersFollowTheCaptureRules) {
  for (const CaptureCase& k : kCapture) {
    SCOPED_TRACE(k.name);
    sim::Scheduler s;
    sim::Channel c(s, 1);
    const auto w = c.begin(lora_at(9, sim::kLoraBw125k, -80.0, 20 * kMs));
    sim::Transmission other = lora_at(k.carrier ? 9 : k.interferer_sf, sim::kLoraBw125k,
                                      -80.0 - k.sir_db, k.interferer_start);
    other.carrier = k.carrier;
    c.begin(other);
    const sim::Verdict v = c.interference(*w, 1, w->start, w->end);
    EXPECT_EQ(v.received(), k.received);
    if (!k.received) {
      EXPECT_DOUBLE_EQ(v.threshold_db, k.threshold_db);
      EXPECT_NEAR(v.sir_db, k.sir_db, 1e-9);
    }
  }
}

TEST(ChannelInterferenceTest, SimultaneousInterferersAddUpButSuccessiveOnesDoNot) {
  // SF9 under SF12 needs -15 dB: each interferer alone, 13 dB above the
  // wanted packet, leaves -13 dB; two at once leave -16 dB.
  struct Case {
    const char* name;
    Time second_start;
    std::uint8_t second_sf;
    bool received;
  };
  const Case cases[] = {
      {"one after the other", 60 * kMs, 12, true},
      {"together", 20 * kMs, 12, false},
      // SF11 (-14 dB) and SF12 (-15 dB) together: the weighted sum loses it.
      {"together, two SFs", 20 * kMs, 11, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::Scheduler s;
    sim::Channel c(s, 1);
    const auto w = c.begin(lora_at(9, sim::kLoraBw125k, -90.0));
    sim::Transmission first = lora_at(12, sim::kLoraBw125k, -77.0, 10 * kMs);
    first.end = 50 * kMs;
    c.begin(first);
    sim::Transmission second = lora_at(k.second_sf, sim::kLoraBw125k, -77.0, k.second_start);
    second.end = k.second_start + 30 * kMs;
    c.begin(second);
    const sim::Verdict v = c.interference(*w, 1, w->start, w->end);
    EXPECT_EQ(v.received(), k.received);
    if (!k.received && k.second_sf == 12) {
      EXPECT_NEAR(v.sir_db, -13.0 - 3.01, 0.01);
    }
  }
}

TEST(ChannelInterferenceTest, OtherBandsAndOtherTimesDoNotInterfere) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  const auto w = c.begin(lora_at(9, sim::kLoraBw125k, -90.0, 200 * kMs));
  sim::Transmission next_channel = lora_at(9, sim::kLoraBw125k, -60.0, 210 * kMs);
  next_channel.frequency_hz = 470200000;  // 200 kHz away
  c.begin(next_channel);
  c.begin(lora_at(9, sim::kLoraBw125k, -60.0, 0));  // over at 100 ms
  EXPECT_TRUE(c.interference(*w, 1, w->start, w->end).received());
  // Transmissions of the receiving node itself do not count either.
  sim::Transmission own = lora_at(9, sim::kLoraBw125k, -60.0, 220 * kMs);
  own.source = 1;
  c.begin(own);
  EXPECT_TRUE(c.interference(*w, 1, w->start, w->end).received());
  EXPECT_FALSE(c.interference(*w, 2, w->start, w->end).received());
}

// The queries scan only what may still affect a receiver: a long packet's
// check still sees an old packet that overlapped its start, while packets
// that ended long before anything still wanted are dropped from the scans
// (the log keeps them), also under an open carrier.
TEST(ChannelTest, EndedTransmissionsLeaveTheScansOnlyWhenNoReceiverCanBeAffected) {
  sim::Scheduler s;
  sim::Channel c(s, 1);
  const probes::Air air(c);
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
  const auto slow = c.find(packet(100 * kMs, 12, 3));
  const auto over = c.find(packet(110 * kMs, 12, 9));
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(over, nullptr);
  ASSERT_GT(slow->end, 4 * sim::kSec);
  // Many short packets of another SF, one every 50 ms, while the slow one lasts.
  Time at = 200 * kMs;
  for (; at < 4 * sim::kSec; at += 50 * kMs) {
    packet(at, 7, 9);
    s.run_until(at);
  }
  s.run_until(slow->end);
  EXPECT_EQ(c.find(slow->id), slow) << "still wanted at its end";
  EXPECT_EQ(c.find(over->id), over) << "it overlaps the wanted one";
  EXPECT_TRUE(c.interfered(*slow, 1, slow->start, slow->end));
  EXPECT_NE(over->end, sim::kNever);

  // An open carrier from now on keeps nothing alive; short packets follow.
  sim::Transmission cw;
  cw.source = 2;
  cw.carrier = true;
  cw.frequency_hz = 470000000;
  c.begin(cw);
  const std::size_t heard = air.all().size();
  for (int i = 0; i < 200; ++i) {
    at += 50 * kMs;
    packet(at, 7, 9);
    s.run_until(at);
  }
  EXPECT_EQ(air.all().size(), heard + 1 + 200);  // the carrier and the packets
  // Two seconds of packets every 50 ms (Channel::kRetention), those on the
  // air and the carrier; the slow packet and its interferer are gone.
  EXPECT_LE(c.live_count(), 45u);
  EXPECT_GE(c.live_count(), 40u);
  EXPECT_EQ(c.find(slow->id), nullptr);
  EXPECT_EQ(c.find(over->id), nullptr);
  // And what is on the air is found among them.
  EXPECT_EQ(c.on_air(s.now()).size(), 2u);
  // A late finish of a transmission long gone changes nothing.
  const Time over_end = over->end;
  c.finish(over->id, s.now());
  EXPECT_EQ(over->end, over_end);
  EXPECT_FALSE(over->truncated);
}

}  // namespace
}  // namespace chiptest
