// The FSK modem of the chip model: packet engine timing and frame, FIFO
// threshold and level with packets longer than the FIFO in both
// directions, CRC handling, receiver restart, length filter, overrun,
// preamble and sync flags, and the continuous-mode carrier.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/chip/chip_bench.h"

namespace chiptest {
namespace {

using sim::Sx1276;

constexpr std::uint8_t kPayloadReady = 0x04, kCrcOk = 0x02, kPacketSent = 0x08, kFifoOverrun = 0x10,
                       kFifoLevel = 0x20;
constexpr std::uint8_t kPreambleDetect = 0x02, kSyncAddressMatch = 0x01;
// 4.8 kbit/s from the reset bit-rate divider 0x1A0B = 6667: one bit is
// 6667 / 32 MHz = 208.34375 us.
constexpr double kBitNs = 6667 * 1e9 / 32e6;
Time bits(std::uint64_t n) { return static_cast<Time>(n * kBitNs + 0.5); }
// The injected peer sends at exactly 4800 bit/s.
Time peer_bits(std::uint64_t n) { return static_cast<Time>(n * 1e9 / 4800 + 0.5); }

// Packet format of both ends: preamble 5, sync C1 94 C1, variable length,
// whitening, CCITT CRC with CrcAutoClearOff, FIFO threshold 31.
void configure_fsk(Radio& r, std::uint32_t freq = 868000000) {
  r.set_frequency(freq);
  r.write(reg::kPreambleMsb, 0x00);
  r.write(reg::kPreambleLsb, 0x05);
  r.write(reg::kPreambleDetect, 0xAA);
  r.write(reg::kSyncConfig, 0x12);
  r.write_burst(reg::kSyncValue1, {0xC1, 0x94, 0xC1});
  r.write(reg::kPacketConfig1, 0xD8);
  r.write(reg::kPacketConfig2, 0x40);
  r.write(reg::kPayloadLength, 0xFF);
  r.write(reg::kFifoThresh, 0x9F);
  r.write(reg::kRxBw, 0x12);  // 83.3 kHz
}

sim::FskParams peer_fsk() {
  sim::FskParams p;
  p.bitrate = 4800;
  p.deviation_hz = 5000;
  p.preamble = 5;
  p.sync_word = {0xC1, 0x94, 0xC1};
  p.variable_length = true;
  p.crc_on = true;
  p.whitening = true;
  return p;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return v;
}

class FskTest : public testing::Test {
 protected:
  void SetUp() override {
    b.run_to(Sx1276::kPowerOnTime);
    configure_fsk(r);
  }
  std::uint64_t inject(const std::vector<std::uint8_t>& payload, bool corrupted = false,
                       sim::FskParams p = peer_fsk()) {
    sim::Transmission t;
    t.start = b.now() + 1 * kMs;
    t.modem = sim::Modem::Fsk;
    t.fsk = p;
    t.frequency_hz = 868000000;
    t.payload = payload;
    t.rssi_dbm = -70.0;
    t.snr_db = 30.0;
    t.corrupted = corrupted;
    return b.channel.inject(t);
  }
  void listen() {
    r.write(reg::kDioMapping1, 0x0C);  // DIO0 PayloadReady, DIO1 FifoLevel, DIO2 SyncAddress
    r.write(reg::kDioMapping2, 0xC1);  // DIO4 PreambleDetect
    r.write(reg::kOpMode, 0x0D);
    b.advance(Sx1276::kSynthesizerTime);
  }
  // Runs events one by one, calling `host` after each, until `until`.
  void run_with_host(Time until, const std::function<void()>& host) {
    while (b.sched.run_next(until)) host();
    b.run_to(until);
  }
  Bench b;
  Radio& r = b.add_radio();
};

TEST(FskCrcTest, CcittWithItsInitialValueAndComplement) {
  const std::string check = "123456789";
  // CCITT polynomial from 0x1D0F gives 0xE5CC on the check string; the
  // packet engine sends it complemented.
  EXPECT_EQ(sim::fsk_crc_ccitt(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0x1A33);
}

TEST_F(FskTest, PacketTakesPreambleSyncLengthPayloadAndCrcBits) {
  r.write(reg::kDioMapping1, 0x00);  // DIO0 = PacketSent
  r.write_burst(reg::kFifo, {5, 'h', 'e', 'l', 'l', 'o'});
  r.write(reg::kOpMode, 0x0B);
  const Time start = b.now() + Sx1276::kSynthesizerTime + 40 * kUs;
  const Time length = bits(8 * (5 + 3 + 1 + 5 + 2));
  b.run_to(start + length - 1);
  EXPECT_FALSE(r.read(reg::kIrqFlags2) & kPacketSent);
  b.run_to(start + length);
  EXPECT_TRUE(r.read(reg::kIrqFlags2) & kPacketSent);
  EXPECT_TRUE(r.chip.dio(0));
  EXPECT_EQ(r.opmode_mode(), 3);  // the transmitter stays on
  const auto sent = b.air.of(r.chip.node()).back();
  EXPECT_EQ(sent.start, start);
  EXPECT_EQ(sent.duration(), length);
  EXPECT_EQ(sent.payload, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  ASSERT_EQ(sent.air.size(), 8u);
  r.write(reg::kOpMode, 0x09);  // leaving transmit clears PacketSent
  EXPECT_FALSE(r.read(reg::kIrqFlags2) & kPacketSent);
  EXPECT_FALSE(r.chip.dio(0));
}

TEST_F(FskTest, TransmitterWaitsForTheFifoLevelWhenSoConfigured) {
  r.write(reg::kFifoThresh, 0x03);  // start when more than 3 bytes are in the FIFO
  r.write(reg::kOpMode, 0x0B);
  b.advance(1 * kMs);
  r.write_burst(reg::kFifo, {3, 1, 2});
  b.advance(1 * kMs);
  EXPECT_TRUE(b.air.of(r.chip.node()).empty());
  EXPECT_TRUE(b.channel.on_air(b.now()).empty());
  r.write(reg::kFifo, 3);
  // On the air from the write on.
  const auto on_air = b.channel.on_air(b.now());
  ASSERT_EQ(on_air.size(), 1u);
  EXPECT_EQ(on_air[0]->source, r.chip.node());
}

TEST(FskLinkTest, PacketsLongerThanTheFifoGoThroughChunkByChunk) {
  Bench b;
  Radio& tx = b.add_radio(1);
  Radio& rx = b.add_radio(2);
  b.run_to(Sx1276::kPowerOnTime);
  configure_fsk(tx);
  configure_fsk(rx);
  rx.write(reg::kDioMapping1, 0x0C);
  rx.write(reg::kOpMode, 0x0D);
  tx.write(reg::kDioMapping1, 0x00);
  b.advance(1 * kMs);

  const auto payload = pattern(100);
  // Transmit side: length byte and 63 bytes, then 32 more whenever the
  // FIFO level drops to the threshold.
  std::size_t sent = 63;
  tx.write(reg::kFifo, 100);
  tx.write_burst(reg::kFifo, {payload.begin(), payload.begin() + 63});
  tx.write(reg::kOpMode, 0x0B);
  // Receive side: 30 bytes (after the length byte) at each rising FIFO
  // level, the rest at PayloadReady.
  std::vector<std::uint8_t> got;
  std::size_t size = 0;
  bool level_was = false;
  int level_edges = 0;
  auto host = [&] {
    if (!tx.chip.dio(1) && sent < payload.size()) {
      const std::size_t n = std::min<std::size_t>(32, payload.size() - sent);
      tx.write_burst(reg::kFifo, {payload.begin() + static_cast<long>(sent),
                                  payload.begin() + static_cast<long>(sent + n)});
      sent += n;
    }
    const bool level = rx.chip.dio(1);
    if (level && !level_was) {
      ++level_edges;
      if (size == 0) size = rx.read(reg::kFifo);
      const auto chunk = rx.read_burst(reg::kFifo, 30);
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
    level_was = rx.chip.dio(1);
    if (rx.chip.dio(0) && size > 0 && got.size() < size) {
      const auto rest = rx.read_burst(reg::kFifo, size - got.size());
      got.insert(got.end(), rest.begin(), rest.end());
    }
  };
  const Time end = b.now() + 300 * kMs;
  while (b.sched.run_next(end)) host();
  EXPECT_EQ(level_edges, 3);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(rx.read(reg::kIrqFlags2) & (kPayloadReady | kCrcOk), 0);  // read empty: both clear
  EXPECT_EQ(rx.chip.counters().rx_packets, 1u);
  EXPECT_EQ(rx.chip.counters().crc_errors, 0u);
  EXPECT_EQ(tx.chip.counters().fifo_underruns, 0u);
  EXPECT_EQ(b.air.of(tx.chip.node()).back().payload, payload);
}

TEST_F(FskTest, ReceivedPacketRaisesPreambleSyncAndPayloadFlagsInTurn) {
  listen();
  const auto id = inject({'a', 'b', 'c'});
  const Time start = b.channel.find(id)->start;
  b.run_to(start + peer_bits(16) - 1);
  EXPECT_FALSE(r.chip.dio(4));
  b.run_to(start + peer_bits(16));  // detector size 2 bytes
  EXPECT_EQ(r.read(reg::kIrqFlags1) & (kPreambleDetect | kSyncAddressMatch), kPreambleDetect);
  EXPECT_TRUE(r.chip.dio(4));
  b.run_to(start + peer_bits(64) - 1);
  EXPECT_FALSE(r.read(reg::kIrqFlags1) & kSyncAddressMatch);
  b.run_to(start + peer_bits(64));  // preamble and sync word
  EXPECT_TRUE(r.read(reg::kIrqFlags1) & kSyncAddressMatch);
  EXPECT_TRUE(r.chip.dio(2));
  EXPECT_NEAR(-r.read(reg::kRssiValue) / 2.0, -70.0, 4.0);
  b.run_to(start + peer_bits(8 * (8 + 1 + 3 + 2)) - 1);
  EXPECT_FALSE(r.read(reg::kIrqFlags2) & kPayloadReady);
  b.run_to(start + peer_bits(8 * (8 + 1 + 3 + 2)));
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kPayloadReady | kCrcOk), kPayloadReady | kCrcOk);
  EXPECT_TRUE(r.chip.dio(0));
  EXPECT_EQ(r.chip.fsk_fifo(), (std::vector<std::uint8_t>{3, 'a', 'b', 'c'}));
  // The flags written as ones clear.
  r.write(reg::kIrqFlags1, kPreambleDetect | kSyncAddressMatch);
  EXPECT_EQ(r.read(reg::kIrqFlags1) & (kPreambleDetect | kSyncAddressMatch), 0);
}

struct CrcCase {
  const char* name;
  std::uint8_t packet_config1;
  bool corrupted;
  sim::FskParams peer;
  bool payload_ready, crc_ok;
  std::size_t fifo_bytes;
};

TEST_F(FskTest, CrcFailuresFollowCrcAutoClear) {
  const CrcCase cases[] = {
      {"good", 0xD8, false, peer_fsk(), true, true, 11},
      {"bad, auto clear off", 0xD8, true, peer_fsk(), true, false, 11},
      {"bad, auto clear on", 0xD0, true, peer_fsk(), false, false, 0},
  };
  for (const auto& c : cases) {
    r.write(reg::kOpMode, 0x09);
    r.write(reg::kIrqFlags2, kFifoOverrun);  // empties the FIFO
    r.write(reg::kPacketConfig1, c.packet_config1);
    listen();
    inject(pattern(10), c.corrupted, c.peer);
    b.advance(100 * kMs);
    EXPECT_EQ(r.read(reg::kIrqFlags2) & (kPayloadReady | kCrcOk),
              (c.payload_ready ? kPayloadReady : 0) | (c.crc_ok ? kCrcOk : 0))
        << c.name;
    EXPECT_EQ(r.chip.fsk_fifo().size(), c.fifo_bytes) << c.name;
  }
  // Sent without whitening to a receiver that expects it: never a good packet.
  sim::FskParams plain = peer_fsk();
  plain.whitening = false;
  r.write(reg::kRxConfig, 0x5E);
  const auto good_before = r.chip.counters().rx_packets - r.chip.counters().crc_errors;
  inject(pattern(10), false, plain);
  b.advance(100 * kMs);
  EXPECT_FALSE(r.read(reg::kIrqFlags2) & kCrcOk);
  EXPECT_EQ(r.chip.counters().rx_packets - r.chip.counters().crc_errors, good_before);
}

TEST_F(FskTest, ReceiverWaitsForARestartAfterAPacket) {
  listen();
  inject(pattern(4));
  b.advance(100 * kMs);
  EXPECT_EQ(r.read_burst(reg::kFifo, 5)[0], 4);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & kPayloadReady, 0);
  inject(pattern(4));
  b.advance(100 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & kPayloadReady, 0);  // not listening
  r.write(reg::kRxConfig, 0x1E | 0x40);                   // RestartRxWithoutPllLock
  EXPECT_EQ(r.read(reg::kRxConfig), 0x1E);                // the trigger reads 0
  inject(pattern(4));
  b.advance(100 * kMs);
  EXPECT_TRUE(r.read(reg::kIrqFlags2) & kPayloadReady);
  EXPECT_EQ(r.chip.counters().rx_packets, 2u);
}

TEST_F(FskTest, LengthAboveTheMaximumIsDroppedAndAFullFifoOverruns) {
  r.write(reg::kPayloadLength, 10);
  listen();
  inject(pattern(20));
  b.advance(100 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & kPayloadReady, 0);
  EXPECT_TRUE(r.chip.fsk_fifo().empty());

  r.write(reg::kPayloadLength, 0xFF);
  inject(pattern(100));  // nobody drains the FIFO
  b.advance(300 * kMs);
  EXPECT_EQ(r.read(reg::kIrqFlags2) & (kFifoOverrun | kFifoLevel), kFifoOverrun | kFifoLevel);
  EXPECT_EQ(r.chip.fsk_fifo().size(), 64u);
  EXPECT_EQ(r.chip.counters().fifo_overruns, 101u - 64u);
}

TEST(FskCarrierTest, ContinuousModeTransmitsABareCarrierUntilTheModeChanges) {
  Bench b;
  Radio& tx = b.add_radio(1);
  Radio& rx = b.add_radio(2);
  b.run_to(Sx1276::kPowerOnTime);
  for (Radio* r : {&tx, &rx}) configure_fsk(*r, 470000000);
  tx.write(reg::kPacketConfig2, 0x00);  // continuous data mode
  tx.write(reg::kPaConfig, 0xFF);
  tx.write(reg::kPaDac, 0x87);
  tx.write(reg::kOcp, 0x31);         // 140 mA, above the 120 mA of +20 dBm
  rx.write(reg::kRssiConfig, 0x00);  // no RSSI offset
  rx.write(reg::kOpMode, 0x0D);
  tx.write(reg::kOpMode, 0x0B);
  const Time on = b.now() + Sx1276::kSynthesizerTime + 40 * kUs;
  b.advance(1000 * kMs);
  ASSERT_EQ(b.air.of(tx.chip.node()).size(), 1u);
  auto cw = b.air.of(tx.chip.node()).back();
  EXPECT_TRUE(cw.carrier);
  EXPECT_EQ(cw.start, on);
  EXPECT_EQ(cw.end, sim::kNever);
  EXPECT_EQ(cw.frequency_hz, 470000000u);
  EXPECT_EQ(cw.power_dbm, 20.0);
  // 20 dBm less the 80 dB default path loss.
  EXPECT_NEAR(-rx.read(reg::kRssiValue) / 2.0, -60.0, 4.0);
  tx.write(reg::kOpMode, 0x09);
  const Time off = b.now();
  cw = b.air.of(tx.chip.node()).back();
  EXPECT_EQ(cw.end, off);
  EXPECT_FALSE(cw.truncated);
  b.advance(1 * kMs);
  EXPECT_LT(-rx.read(reg::kRssiValue) / 2.0, -100.0);
}

}  // namespace
}  // namespace chiptest
