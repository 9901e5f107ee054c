// The LoRa modem of the chip model: transmission time on air from the
// chip's own registers, continuous and single reception with the packet
// registers, CRC errors, symbol timeout, interrupt flags, mask and DIO
// levels, CAD, frequency hopping, RSSI and collisions on the channel.
#include <gtest/gtest.h>

#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

using sim::Sx1276;

constexpr Time kSynth = Sx1276::kSynthesizerTime;
constexpr Time kRamp40us = 40 * kUs;  // RegPaRamp reset value 0x09
constexpr Time kSymbolSf9 = 4096 * kUs;

class LoraTest : public testing::Test {
 protected:
  void SetUp() override {
    b.run_to(Sx1276::kPowerOnTime);
    r.enter_lora();
    b.advance(1 * kMs);
    r.set_frequency(470000000);
    r.lora_modem(9, 7, 1, false, true);
  }
  // Continuous (0x85) or single (0x86) reception, ready when this returns.
  void listen(std::uint8_t mode = 0x85) {
    r.write(reg::kFifoRxBaseAddr, 0x00);
    r.write(reg::kOpMode, mode);
    b.advance(kSynth);
  }
  Bench b;
  Radio& r = b.add_radio();
};

struct AirTimeCase {
  std::uint8_t sf, bw_code, cr;
  bool implicit, crc, ldro;
  std::uint16_t preamble;
  std::size_t length;
  Time expected;  // worked out by hand from the datasheet formula
};

TEST_F(LoraTest, TransmissionLastsTheTimeOnAirOfItsRegisters) {
  const AirTimeCase cases[] = {
      // Tsym 4.096 ms: 12.25 preamble + 8 + 2 x 5 payload symbols.
      {9, 7, 1, false, true, false, 8, 5, 123904 * kUs},
      // Tsym 1.024 ms: ceil(96 / 28) = 4 groups -> 40.25 symbols.
      {7, 7, 1, false, true, false, 8, 10, 41216 * kUs},
      // Tsym 32.768 ms, low data rate: ceil(76 / 40) = 2 groups -> 30.25 symbols.
      {12, 7, 1, false, true, true, 8, 10, 991232 * kUs},
      // Tsym 0.256 ms, implicit, no CRC, empty: numerator negative -> 18.25 symbols.
      {7, 9, 4, true, false, false, 6, 0, 4672 * kUs},
      // Tsym 4.096 ms at 250 kHz, 4/6: ceil(404 / 40) = 11 groups of 6 -> 90.25 symbols.
      {10, 8, 2, false, true, false, 12, 50, 369664 * kUs},
  };
  for (const auto& c : cases) {
    r.lora_modem(c.sf, c.bw_code, c.cr, c.implicit, c.crc, c.preamble, c.ldro);
    r.write(reg::kIrqFlags, 0xFF);
    r.write(reg::kDioMapping1, 0x40);  // DIO0 = TxDone
    r.lora_send(std::vector<std::uint8_t>(c.length, 0x5A));
    const Time start = b.now() + kSynth + kRamp40us;
    b.run_to(start + c.expected - 1);
    EXPECT_EQ(r.read(reg::kIrqFlags), 0) << "SF" << +c.sf;
    EXPECT_EQ(r.opmode_mode(), 3);
    b.run_to(start + c.expected);
    EXPECT_EQ(r.read(reg::kIrqFlags), kTxDone) << "SF" << +c.sf;
    EXPECT_TRUE(r.chip.dio(0));
    EXPECT_EQ(r.opmode_mode(), 1);  // back to standby by itself
    const auto sent = b.air.of(r.chip.node()).back();
    EXPECT_EQ(sent.start, start);
    EXPECT_EQ(sent.duration(), c.expected) << "SF" << +c.sf;
    EXPECT_EQ(sent.lora.sf, c.sf);
    EXPECT_EQ(sent.lora.bandwidth, c.bw_code);
    EXPECT_EQ(sent.payload.size(), c.length);
  }
}

// The soonest the chip can put something on the air, asked in standby
// before the host writes: no sequence of writes starts a transmission
// earlier (the shortest PA ramp from an RF mode is the fastest way), and
// once a start is set in motion, that start is the answer for a host that
// writes no more.
TEST_F(LoraTest, NoWritesStartATransmissionBeforeTheNextAirChange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;  // register, value
    Time delay;                                                 // to the start
  };
  const Case cases[] = {
      {"TxFromStandby", {{reg::kOpMode, 0x83}}, kSynth + kRamp40us},
      {"TxFromReceive", {{reg::kOpMode, 0x85}, {reg::kOpMode, 0x83}}, kRamp40us},
      {"ShortestRampFromFsTx",
       {{reg::kPaRamp, 0x0F}, {reg::kOpMode, 0x82}, {reg::kOpMode, 0x83}},
       Sx1276::kShortestPaRamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.write(reg::kOpMode, 0x81);
    r.write(reg::kPaRamp, 0x09);
    r.write(reg::kLrPayloadLength, 1);
    b.advance(1 * kMs);
    const Time now = b.now();
    const Time bound = r.chip.next_air_change(now);
    EXPECT_EQ(bound, now + Sx1276::kShortestPaRamp);
    EXPECT_EQ(r.chip.next_air_change(sim::kNever), sim::kNever);  // nothing in motion
    EXPECT_EQ(r.chip.next_air_change(now + kMs), now + kMs + Sx1276::kShortestPaRamp);
    for (const auto& [address, value] : c.writes) r.write(address, value);
    const Time start = now + c.delay;
    EXPECT_EQ(r.chip.next_air_change(sim::kNever), start);
    EXPECT_EQ(r.chip.next_air_change(start + kMs), start);
    const std::size_t sent = b.air.of(r.chip.node()).size();
    b.run_to(start);
    ASSERT_EQ(b.air.of(r.chip.node()).size(), sent + 1);
    EXPECT_EQ(b.air.of(r.chip.node()).back().start, start);
    EXPECT_GE(start, bound);
    // On the air: its end is the air's own event.
    EXPECT_EQ(r.chip.next_air_change(sim::kNever), sim::kNever);
    b.advance(200 * kMs);
  }
}

TEST_F(LoraTest, PacketLeavesFromTheTxBaseWithFrequencyAndPower) {
  struct PowerCase {
    std::uint8_t pa_config, pa_dac, ocp;
    double dbm;
  };
  const PowerCase cases[] = {
      {0xFF, 0x87, 0x31, 20.0},  // PA_BOOST, +20 dBm DAC, over-current limit 140 mA
      {0xFF, 0x84, 0x2B, 17.0},
      {0x80, 0x84, 0x2B, 2.0},
      // RFO: Pmax = 10.8 + 0.6 MaxPower, Pout = Pmax - (15 - OutputPower).
      {0x4F, 0x84, 0x2B, 13.2},
      {0x7A, 0x84, 0x2B, 10.0},
  };
  for (const auto& c : cases) {
    r.write(reg::kPaConfig, c.pa_config);
    r.write(reg::kPaDac, c.pa_dac);
    r.write(reg::kOcp, c.ocp);
    r.write(reg::kFifoTxBaseAddr, 0x80);
    r.write(reg::kFifoAddrPtr, 0x00);
    r.write_burst(reg::kFifo, {0xDE, 0xAD});  // not sent
    r.write(reg::kFifoAddrPtr, 0x80);
    r.write_burst(reg::kFifo, {'h', 'i', '!'});
    r.write(reg::kLrPayloadLength, 3);
    r.write(reg::kOpMode, 0x8B);
    b.advance(200 * kMs);
    const auto sent = b.air.of(r.chip.node()).back();
    EXPECT_EQ(sent.payload, (std::vector<std::uint8_t>{'h', 'i', '!'}));
    EXPECT_EQ(sent.frequency_hz, 470000000u);
    EXPECT_NEAR(sent.power_dbm, c.dbm, 1e-9) << std::hex << +c.pa_config;
  }
}

// The over-current limit, RegOcp: OcpOn (bit 5) and OcpTrim (bits 4..0) give
// Imax = 45 + 5 * OcpTrim mA up to 120 mA, -30 + 10 * OcpTrim mA up to
// 240 mA, 240 mA above. In transmission the chip draws about 87 mA at +17 dBm
// and 120 mA at +20 dBm on PA_BOOST; a limit below the draw cuts the output.
TEST_F(LoraTest, OverCurrentLimitBelowTheDrawCutsTheOutputPower) {
  const auto emitted = [&](std::uint8_t pa_dac, std::uint8_t ocp) {
    r.write(reg::kPaConfig, 0xFF);  // PA_BOOST, highest output power field
    r.write(reg::kPaDac, pa_dac);
    r.write(reg::kOcp, ocp);
    r.lora_send({'p'});
    b.advance(200 * kMs);
    return b.air.of(r.chip.node()).back().power_dbm;
  };
  constexpr std::uint8_t kOn = 0x20;
  constexpr std::uint8_t kHighPower = 0x87, kNormal = 0x84;
  EXPECT_EQ(r.read(reg::kOcp), 0x2B) << "reset: on, 100 mA";

  // +20 dBm, 120 mA.
  EXPECT_DOUBLE_EQ(emitted(kHighPower, kOn | 15), 20.0) << "120 mA";
  EXPECT_DOUBLE_EQ(emitted(kHighPower, kOn | 16), 20.0) << "130 mA";
  EXPECT_DOUBLE_EQ(emitted(kHighPower, kOn | 27), 20.0) << "240 mA";
  EXPECT_DOUBLE_EQ(emitted(kHighPower, kOn | 31), 20.0) << "240 mA";
  EXPECT_DOUBLE_EQ(emitted(kHighPower, 0x00), 20.0) << "protection off";
  for (const std::uint8_t trim : {14, 11}) {  // 115 and 100 mA (reset)
    const double dbm = emitted(kHighPower, kOn | trim);
    EXPECT_LT(dbm, 20.0) << "trim " << +trim;
    EXPECT_GT(dbm, 17.0) << "trim " << +trim << ": more than the 87 mA of +17 dBm";
  }
  EXPECT_LT(emitted(kHighPower, kOn | 8), 17.0) << "85 mA";
  EXPECT_LT(emitted(kHighPower, kOn | 0), 17.0) << "45 mA";
  // +17 dBm without the high-power DAC, 87 mA.
  EXPECT_DOUBLE_EQ(emitted(kNormal, kOn | 9), 17.0) << "90 mA";
  EXPECT_LT(emitted(kNormal, kOn | 8), 17.0) << "85 mA";

  // The trims in order are limits in order: a higher one never gives less power.
  double previous = emitted(kHighPower, kOn | 0);
  for (int trim = 1; trim <= 31; ++trim) {
    const double dbm = emitted(kHighPower, static_cast<std::uint8_t>(kOn | trim));
    EXPECT_GE(dbm, previous) << "trim " << trim;
    previous = dbm;
  }
}

TEST_F(LoraTest, ContinuousReceptionStoresPacketsOneAfterTheOther) {
  r.write(reg::kDioMapping1, 0x00);  // DIO0 = RxDone
  listen();
  const std::vector<std::uint8_t> first{'h', 'e', 'l', 'l', 'o'};
  const std::vector<std::uint8_t> second{'w', 'o', 'r', 'l', 'd', '!'};
  const Time t1 = b.now() + 1 * kMs;
  b.inject_lora(t1, lora_sf9(), first, -70.0, 8.0);
  b.run_to(t1 + 123904 * kUs - 1);
  EXPECT_EQ(r.read(reg::kIrqFlags) & kRxDone, 0);
  b.run_to(t1 + 123904 * kUs);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxDone | kValidHeader);
  EXPECT_TRUE(r.chip.dio(0));
  EXPECT_EQ(r.read(reg::kFifoRxCurrentAddr), 0);
  EXPECT_EQ(r.read(reg::kRxNbBytes), 5);
  EXPECT_EQ(r.lora_packet(), first);
  EXPECT_EQ(r.read(reg::kPktSnrValue), 32);  // 8 dB in quarter dB
  // SNR >= 0: -164 + 16/15 PacketRssi = -70 -> 88.
  EXPECT_EQ(r.read(reg::kPktRssiValue), 88);
  EXPECT_EQ(r.read(reg::kHopChannel) & 0x40, 0x40);  // the header announced a CRC
  r.write(reg::kIrqFlags, 0xFF);
  EXPECT_FALSE(r.chip.dio(0));

  b.inject_lora(b.now() + 10 * kMs, lora_sf9(), second, -90.0, -5.0);
  b.advance(300 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags) & kRxDone, kRxDone);
  EXPECT_EQ(r.read(reg::kFifoRxCurrentAddr), 5);  // right after the first packet
  EXPECT_EQ(r.read(reg::kFifoRxByteAddr), 10);
  EXPECT_EQ(r.lora_packet(), second);
  EXPECT_EQ(static_cast<std::int8_t>(r.read(reg::kPktSnrValue)), -20);
  // SNR < 0: -164 + PacketRssi + SNR = -90 -> 79.
  EXPECT_EQ(r.read(reg::kPktRssiValue), 79);
  EXPECT_EQ(r.opmode_mode(), 5);  // still receiving
}

struct PacketFiguresCase {
  std::uint32_t freq;
  double level_dbm;       // at the antenna
  double snr_db;          // real
  std::uint8_t pkt_snr;   // RegPktSnrValue: quarter dB, saturated at +10 dB
  std::uint8_t pkt_rssi;  // RegPktRssiValue
};

// What the datasheet's formulas give back from the registers, with the
// port's offset: -164 dB up to 525 MHz, -157 dB above.
double packet_strength_dbm(std::uint32_t freq, std::uint8_t pkt_snr, std::uint8_t pkt_rssi) {
  const double offset = freq > 525000000 ? -157.0 : -164.0;
  const double snr = static_cast<std::int8_t>(pkt_snr) * 0.25;
  return snr >= 0 ? offset + pkt_rssi * 16.0 / 15.0 : offset + pkt_rssi + snr;
}

TEST_F(LoraTest, PacketSnrSaturatesAndPacketRssiFollowsThePortsFormula) {
  const PacketFiguresCase cases[] = {
      {470000000, -60.0, 25.0, 40, 98},      // strong, low band: SNR reads +10 dB
      {868000000, -60.0, 25.0, 40, 91},      // strong, high band
      {868000000, -70.0, 10.0, 40, 82},      // at the ceiling
      {868000000, -80.0, 9.0, 36, 72},       // below it: the real SNR
      {868000000, -125.0, -8.25, 0xDF, 40},  // SNR < 0: -157 + PacketRssi + PacketSnr / 4
      {470000000, -125.0, -8.25, 0xDF, 47},  // the same on the low band, -164
      {525000000, -100.0, -2.0, 0xF8, 66},   // the band edge is low band
  };
  for (const PacketFiguresCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.freq << " Hz, " << c.level_dbm << " dBm, SNR " << c.snr_db);
    r.write(reg::kOpMode, 0x81);  // standby to retune
    r.set_frequency(c.freq);
    listen();
    r.write(reg::kIrqFlags, 0xFF);
    const Time t0 = b.now() + 1 * kMs;
    b.inject_lora(t0, lora_sf9(), {1, 2, 3, 4, 5}, c.level_dbm, c.snr_db, false, c.freq);
    b.run_to(t0 + 123904 * kUs);
    ASSERT_EQ(r.read(reg::kIrqFlags) & (kRxDone | kCrcError), kRxDone);
    EXPECT_EQ(r.read(reg::kPktSnrValue), c.pkt_snr);
    EXPECT_EQ(r.read(reg::kPktRssiValue), c.pkt_rssi);
    EXPECT_NEAR(packet_strength_dbm(c.freq, c.pkt_snr, c.pkt_rssi), c.level_dbm, 0.6);
  }
}

TEST_F(LoraTest, SingleReceptionTimesOutAfterItsSymbols) {
  r.write(reg::kSymbTimeoutLsb, 5);
  r.write(reg::kDioMapping1, 0x00);  // DIO1 = RxTimeout
  listen(0x86);
  const Time ready = b.now();
  b.run_to(ready + 5 * kSymbolSf9 - 1);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  EXPECT_EQ(r.opmode_mode(), 6);
  b.run_to(ready + 5 * kSymbolSf9);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxTimeout);
  EXPECT_TRUE(r.chip.dio(1));
  EXPECT_EQ(r.opmode_mode(), 1);
  // The two high bits of the timeout are in RegModemConfig2.
  r.write(reg::kModemConfig2, 0x94 | 0x01);
  r.write(reg::kSymbTimeoutLsb, 0x00);
  r.write(reg::kIrqFlags, 0xFF);
  listen(0x86);
  b.advance(256 * kSymbolSf9 - 1);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  b.advance(1);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxTimeout);
}

TEST_F(LoraTest, SingleReceptionEndsInStandbyAfterAPacket) {
  r.write(reg::kSymbTimeoutLsb, 5);
  listen(0x86);
  b.inject_lora(b.now() + 2 * kMs, lora_sf9(), {1, 2, 3}, -60.0, 9.0);
  b.advance(200 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags) & (kRxDone | kRxTimeout), kRxDone);
  EXPECT_EQ(r.opmode_mode(), 1);
  EXPECT_EQ(r.lora_packet(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(LoraTest, ReceiverJoiningDuringThePreambleLocksIfFourSymbolsAreLeft) {
  struct JoinCase {
    Time late;  // reception starts this long after the packet
    bool received;
  };
  // 8 preamble symbols: the receiver must be on by the end of the fourth.
  const JoinCase cases[] = {{2 * kSymbolSf9, true},
                            {4 * kSymbolSf9, true},
                            {4 * kSymbolSf9 + 1, false},
                            {6 * kSymbolSf9, false}};
  for (const auto& c : cases) {
    r.write(reg::kOpMode, 0x89);
    r.write(reg::kIrqFlags, 0xFF);
    const Time start = b.now() + 1 * kMs;
    b.inject_lora(start, lora_sf9(), {1, 2}, -60.0, 9.0);
    b.run_to(start + c.late - kSynth);
    r.write(reg::kOpMode, 0x85);
    b.advance(200 * kMs);
    EXPECT_EQ(r.read(reg::kIrqFlags) & kRxDone, c.received ? kRxDone : 0) << c.late;
  }
}

TEST_F(LoraTest, DamagedPacketsRaiseCrcErrorOrArriveDamaged) {
  listen();
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {9, 8, 7, 6}, -60.0, 9.0, true);
  b.advance(200 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxDone | kCrcError | kValidHeader);
  EXPECT_EQ(r.chip.counters().crc_errors, 1u);
  r.write(reg::kIrqFlags, 0xFF);
  // A packet sent without CRC cannot be checked: it arrives, altered.
  sim::LoraParams no_crc = lora_sf9();
  no_crc.crc_on = false;
  b.inject_lora(b.now() + 1 * kMs, no_crc, {9, 8, 7, 6}, -60.0, 9.0, true);
  b.advance(200 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxDone | kValidHeader);
  EXPECT_EQ(r.read(reg::kHopChannel) & 0x40, 0);
  EXPECT_NE(r.lora_packet(), (std::vector<std::uint8_t>{9, 8, 7, 6}));
}

TEST_F(LoraTest, PacketsTheReceiverIsNotSetForAreNotHeard) {
  struct MissCase {
    const char* name;
    sim::LoraParams p;
    std::uint32_t freq;
    double snr;
  };
  sim::LoraParams sync34 = lora_sf9(), inverted = lora_sf9(), sf8 = lora_sf9();
  sync34.sync_word = 0x34;
  inverted.iq_inverted = true;
  sf8.sf = 8;
  const MissCase cases[] = {
      {"sync word", sync34, 470000000, 9.0},
      {"IQ", inverted, 470000000, 9.0},
      {"SF", sf8, 470000000, 9.0},
      {"frequency", lora_sf9(), 470100000, 9.0},
      {"below the SF9 floor", lora_sf9(), 470000000, -13.0},
  };
  listen();
  for (const auto& c : cases) {
    b.inject_lora(b.now() + 1 * kMs, c.p, {1}, -100.0, c.snr, false, c.freq);
    b.advance(300 * kMs);
    EXPECT_EQ(r.read(reg::kIrqFlags), 0) << c.name;
  }
  // Nor is anything heard outside reception.
  r.write(reg::kOpMode, 0x81);
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {1}, -60.0, 9.0);
  b.advance(300 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  EXPECT_EQ(r.chip.counters().rx_packets, 0u);
}

TEST_F(LoraTest, HeaderLongerThanTheMaximumIsDropped) {
  r.write(reg::kMaxPayloadLength, 4);
  listen();
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {1, 2, 3, 4, 5}, -60.0, 9.0);
  b.advance(300 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  EXPECT_EQ(r.chip.counters().header_errors, 1u);
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {1, 2, 3, 4}, -60.0, 9.0);
  b.advance(300 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags), kRxDone | kValidHeader);
}

TEST_F(LoraTest, FlagsClearByWritingOnesAndMaskedFlagsNeverAppear) {
  r.write(reg::kIrqFlagsMask, kTxDone);
  r.write(reg::kDioMapping1, 0x40);  // DIO0 = TxDone
  r.lora_send({1, 2});
  b.advance(200 * kMs);
  EXPECT_EQ(r.opmode_mode(), 1);  // the packet went out
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  EXPECT_EQ(r.rising[0], 0);

  r.write(reg::kIrqFlagsMask, 0x00);
  listen();
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {1}, -60.0, 9.0, true);
  b.advance(200 * kMs);
  ASSERT_EQ(r.read(reg::kIrqFlags), kRxDone | kCrcError | kValidHeader);
  r.write(reg::kIrqFlags, kRxDone);  // only the bits written as 1 clear
  EXPECT_EQ(r.read(reg::kIrqFlags), kCrcError | kValidHeader);
  r.write(reg::kIrqFlags, 0x00);
  EXPECT_EQ(r.read(reg::kIrqFlags), kCrcError | kValidHeader);
  r.write(reg::kIrqFlags, 0xFF);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
}

TEST_F(LoraTest, DioLinesAreLevelsOfTheirMappedFlags) {
  r.write(reg::kDioMapping1, 0x00 | 0x01);  // DIO0 = RxDone, DIO3 = ValidHeader
  listen();
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {1}, -60.0, 9.0);
  b.advance(200 * kMs);
  EXPECT_TRUE(r.chip.dio(0));
  EXPECT_TRUE(r.chip.dio(3));
  // A second packet while RxDone is still set gives no new rising edge.
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {2}, -60.0, 9.0);
  b.advance(200 * kMs);
  EXPECT_EQ(r.rising[0], 1);
  r.write(reg::kIrqFlags, kRxDone);
  EXPECT_FALSE(r.chip.dio(0));
  EXPECT_TRUE(r.chip.dio(3));
  b.inject_lora(b.now() + 1 * kMs, lora_sf9(), {3}, -60.0, 9.0);
  b.advance(200 * kMs);
  EXPECT_EQ(r.rising[0], 2);
  // Remapping changes the line at once: DIO0 = CadDone (none).
  r.write(reg::kDioMapping1, 0x80);
  EXPECT_FALSE(r.chip.dio(0));
  // DIO5 mapping 00 = ModeReady.
  EXPECT_TRUE(r.chip.dio(5));
}

TEST_F(LoraTest, CadReportsActivityOfTheSameSpreadingFactor) {
  struct CadCase {
    const char* name;
    std::uint8_t sf;  // of the packet on the air; 0 = none
    bool detected;
  };
  const CadCase cases[] = {
      {"quiet", 0, false}, {"SF9 on air", 9, true}, {"SF10 on air", 10, false}};
  r.write(reg::kDioMapping1, 0x80);  // DIO0 = CadDone
  for (const auto& c : cases) {
    r.write(reg::kIrqFlags, 0xFF);
    if (c.sf != 0) {
      sim::LoraParams p = lora_sf9();
      p.sf = c.sf;
      b.inject_lora(b.now(), p, std::vector<std::uint8_t>(20, 0), -80.0, 5.0);
      b.advance(5 * kMs);
    }
    r.write(reg::kOpMode, 0x87);
    const Time done = b.now() + kSynth + Sx1276::kCadSymbols * kSymbolSf9;
    b.run_to(done - 1);
    EXPECT_EQ(r.read(reg::kIrqFlags), 0) << c.name;
    b.run_to(done);
    EXPECT_EQ(r.read(reg::kIrqFlags), c.detected ? kCadDone | kCadDetected : kCadDone) << c.name;
    EXPECT_TRUE(r.chip.dio(0));
    EXPECT_EQ(r.opmode_mode(), 1) << c.name;
    b.advance(2000 * kMs);
  }
}

TEST_F(LoraTest, HoppingRaisesChannelChangesEveryHopPeriod) {
  r.write(reg::kHopPeriod, 10);
  r.write(reg::kDioMapping1, 0x40);              // DIO0 = TxDone, DIO2 = FhssChangeChannel
  r.lora_send(std::vector<std::uint8_t>(5, 1));  // 30.25 symbols
  const Time start = b.now() + kSynth + kRamp40us;
  b.run_to(start + 10 * kSymbolSf9 - 1);
  EXPECT_EQ(r.read(reg::kIrqFlags), 0);
  b.run_to(start + 10 * kSymbolSf9);
  EXPECT_EQ(r.read(reg::kIrqFlags), kFhss);
  EXPECT_TRUE(r.chip.dio(2));
  EXPECT_EQ(r.read(reg::kHopChannel) & 0x3F, 1);
  r.write(reg::kIrqFlags, kFhss);
  EXPECT_FALSE(r.chip.dio(2));
  b.run_to(start + 20 * kSymbolSf9);
  EXPECT_EQ(r.read(reg::kHopChannel) & 0x3F, 2);
  EXPECT_EQ(r.read(reg::kIrqFlags), kFhss);
}

TEST_F(LoraTest, RssiRegistersShowNoiseAndSignals) {
  listen();
  // 125 kHz noise floor: -174 + 51 + 6 = -117 dBm, register offset -164.
  const int idle = r.read(reg::kLrRssiValue);
  EXPECT_NEAR(idle, 47, 5);
  sim::Transmission cw;
  cw.carrier = true;
  cw.modem = sim::Modem::Fsk;
  cw.frequency_hz = 470000000;
  cw.rssi_dbm = -60.0;
  cw.start = b.now();
  cw.end = b.now() + 10 * kMs;
  b.channel.inject(cw);
  b.advance(1 * kMs);
  EXPECT_NEAR(r.read(reg::kLrRssiValue), 104, 4);
  b.advance(20 * kMs);
  EXPECT_NEAR(r.read(reg::kLrRssiValue), 47, 5);
  // Outside reception the register keeps its last value.
  r.write(reg::kOpMode, 0x81);
  const auto held = r.read(reg::kLrRssiValue);
  b.advance(1 * kMs);
  EXPECT_EQ(r.read(reg::kLrRssiValue), held);
}

TEST(LoraNoiseTest, WidebandRssiIsNoiseRepeatableForTheSeed) {
  auto sample = [](std::uint64_t seed) {
    Bench b;
    Radio& r = b.add_radio(seed);
    b.run_to(Sx1276::kPowerOnTime);
    r.enter_lora();
    b.advance(1 * kMs);
    r.write(reg::kOpMode, 0x85);
    b.advance(1 * kMs);
    std::vector<std::uint8_t> s;
    for (int i = 0; i < 32; ++i) s.push_back(r.read(reg::kRssiWideband));
    return s;
  };
  const auto a = sample(3);
  EXPECT_EQ(a, sample(3));
  EXPECT_NE(a, sample(4));
  int ones = 0;
  for (const auto v : a) ones += v & 1;
  EXPECT_GT(ones, 4);
  EXPECT_LT(ones, 28);
}

enum class Loss { None, Crc, Header };

struct CollisionCase {
  const char* name;
  double first_rssi, second_rssi;
  Time second_offset;  // after the first start; its header ends at 82.9 ms
  std::uint8_t second_sf;
  Loss first_lost;
};

TEST_F(LoraTest, OverlappingPacketsCollideUnlessOneIsMuchStronger) {
  const CollisionCase cases[] = {
      {"same level, over the payload", -80.0, -81.0, 100 * kMs, 9, Loss::Crc},
      {"same level, over the header", -80.0, -81.0, 50 * kMs, 9, Loss::Header},
      {"wanted 10 dB stronger", -70.0, -80.0, 50 * kMs, 9, Loss::None},
      {"interferer 10 dB stronger", -80.0, -70.0, 100 * kMs, 9, Loss::Crc},
      {"other spreading factor", -80.0, -80.0, 50 * kMs, 10, Loss::None},
      {"other spreading factor, 20 dB stronger", -80.0, -60.0, 100 * kMs, 10, Loss::Crc},
      {"after the end", -80.0, -80.0, 130 * kMs, 9, Loss::None},
  };
  listen();
  for (const auto& c : cases) {
    r.write(reg::kIrqFlags, 0xFF);
    const std::uint64_t header_errors = r.chip.counters().header_errors;
    const Time t0 = b.now() + 1 * kMs;
    b.inject_lora(t0, lora_sf9(), {1, 2, 3, 4, 5}, c.first_rssi, 10.0);
    sim::LoraParams other = lora_sf9();
    other.sf = c.second_sf;
    b.inject_lora(t0 + c.second_offset, other, {6, 7, 8, 9, 10}, c.second_rssi, 10.0);
    b.run_to(t0 + 123904 * kUs);
    const std::uint8_t flags = r.read(reg::kIrqFlags) & (kRxDone | kCrcError | kValidHeader);
    switch (c.first_lost) {
      case Loss::None:
        EXPECT_EQ(flags, kRxDone | kValidHeader) << c.name;
        EXPECT_EQ(r.lora_packet(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5})) << c.name;
        break;
      case Loss::Crc:
        EXPECT_EQ(flags, kRxDone | kCrcError | kValidHeader) << c.name;
        break;
      case Loss::Header:  // no interrupt at all: the search goes on
        EXPECT_EQ(flags, 0) << c.name;
        EXPECT_EQ(r.chip.counters().header_errors, header_errors + 1) << c.name;
        break;
    }
    b.advance(1500 * kMs);
  }
}

TEST(LoraLinkTest, ChipToChipThroughThePathLoss) {
  Bench b;
  Radio& tx = b.add_radio(1);
  Radio& rx = b.add_radio(2);
  b.channel.set_path_loss_db(tx.chip.node(), rx.chip.node(), 100.0);
  b.run_to(Sx1276::kPowerOnTime);
  for (Radio* r : {&tx, &rx}) {
    r->enter_lora();
    b.advance(1 * kMs);
    r->set_frequency(868000000);
    r->lora_modem(7, 7, 1, false, true);
  }
  tx.write(reg::kPaConfig, 0xFF);
  tx.write(reg::kPaDac, 0x87);  // 20 dBm
  tx.write(reg::kOcp, 0x31);    // 140 mA, above the 120 mA that takes
  rx.write(reg::kOpMode, 0x85);
  b.advance(1 * kMs);
  tx.lora_send({'p', 'i', 'n', 'g'});
  b.advance(100 * kMs);
  EXPECT_EQ(rx.read(reg::kIrqFlags), kRxDone | kValidHeader);
  EXPECT_EQ(rx.lora_packet(), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
  // -80 dBm at 868 MHz (high band, offset -157): 16/15 PacketRssi = 77.
  EXPECT_EQ(rx.read(reg::kPktRssiValue), 72);
  EXPECT_EQ(rx.read(reg::kPktSnrValue), 40);  // 37 dB reads as the modem's +10 dB ceiling
  EXPECT_EQ(tx.read(reg::kIrqFlags), kTxDone);
  // A transmitter does not hear itself.
  EXPECT_EQ(tx.chip.counters().rx_packets, 0u);
}

}  // namespace
}  // namespace chiptest
