// What the chip model decides for each transmission it hears: received
// (with the RSSI and SNR its registers report) or the reason it was not,
// exactly once per transmission; and its radio states.
#include "reception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

using sim::Reason;
using sim::Reception;
using sim::Sx1276;

constexpr Time kSymbolSf9 = 4096 * kUs;
constexpr Time kSf9Packet = 123904 * kUs;  // 5 bytes, CR 4/5, CRC, preamble 8

class ReceptionTest : public testing::Test {
 protected:
  void SetUp() override {
    r.chip.on_reception([this](const Reception& rec) { heard.push_back(rec); });
    b.run_to(Sx1276::kPowerOnTime);
    r.enter_lora();
    b.advance(1 * kMs);
    r.set_frequency(470000000);
    r.lora_modem(9, 7, 1, false, true);
  }
  void listen(std::uint8_t mode = 0x85) {
    r.write(reg::kOpMode, mode);
    b.advance(Sx1276::kSynthesizerTime);
  }
  // The one decision for transmission `id`.
  Reception outcome(std::uint64_t id) {
    Reception found;
    int n = 0;
    for (const auto& rec : heard) {
      if (rec.transmission == id) {
        found = rec;
        ++n;
      }
    }
    EXPECT_EQ(n, 1) << "decisions for transmission " << id;
    return found;
  }
  std::uint64_t packet(Time start, sim::LoraParams p = lora_sf9(), double rssi = -60.0,
                       double snr = 9.0, std::uint32_t freq = 470000000, bool corrupted = false) {
    return b.inject_lora(start, p, {1, 2, 3, 4, 5}, rssi, snr, corrupted, freq);
  }
  Bench b;
  Radio& r = b.add_radio();
  std::vector<Reception> heard;
};

TEST_F(ReceptionTest, ReceivedWithTheLevelsTheRegistersReport) {
  listen();
  const auto id = packet(b.now() + 1 * kMs, lora_sf9(), -60.0, 9.0);
  b.advance(200 * kMs);
  const Reception rec = outcome(id);
  EXPECT_EQ(rec.reason, Reason::Received);
  EXPECT_EQ(rec.signalled, sim::Signalled::RxDone);
  EXPECT_EQ(rec.node, r.chip.node());
  // The datasheet's reading of the packet registers: SNR in quarter dB,
  // strength -164 + 16/15 PacketRssi in the low band when SNR >= 0.
  EXPECT_DOUBLE_EQ(rec.snr_db, static_cast<std::int8_t>(r.read(reg::kPktSnrValue)) / 4.0);
  EXPECT_DOUBLE_EQ(rec.rssi_dbm, -164.0 + r.read(reg::kPktRssiValue) * 16.0 / 15.0);
  EXPECT_NEAR(rec.rssi_dbm, -60.0, 1.1);
  EXPECT_EQ(rec.snr_db, 9.0);
}

// Packets the listening receiver is not set for, each with its reason.
TEST_F(ReceptionTest, MismatchedSettingsAreNamed) {
  struct Case {
    const char* name;
    std::function<void(sim::LoraParams&)> change;
    std::uint32_t freq;
    Reason reason;
  };
  const Case cases[] = {
      {"spreading factor", [](sim::LoraParams& p) { p.sf = 10; }, 470000000, Reason::OtherSf},
      {"bandwidth", [](sim::LoraParams& p) { p.bandwidth = sim::kLoraBw250k; }, 470000000,
       Reason::OtherBandwidth},
      {"sync word", [](sim::LoraParams& p) { p.sync_word = 0x34; }, 470000000,
       Reason::OtherSyncWord},
      {"IQ", [](sim::LoraParams& p) { p.iq_inverted = true; }, 470000000, Reason::OtherIq},
      {"header mode", [](sim::LoraParams& p) { p.implicit_header = true; }, 470000000,
       Reason::OtherHeaderMode},
      {"frequency", [](sim::LoraParams&) {}, 470100000, Reason::OtherFrequency},
  };
  listen();
  for (const auto& c : cases) {
    sim::LoraParams p = lora_sf9();
    c.change(p);
    const auto id = packet(b.now() + 1 * kMs, p, -60.0, 9.0, c.freq);
    b.advance(300 * kMs);
    EXPECT_EQ(outcome(id).reason, c.reason) << c.name;
  }
  // An FSK packet into the LoRa receiver.
  sim::Transmission fsk;
  fsk.start = b.now() + 1 * kMs;
  fsk.modem = sim::Modem::Fsk;
  fsk.frequency_hz = 470000000;
  fsk.payload = {1, 2};
  fsk.rssi_dbm = -60.0;
  fsk.snr_db = 20.0;
  const auto id = b.channel.inject(fsk);
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(id).reason, Reason::OtherModem);
}

TEST_F(ReceptionTest, TooWeakPacketsGiveLevelAndLimit) {
  listen();
  // SF9 receives down to -129 dBm: at -130 dBm the level and that limit.
  const auto weak = packet(b.now() + 1 * kMs, lora_sf9(), -130.0, 5.0);
  b.advance(300 * kMs);
  const Reception below = outcome(weak);
  EXPECT_EQ(below.reason, Reason::BelowSensitivity);
  EXPECT_DOUBLE_EQ(below.level_dbm, -130.0);
  EXPECT_NEAR(below.limit_dbm, -129.0, 0.01);
  // SF9 demodulates down to -12.5 dB SNR: strong but at -13 dB, the SNR
  // and that limit.
  const auto noisy = packet(b.now() + 1 * kMs, lora_sf9(), -100.0, -13.0);
  b.advance(300 * kMs);
  const Reception rec = outcome(noisy);
  EXPECT_EQ(rec.reason, Reason::BelowSnrLimit);
  EXPECT_DOUBLE_EQ(rec.level_dbm, -13.0);
  EXPECT_DOUBLE_EQ(rec.limit_dbm, -12.5);
}

// The receiver not listening when the packet came, by the mode it was in.
TEST_F(ReceptionTest, ModesThatDoNotListenAreNamed) {
  struct Case {
    std::uint8_t op_mode;
    Reason reason;
  };
  const Case cases[] = {{0x80, Reason::Asleep},
                        {0x81, Reason::Standby},
                        {0x84, Reason::Synthesizer},
                        {0x87, Reason::ChannelActivity}};
  for (const auto& c : cases) {
    r.write(reg::kOpMode, 0x81);
    b.advance(1 * kMs);
    r.write(reg::kOpMode, c.op_mode);
    const auto id = packet(b.now() + 1 * kUs);
    b.advance(300 * kMs);
    EXPECT_EQ(outcome(id).reason, c.reason) << int{c.op_mode};
  }
}

TEST_F(ReceptionTest, ReceptionBegunLateMissesThePreamble) {
  // Reception that begins during the packet with fewer than four preamble
  // symbols left misses it; with enough left, it locks.
  r.write(reg::kOpMode, 0x81);
  const Time start = b.now() + 1 * kMs;
  const auto late = packet(start);
  b.run_to(start + 5 * kSymbolSf9);
  listen();
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(late).reason, Reason::PreambleMissed);

  r.write(reg::kOpMode, 0x81);
  const Time start2 = b.now() + 1 * kMs;
  const auto early = packet(start2);
  b.run_to(start2 + 2 * kSymbolSf9);
  listen();
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(early).reason, Reason::Received);
}

TEST_F(ReceptionTest, OverlappingPacketsCollideOrAreCaptured) {
  listen();
  // Two packets of about the same level, the second within the first's
  // header: the one received is lost in the collision (interferer, margin
  // and the 1 dB a receiver locked on the first needs), its header spoilt,
  // so the chip signals nothing; the other found the receiver held by the
  // first.
  const Time t0 = b.now() + 1 * kMs;
  const auto first = packet(t0, lora_sf9(), -80.0, 10.0);
  const auto second = packet(t0 + 50 * kMs, lora_sf9(), -80.5, 10.0);
  b.advance(400 * kMs);
  const Reception lost = outcome(first);
  EXPECT_EQ(lost.reason, Reason::Collision);
  EXPECT_EQ(lost.signalled, sim::Signalled::Nothing);
  EXPECT_EQ(lost.other, second);
  EXPECT_NEAR(lost.margin_db, 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(lost.threshold_db, 1.0);
  const Reception held = outcome(second);
  EXPECT_EQ(held.reason, Reason::Captured);
  EXPECT_EQ(held.other, first);
  EXPECT_NEAR(held.margin_db, -0.5, 1e-9);

  // Much stronger than the interferer: received all the same.
  const Time t1 = b.now() + 1 * kMs;
  const auto strong = packet(t1, lora_sf9(), -60.0, 10.0);
  const auto weak = packet(t1 + 50 * kMs, lora_sf9(), -80.0, 10.0);
  b.advance(400 * kMs);
  EXPECT_EQ(outcome(strong).reason, Reason::Received);
  EXPECT_EQ(outcome(weak).reason, Reason::Captured);
}

// A packet of another spreading factor far stronger than the wanted one:
// below the measured SIR threshold between the two SFs it is lost to that
// interference, named with the interferer's SF, the SIR and the threshold
// (SF9 under SF7: -15 dB); 5 dB less strong and the packet survives.
TEST_F(ReceptionTest, AnotherSpreadingFactorFarStrongerInterferes) {
  listen();
  sim::LoraParams sf7 = lora_sf9();
  sf7.sf = 7;
  const Time t0 = b.now() + 1 * kMs;
  const auto wanted = packet(t0, lora_sf9(), -80.0, 10.0);
  const auto loud = packet(t0 + 20 * kMs, sf7, -60.0, 10.0);
  b.advance(400 * kMs);
  const Reception lost = outcome(wanted);
  EXPECT_EQ(lost.reason, Reason::SfInterference);
  EXPECT_EQ(lost.other, loud);
  EXPECT_EQ(lost.other_sf, 7);
  EXPECT_NEAR(lost.margin_db, -20.0, 1e-9);
  EXPECT_DOUBLE_EQ(lost.threshold_db, -15.0);
  // The receiver, locked on the wanted packet, was held by it.
  EXPECT_EQ(outcome(loud).reason, Reason::Captured);
  EXPECT_EQ(outcome(loud).other, wanted);

  const Time t1 = b.now() + 1 * kMs;
  const auto kept = packet(t1, lora_sf9(), -80.0, 10.0);
  packet(t1 + 20 * kMs, sf7, -70.0, 10.0);
  b.advance(400 * kMs);
  EXPECT_EQ(outcome(kept).reason, Reason::Received);
}

TEST_F(ReceptionTest, DamagedPacketsAreNamedByTheirCause) {
  r.write(reg::kMaxPayloadLength, 4);
  listen();
  const auto corrupted = packet(b.now() + 1 * kMs, lora_sf9(), -60.0, 9.0, 470000000, true);
  b.advance(300 * kMs);
  // Five bytes where the receiver takes four: a header error.
  EXPECT_EQ(outcome(corrupted).reason, Reason::HeaderError);
  r.write(reg::kMaxPayloadLength, 0xFF);
  const auto crc = packet(b.now() + 1 * kMs, lora_sf9(), -60.0, 9.0, 470000000, true);
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(crc).reason, Reason::CrcError);
  EXPECT_EQ(outcome(crc).signalled, sim::Signalled::CrcError);
  // Without a CRC the chip delivers the damage.
  sim::LoraParams no_crc = lora_sf9();
  no_crc.crc_on = false;
  const auto blind = packet(b.now() + 1 * kMs, no_crc, -60.0, 9.0, 470000000, true);
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(blind).reason, Reason::Received);
  EXPECT_TRUE(outcome(blind).damaged);
  // The emitter stops half-way.
  const Time start = b.now() + 1 * kMs;
  const auto cut = packet(start);
  b.run_to(start + 60 * kMs);
  b.channel.finish(cut, b.now());
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(cut).reason, Reason::Truncated);
}

TEST_F(ReceptionTest, LeavingReceptionLosesThePacketForTheNewMode) {
  listen();
  const Time start = b.now() + 1 * kMs;
  const auto id = packet(start);
  b.run_to(start + 60 * kMs);
  r.write(reg::kOpMode, 0x80);  // sleep while the packet goes on
  EXPECT_TRUE(heard.empty());   // decided at the packet's end
  b.run_to(start + kSf9Packet + 1);
  EXPECT_EQ(outcome(id).reason, Reason::Asleep);
}

TEST_F(ReceptionTest, SingleReceptionThatTimedOutIsNamed) {
  r.write(reg::kSymbTimeoutLsb, 8);
  listen(0x86);
  b.advance(8 * kSymbolSf9 + 1 * kMs);
  ASSERT_EQ(r.read(reg::kIrqFlags) & kRxTimeout, kRxTimeout);
  const auto id = packet(b.now() + 1 * kMs);
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(id).reason, Reason::RxTimeout);
  // Standby written by the host is plain standby again.
  r.write(reg::kOpMode, 0x81);
  r.write(reg::kOpMode, 0x85);
  r.write(reg::kOpMode, 0x81);
  const auto next = packet(b.now() + 1 * kMs);
  b.advance(300 * kMs);
  EXPECT_EQ(outcome(next).reason, Reason::Standby);
}

TEST(ReceptionChipsTest, OwnPacketsCarriersAndResetAreDecided) {
  Bench b;
  Radio& tx = b.add_radio(1);
  Radio& rx = b.add_radio(2);
  std::vector<Reception> tx_heard, rx_heard;
  tx.chip.on_reception([&](const Reception& rec) { tx_heard.push_back(rec); });
  rx.chip.on_reception([&](const Reception& rec) { rx_heard.push_back(rec); });
  b.run_to(Sx1276::kPowerOnTime);
  tx.enter_lora();
  b.advance(1 * kMs);
  tx.set_frequency(470000000);
  tx.lora_modem(9, 7, 1, false, true);
  rx.chip.set_reset_line(false);  // the receiver held in reset
  tx.lora_send({1, 2, 3});
  b.advance(300 * kMs);
  ASSERT_EQ(tx_heard.size(), 1u);
  EXPECT_EQ(tx_heard[0].reason, Reason::Transmitting);
  ASSERT_EQ(rx_heard.size(), 1u);
  EXPECT_EQ(rx_heard[0].reason, Reason::Off);
  EXPECT_EQ(rx_heard[0].transmission, tx_heard[0].transmission);

  // A carrier carries no packet: decided at once, although it goes on.
  rx.chip.set_reset_line(true);
  b.advance(Sx1276::kResetRecoveryTime);
  sim::Transmission carrier;
  carrier.start = b.now() + 1 * kMs;
  carrier.carrier = true;
  carrier.modem = sim::Modem::Fsk;
  carrier.frequency_hz = 470000000;
  carrier.end = sim::kNever;
  b.channel.inject(carrier);
  b.advance(10 * kMs);
  ASSERT_EQ(rx_heard.size(), 2u);
  EXPECT_EQ(rx_heard[1].reason, Reason::NotAPacket);
}

TEST_F(ReceptionTest, RadioStatesFollowTheModes) {
  std::vector<std::pair<Time, sim::RadioState>> states;
  r.chip.on_radio_state([&](Time at, sim::RadioState s) { states.emplace_back(at, s); });
  ASSERT_EQ(states.size(), 1u);  // the present state first
  EXPECT_EQ(states[0].second, sim::RadioState::Standby);
  const Time rx_at = b.now();
  r.write(reg::kOpMode, 0x85);
  b.advance(1 * kMs);
  r.write(reg::kOpMode, 0x80);
  const std::vector<std::pair<Time, sim::RadioState>> expected{
      {rx_at, sim::RadioState::Standby},
      {rx_at, sim::RadioState::Synthesizer},
      {rx_at + Sx1276::kSynthesizerTime, sim::RadioState::Receive},
      {b.now(), sim::RadioState::Sleep}};
  EXPECT_EQ(states, expected);
}

TEST(ReasonNamesTest, EveryReasonHasAUniqueNameAndAText) {
  for (std::size_t i = 0; i < sim::kReasonCount; ++i) {
    const auto reason = static_cast<Reason>(i);
    EXPECT_FALSE(sim::reason_text(reason).empty());
    Reason back = Reason::Undecided;
    ASSERT_TRUE(sim::reason_from_name(sim::reason_name(reason), back));
    EXPECT_EQ(back, reason) << sim::reason_name(reason);
  }
  Reason none;
  EXPECT_FALSE(sim::reason_from_name("no such reason", none));
}

}  // namespace
}  // namespace chiptest
