// The SX1276 driver on the virtual board: the firmware boots from reset into
// a stand-in application that runs a test's scenario in the main loop, while
// the chip model answers on SPI and raises its DIO lines through the EXTI
// interrupts, and the radio channel carries the packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sx1276_model.h"
#include "Test/test.h"
#include "board.h"
#include "channel.h"
#include "radio.h"
#include "sx1276.h"
#include "timer.h"

namespace {

using sim::kMs;
using Page = sim::Sx1276::Page;

// ---------------------------------------------------------------- stand-in application

std::function<void()> scenario;  // runs in the main loop, from LoRa_Init

// The payload is a copy made inside the callback, so it stays valid after the driver reuses its
// buffer.
struct RxEvent {
  std::vector<uint8_t> payload;
  int16_t rssi;
  int8_t snr;
};

// Nothing here resets these counts, and two tests each expect exactly one received packet, so a
// test relies on starting with a fresh record, as in a process of its own.
struct Recorded {
  int txDone = 0, txTimeout = 0, rxTimeout = 0, rxError = 0;
  std::vector<RxEvent> rx;
} rec;

// The initialisers are positional and must follow the member order of RadioEvents_t. The lambdas
// capture nothing, which lets them convert to plain function pointers; they reach the results
// through the global rec.
RadioEvents_t events = {
    [] { ++rec.txDone; },
    [] { ++rec.txTimeout; },
    [](uint8_t* p, uint16_t size, int16_t rssi, int8_t snr) {
      rec.rx.push_back({std::vector<uint8_t>(p, p + size), rssi, snr});
    },
    [] { ++rec.rxTimeout; },
    [] { ++rec.rxError; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sim::Sx1276& chip() { return sim::board().chip(); }

// The scenario must be stored before boot(), because the firmware picks it up in LoRa_Init. The
// 200 ms are virtual time and already include whatever the scenario starts. A failed assertion
// here returns from Boot only, not from the calling test.
void Boot(std::function<void()> steps) {
  scenario = std::move(steps);
  sim::board().boot();
  sim::board().run_for(200 * kMs);
  ASSERT_FALSE(sim::board().halted());
}

// The test application's LoRa parameters at 470 MHz.
void ConfigureLoRa() {
  SX1276SetChannel(470000000);
  // Spreading factor 9, bandwidth index 0 (125 kHz), coding rate 4/5, an 8-symbol preamble and CRC
  // on; the last argument is the transmit timeout in milliseconds. The receive settings below must
  // agree with these, and their final true selects continuous reception.
  SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------- tests

TEST(DriverOnTheChipModel, InitCalibratesAndLeavesTheChipAsleepInFsk) {
  Boot([] { SX1276Init(&events); });
  EXPECT_FALSE(chip().lora());
  EXPECT_EQ(chip().mode(), 0) << "sleep";
  EXPECT_EQ(chip().counters().image_calibrations, 2u);
  EXPECT_EQ(chip().peek(Page::Lora, REG_LR_PAYLOADMAXLENGTH), 0x40);
  EXPECT_EQ(chip().peek(Page::Fsk, REG_FIFOTHRESH), 0x9F);
  EXPECT_EQ(chip().frequency_hz(), SX1276.Settings.Channel) << "tuned back after calibration";
  // Keeps the previous check meaningful: if the stored channel were itself 868 MHz, a chip left
  // there by the calibration would pass as well.
  EXPECT_NE(SX1276.Settings.Channel, 868000000u);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
}

TEST(DriverOnTheChipModel, LoRaPacketGoesOnTheAirAndEndsWithTxDone) {
  Boot([] {
    SX1276Init(&events);
    ConfigureLoRa();
    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    SX1276Send(hello, sizeof(hello));
  });
  // SX1276Send only starts the packet. TxDone arrives by interrupt after about 124 ms on the air,
  // well within this run.
  sim::board().run_for(500 * kMs);

  EXPECT_EQ(rec.txDone, 1);
  EXPECT_EQ(rec.txTimeout, 0);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  const auto sent = sim::board().channel().of(chip().node());
  ASSERT_EQ(sent.size(), 1u) << "log " << sim::board().channel().log().size() << " node "
                             << chip().node() << " sent " << chip().counters().lora_tx_packets;
  EXPECT_EQ(sent[0].frequency_hz, 470000000u);
  EXPECT_EQ(sent[0].lora.sf, 9);
  EXPECT_EQ(sent[0].lora.bandwidth, sim::kLoraBw125k);
  EXPECT_TRUE(sent[0].lora.crc_on);
  EXPECT_EQ(sent[0].payload, Bytes("hello"));
  // The air time agrees with the driver's own figure (ms, rounded up).
  const uint32_t toa = SX1276GetTimeOnAir(MODEM_LORA, 0, 9, 1, 8, false, 5, true);
  // Adding one unit less than a millisecond before the integer division rounds up. At 4.096 ms a
  // symbol, 12.25 preamble and 18 payload symbols last 123.904 ms, which becomes 124.
  EXPECT_EQ((sent[0].duration() + kMs - 1) / kMs, toa);
}

TEST(DriverOnTheChipModel, LoRaPacketFromAPeerIsReceivedWithItsFigures) {
  Boot([] {
    SX1276Init(&events);
    ConfigureLoRa();
    SX1276SetRx(0);
  });
  sim::Transmission t;
  // Frequency, spreading factor and bandwidth repeat what ConfigureLoRa sets, since a receiver
  // tuned otherwise would not hear the packet.
  t.frequency_hz = 470000000;
  t.modem = sim::Modem::Lora;
  t.lora.sf = 9;
  t.lora.bandwidth = sim::kLoraBw125k;
  t.lora.coding_rate = 1;
  t.lora.crc_on = true;
  t.rssi_dbm = -70;
  t.snr_db = 7;
  t.payload = Bytes("ping 1");
  sim::board().channel().inject(t);
  sim::board().run_for(500 * kMs);

  ASSERT_EQ(rec.rx.size(), 1u);
  EXPECT_EQ(rec.rx[0].payload, Bytes("ping 1"));
  EXPECT_NEAR(rec.rx[0].snr, 7, 1);
  EXPECT_NEAR(rec.rx[0].rssi, -70, 3);
  EXPECT_EQ(SX1276GetStatus(), RF_RX_RUNNING) << "continuous reception goes on";
}

TEST(DriverOnTheChipModel, LongFskPacketIsReassembledFromFifoLevelInterrupts) {
  Boot([] {
    SX1276Init(&events);
    SX1276SetChannel(868000000);
    SX1276SetRxConfig(MODEM_FSK, 50000, 4800, 0, 83333, 5, 0, false, 0, true, false, 0, false,
                      true);
    SX1276SetRx(0);
  });
  // 100 bytes exceed the chip's 64-byte FIFO, so the driver has to empty it while the packet is
  // still arriving. The step of 7 gives 100 different byte values (index 37 wraps to 4), so a
  // lost, repeated or swapped chunk shows up in the comparison.
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  sim::Transmission t;
  t.frequency_hz = 868000000;
  t.modem = sim::Modem::Fsk;
  t.fsk.bitrate = 4800;
  t.fsk.whitening = true;  // the register defaults switch whitening on
  t.rssi_dbm = -60;
  t.snr_db = 30;
  t.payload = payload;
  sim::board().channel().inject(t);
  sim::board().run_for(1000 * kMs);

  EXPECT_EQ(rec.rxError, 0);
  ASSERT_EQ(rec.rx.size(), 1u);
  EXPECT_EQ(rec.rx[0].payload, payload);
  // The FSK path reports no signal-to-noise figure, so the injected 30 dB must not appear.
  EXPECT_EQ(rec.rx[0].snr, 0);
}

TEST(DriverOnTheChipModel, TransmitTimeoutRecoveryReinitialisesTheChip) {
  Boot([] {
    SX1276Init(&events);
    ConfigureLoRa();
    SX1276SetPublicNetwork(true);
    // A transmit timeout shorter than the packet: the recovery runs.
    SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 12, 1, 8, false, true, false, 0, false, 50);
    // At spreading factor 12 a symbol lasts 32.768 ms, so the preamble alone takes about 401 ms
    // and the 50 ms timeout expires long before the packet can end.
    uint8_t packet[20] = {};
    SX1276Send(packet, sizeof(packet));
  });
  sim::board().run_for(300 * kMs);

  EXPECT_EQ(rec.txTimeout, 1);
  EXPECT_EQ(rec.txDone, 0);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  // One reset comes from SX1276Init and one from the recovery. Each is followed by two
  // calibrations, hence the four below.
  EXPECT_EQ(chip().counters().resets, 2u);
  EXPECT_EQ(chip().counters().image_calibrations, 4u);
  EXPECT_TRUE(chip().lora());
  EXPECT_EQ(chip().mode(), 0) << "asleep";
  // A chip reset puts the sync word back to its default 0x12, so finding 0x34 shows that the
  // recovery applied the public network setting again.
  EXPECT_EQ(chip().peek(Page::Lora, REG_LR_SYNCWORD), 0x34);
  EXPECT_EQ(chip().peek(Page::Lora, REG_LR_PAYLOADMAXLENGTH), 0x40);
}

}  // namespace

// The application's entry points, which the start-up code calls.
void LoRa_Init(void) {
  // Calling an empty std::function would throw, so a boot without a scenario does nothing here.
  if (scenario) scenario();
}

// Never returns: once the scenario is over, the firmware spends the remaining virtual time here
// while interrupts drive the radio.
void LoRa_Test_Main(void) {
  while (true) TimerService();
}
