// The SX1276 driver end to end on the virtual board. The firmware boots from
// reset (clocks, pins, SPI1, USART1) into a stand-in application whose main
// loop services the timers and runs each test's steps; the chip model answers
// on SPI and drives its DIO lines into the EXTI interrupts; the radio channel
// carries what the chip transmits and the packets the tests inject.
//
// What is checked is what reaches the chip (its registers as it holds them,
// the SPI frames it received, its pins) and what reaches the application
// (events with their arguments and context, the driver state, the timers).
// Expected register values are the chip's own facts (datasheet addresses and
// bit fields), written here independently of the driver's headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Sim/sx1276/sx1276_registers.h"
#include "Test/test.h"
#include "native_board.h"
#include "channel.h"
#include "mcu.h"
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"
#include "sx1276_model.h"
#include "tests/support/probes.h"
#include "timer.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Time;
using Page = sim::Sx1276::Page;
using sim::Port;

// ---------------------------------------------------------------- chip facts

// Register addresses from the SX1276 register map (both pages share 0x01..0x0C
// and 0x40 upwards).
namespace reg {
constexpr uint8_t kFifo = 0x00;
constexpr uint8_t kOpMode = 0x01;
constexpr uint8_t kFrfMsb = 0x06;
constexpr uint8_t kFrfMid = 0x07;
constexpr uint8_t kFrfLsb = 0x08;
constexpr uint8_t kPaConfig = 0x09;
constexpr uint8_t kOcp = 0x0B;
constexpr uint8_t kDioMapping1 = 0x40;
constexpr uint8_t kPaDac = 0x4D;
// FSK page.
constexpr uint8_t kRxBw = 0x12;
constexpr uint8_t kAfcBw = 0x13;
constexpr uint8_t kImageCal = 0x3B;
// LoRa page.
constexpr uint8_t kLrIrqFlagsMask = 0x11;
constexpr uint8_t kLrIrqFlags = 0x12;
constexpr uint8_t kLrPktSnrValue = 0x19;
constexpr uint8_t kLrPktRssiValue = 0x1A;
constexpr uint8_t kLrModemConfig1 = 0x1D;
constexpr uint8_t kLrModemConfig2 = 0x1E;
constexpr uint8_t kLrSymbTimeoutLsb = 0x1F;
constexpr uint8_t kLrPreambleMsb = 0x20;
constexpr uint8_t kLrPreambleLsb = 0x21;
constexpr uint8_t kLrPayloadLength = 0x22;
constexpr uint8_t kLrMaxPayloadLength = 0x23;
constexpr uint8_t kLrModemConfig3 = 0x26;
constexpr uint8_t kLrIfFreq1 = 0x2F;
constexpr uint8_t kLrIfFreq2 = 0x30;
constexpr uint8_t kLrDetectOptimize = 0x31;
constexpr uint8_t kLrInvertIq = 0x33;
constexpr uint8_t kLrHighBwOptimize1 = 0x36;
constexpr uint8_t kLrDetectionThreshold = 0x37;
constexpr uint8_t kLrSyncWord = 0x39;
constexpr uint8_t kLrHighBwOptimize2 = 0x3A;
constexpr uint8_t kLrInvertIq2 = 0x3B;
}  // namespace reg

// Operating modes (RegOpMode bits 2..0).
constexpr uint8_t kSleep = 0, kStandby = 1, kTransmit = 3, kReceive = 5;
// LoRa interrupt flags.
constexpr uint8_t kIrqCadDone = 0x04, kIrqCadDetected = 0x01;

// RegFrf after a reset: 0x6C8000, 434 MHz.
constexpr uint32_t kResetFrequency = 434000000;

// ---------------------------------------------------------------- stand-in application

struct Event {
  enum Kind { TxDone, TxTimeout, RxDone, RxTimeout, RxError, CadDone } kind;
  Time time;
  int exception;  // exception number of the handler it ran in; 0 = main loop
  std::vector<uint8_t> payload;
  uint16_t size = 0;
  int16_t rssi = 0;
  int8_t snr = 0;
  bool detected = false;
};

std::vector<Event> events;
bool restartRxOnTxDone = false;  // as the test application does in its callback

sim::Mcu& mcu() { return sim::native_board().mcu(); }
sim::Sx1276& chip() { return sim::native_board().chip(); }
sim::Channel& channel() { return sim::native_board().channel(); }
Time now() { return sim::native_board().now(); }

Event Record(Event::Kind kind) {
  const auto& active = mcu().nvic().active_stack();
  Event e{};
  e.kind = kind;
  e.time = now();
  e.exception = active.empty() ? 0 : active.back();
  return e;
}

RadioEvents_t callbacks = {
    [] {
      Event e = Record(Event::TxDone);
      if (restartRxOnTxDone) Radio.Rx(0);
      events.push_back(e);
    },
    [] { events.push_back(Record(Event::TxTimeout)); },
    [](uint8_t* payload, uint16_t size, int16_t rssi, int8_t snr) {
      Event e = Record(Event::RxDone);
      e.payload.assign(payload, payload + size);
      e.size = size;
      e.rssi = rssi;
      e.snr = snr;
      events.push_back(e);
    },
    [] { events.push_back(Record(Event::RxTimeout)); },
    [] { events.push_back(Record(Event::RxError)); },
    nullptr,
    [](bool detected) {
      Event e = Record(Event::CadDone);
      e.detected = detected;
      events.push_back(e);
    },
    nullptr,
    nullptr,
};

std::vector<Event> EventsOf(Event::Kind kind) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

bool mainLoopReached = false;
std::function<void()> step;  // run once by the main loop
bool stepDone = false;

int ExceptionOf(IRQn_Type irqn) { return sim::Nvic::exception_of_irq(irqn); }

// ---------------------------------------------------------------- board helpers

// Runs `f` in the firmware's main loop and returns when it has finished.
void InMainLoop(std::function<void()> f) {
  stepDone = false;
  step = std::move(f);
  const Time limit = now() + 10 * kSec;
  while (!stepDone && now() < limit && !sim::native_board().halted()) {
    sim::native_board().run_for(50 * kUs);
  }
  ASSERT_TRUE(stepDone) << "the main-loop step did not finish";
}

void RunFor(Time d) { sim::native_board().run_for(d); }

// Runs until `n` events of `kind` have been recorded, for at most `limit`,
// then a little longer so that the handler that raised the last one has
// returned.
void RunUntilEvents(Event::Kind kind, size_t n, Time limit) {
  const Time end = now() + limit;
  while (EventsOf(kind).size() < n && now() < end) RunFor(1 * kMs);
  RunFor(1 * kMs);
}

// The test application's LoRa parameters: 470 MHz, SF9, 125 kHz, 4/5,
// preamble 8, explicit header, CRC on, IQ normal, 20 dBm, symbol timeout 5,
// continuous reception, transmit timeout 3000 ms.
void ConfigureAsTheApplication() {
  Radio.SetChannel(470000000);
  Radio.SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);
  Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
  Radio.SetMaxPayloadLength(MODEM_LORA, 255);
}

uint8_t Lr(uint8_t addr) { return chip().peek(Page::Lora, addr); }
uint8_t Fsk(uint8_t addr) { return chip().peek(Page::Fsk, addr); }

// What the tests read back, recorded from the first call on (made before
// the firmware boots): the chip's frames, the air, the pins.
struct Recorded {
  probes::ChipFrames frames{chip()};
  probes::Air air{channel()};
  probes::Pins pins{mcu()};
};
Recorded& recorded() {
  static Recorded r;
  return r;
}

// One register write as the chip received it (bursts expanded).
struct RegWrite {
  Time time;
  bool loraPage;
  uint8_t addr;
  uint8_t value;
  size_t frame;  // index in the frame log
};

std::vector<RegWrite> RegisterWritesSince(size_t firstFrame) {
  std::vector<RegWrite> out;
  const auto& frames = recorded().frames.all();
  for (size_t i = firstFrame; i < frames.size(); ++i) {
    const sim::SpiFrame& f = frames[i];
    if (f.mosi.size() < 2 || (f.mosi[0] & 0x80) == 0) continue;
    const uint8_t addr = f.mosi[0] & 0x7F;
    if (addr == reg::kFifo) continue;
    for (size_t b = 1; b < f.mosi.size(); ++b) {
      out.push_back({f.start, f.lora_page, static_cast<uint8_t>(addr + b - 1), f.mosi[b], i});
    }
  }
  return out;
}

std::vector<uint8_t> WritesTo(size_t firstFrame, bool loraPage, uint8_t addr) {
  std::vector<uint8_t> out;
  for (const RegWrite& w : RegisterWritesSince(firstFrame)) {
    if (w.loraPage == loraPage && w.addr == addr) out.push_back(w.value);
  }
  return out;
}

// FIFO bursts since a frame: the number of bytes each one moved, and its data.
struct FifoAccess {
  bool write;
  std::vector<uint8_t> data;
  Time time;
};

std::vector<FifoAccess> FifoAccessesSince(size_t firstFrame) {
  std::vector<FifoAccess> out;
  const auto& frames = recorded().frames.all();
  for (size_t i = firstFrame; i < frames.size(); ++i) {
    const sim::SpiFrame& f = frames[i];
    if (f.mosi.size() < 2 || (f.mosi[0] & 0x7F) != reg::kFifo) continue;
    const bool write = (f.mosi[0] & 0x80) != 0;
    const auto& bytes = write ? f.mosi : f.miso;
    out.push_back({write, std::vector<uint8_t>(bytes.begin() + 1, bytes.end()), f.start});
  }
  return out;
}

size_t FrameMark() { return recorded().frames.all().size(); }

std::vector<sim::Transmission> SentByTheChip() { return recorded().air.of(chip().node()); }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
  return v;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A LoRa packet from a peer with the test application's modem parameters.
sim::Transmission LoRaPacket(uint32_t freq, std::vector<uint8_t> payload, double rssi, double snr) {
  sim::Transmission t;
  t.frequency_hz = freq;
  t.modem = sim::Modem::Lora;
  t.lora.sf = 9;
  t.lora.bandwidth = sim::kLoraBw125k;
  t.lora.coding_rate = 1;
  t.lora.crc_on = true;
  t.lora.preamble = 8;
  t.rssi_dbm = rssi;
  t.snr_db = snr;
  t.payload = std::move(payload);
  return t;
}

bool DebugTx() { return mcu().level(Port::A, 0); }
bool DebugRx() { return mcu().level(Port::A, 1); }
bool TxEnable() { return mcu().level(Port::F, 7); }
bool RxEnable() { return mcu().level(Port::F, 8); }

// ---------------------------------------------------------------- fixture

class DriverOnTheBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded();
    sim::native_board().boot();
    const Time limit = 2 * kSec;
    while (!mainLoopReached && now() < limit) RunFor(1 * kMs);
    ASSERT_TRUE(mainLoopReached) << "the firmware did not reach the application's main loop";
    ASSERT_FALSE(sim::native_board().halted()) << sim::native_board().halt_reason();
  }

  // Radio.Init and the test application's configuration.
  void InitAndConfigure() {
    InMainLoop([] {
      Radio.Init(&callbacks);
      ConfigureAsTheApplication();
    });
  }
};

// ================================================================ initialisation

TEST_F(DriverOnTheBoard, InitLeavesTheChipAsleepInFskWithTheRegisterDefaults) {
  const uint64_t calibrationsBefore = chip().counters().image_calibrations;
  const size_t mark = FrameMark();
  InMainLoop([] { Radio.Init(&callbacks); });

  EXPECT_FALSE(chip().lora());
  EXPECT_EQ(chip().mode(), kSleep);
  EXPECT_EQ(chip().counters().image_calibrations - calibrationsBefore, 2u);
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  EXPECT_EQ(SX1276.Settings.Modem, MODEM_FSK);
  // The calibration tunes back to what the fresh chip held, not to 868 MHz.
  EXPECT_EQ(chip().frequency_hz(), kResetFrequency);
  EXPECT_EQ(SX1276.Settings.Channel, kResetFrequency);

  struct Default {
    Page page;
    uint8_t addr;
    uint8_t value;
  };
  const Default defaults[] = {
      {Page::Fsk, 0x0C, 0x23},  {Page::Fsk, 0x0D, 0x1E}, {Page::Fsk, 0x0E, 0xD2},
      {Page::Fsk, 0x1A, 0x01},  {Page::Fsk, 0x1F, 0xAA}, {Page::Fsk, 0x24, 0x07},
      {Page::Fsk, 0x27, 0x12},  {Page::Fsk, 0x28, 0xC1}, {Page::Fsk, 0x29, 0x94},
      {Page::Fsk, 0x2A, 0xC1},  {Page::Fsk, 0x30, 0xD8}, {Page::Fsk, 0x35, 0x9F},
      {Page::Fsk, 0x3B, 0x02},  {Page::Fsk, 0x40, 0x00}, {Page::Fsk, 0x41, 0x30},
      {Page::Lora, 0x23, 0x40},
  };
  for (const Default& d : defaults) {
    EXPECT_EQ(chip().peek(d.page, d.addr), d.value)
        << (d.page == Page::Lora ? "LoRa" : "FSK") << " register 0x" << std::hex << int(d.addr);
  }

  // Exactly two modem switches: to LoRa for the table's last row and back.
  int switches = 0;
  uint8_t opmode = 0x09;  // FSK, as the chip leaves its reset
  for (const RegWrite& w : RegisterWritesSince(mark)) {
    if (w.addr != reg::kOpMode) continue;
    if ((w.value ^ opmode) & 0x80) ++switches;
    opmode = w.value;
  }
  EXPECT_EQ(switches, 2);

  // DIO0 and DIO1 interrupt at the highest priority; DIO2..DIO4 stay off.
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI0_IRQn));
  EXPECT_TRUE(mcu().nvic().irq_enabled(EXTI1_IRQn));
  EXPECT_EQ(mcu().nvic().group_priority_irqn(EXTI0_IRQn), 0);
  EXPECT_EQ(mcu().nvic().group_priority_irqn(EXTI1_IRQn), 0);
  for (IRQn_Type irqn : {EXTI2_IRQn, EXTI3_IRQn, EXTI4_IRQn})
    EXPECT_FALSE(mcu().nvic().irq_enabled(irqn));
  // Asleep: antenna switch off, debug lines low, reset released.
  EXPECT_FALSE(TxEnable());
  EXPECT_FALSE(RxEnable());
  EXPECT_FALSE(DebugTx());
  EXPECT_FALSE(DebugRx());
  EXPECT_TRUE(mcu().level(Port::F, 6));
}

TEST_F(DriverOnTheBoard, TestApplicationLoRaConfigurationAsTheChipHoldsIt) {
  size_t mark = 0;
  InMainLoop([&] {
    Radio.Init(&callbacks);
    mark = FrameMark();
    ConfigureAsTheApplication();
    Radio.Rx(0);
  });

  EXPECT_TRUE(chip().lora());
  EXPECT_EQ(chip().mode(), kReceive) << "continuous reception";
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);
  EXPECT_EQ(chip().frequency_hz(), 470000000u);
  EXPECT_EQ(Fsk(reg::kFrfMsb), 0x75);
  EXPECT_EQ(Fsk(reg::kFrfMid), 0x80);
  EXPECT_EQ(Fsk(reg::kFrfLsb), 0x00);

  // 125 kHz, 4/5, explicit header.
  EXPECT_EQ(Lr(reg::kLrModemConfig1), 0x72);
  // SF9, CRC on, symbol timeout bits 9..8 zero, no continuous transmit.
  EXPECT_EQ(Lr(reg::kLrModemConfig2), 0x94);
  EXPECT_EQ(Lr(reg::kLrSymbTimeoutLsb), 0x05);
  EXPECT_EQ(Lr(reg::kLrModemConfig3) & 0x08, 0) << "no low data rate optimisation at SF9";
  EXPECT_EQ(Lr(reg::kLrPreambleMsb), 0x00);
  EXPECT_EQ(Lr(reg::kLrPreambleLsb), 0x08);
  EXPECT_EQ(Lr(reg::kLrMaxPayloadLength), 0xFF);
  EXPECT_EQ(Lr(reg::kLrDetectOptimize) & 0x87, 0x03) << "SF7..12 detection, 500 kHz bit clear";
  EXPECT_EQ(Lr(reg::kLrDetectionThreshold), 0x0A);
  EXPECT_EQ(Lr(reg::kLrHighBwOptimize1), 0x03);
  EXPECT_EQ(Lr(reg::kLrIfFreq1), 0x40);
  EXPECT_EQ(Lr(reg::kLrIfFreq2), 0x00);
  // IQ normal in reception.
  EXPECT_EQ(Lr(reg::kLrInvertIq) & 0x41, 0x01);
  EXPECT_EQ(Lr(reg::kLrInvertIq2), 0x1D);
  // Receive interrupts: RX timeout, RX done and CRC error unmasked; DIO0 = RX done.
  EXPECT_EQ(Lr(reg::kLrIrqFlagsMask), 0x1F);
  EXPECT_EQ(Fsk(reg::kDioMapping1) & 0xC0, 0x00);
  // 20 dBm on PA_BOOST with the high-power DAC.
  EXPECT_EQ(Fsk(reg::kPaConfig) & 0x8F, 0x8F);
  EXPECT_EQ(Fsk(reg::kPaDac) & 0x07, 0x07);
  EXPECT_DOUBLE_EQ(chip().output_power_dbm(), 20.0);
  // Explicit header: no payload length and no 500 kHz setting were written.
  EXPECT_TRUE(WritesTo(mark, true, reg::kLrPayloadLength).empty());
  EXPECT_TRUE(WritesTo(mark, true, reg::kLrHighBwOptimize2).empty());

  EXPECT_EQ(SX1276.Settings.LoRa.TxTimeout, 3000u);
  EXPECT_TRUE(SX1276.Settings.LoRa.RxContinuous);
  // Receiving: antenna switch on receive, RX debug line high.
  EXPECT_TRUE(RxEnable());
  EXPECT_FALSE(TxEnable());
  EXPECT_TRUE(DebugRx());
  EXPECT_FALSE(DebugTx());
}

// ================================================================ frequency

TEST_F(DriverOnTheBoard, ChannelAsWrittenToTheChipRoundsToTheNearestStep) {
  struct Case {
    uint32_t freq;
    uint8_t msb, mid, lsb;
    uint32_t tuned;  // what the chip's synthesizer then gives, Hz
  };
  const Case cases[] = {
      {470000000, 0x75, 0x80, 0x00, 470000000},
      {868000000, 0xD9, 0x00, 0x00, 868000000},
      {470000030, 0x75, 0x80, 0x00, 470000000},  // below half a step: down
      {470000031, 0x75, 0x80, 0x01, 470000061},  // above half a step: up
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const Case& c : cases) {
    InMainLoop([&] { Radio.SetChannel(c.freq); });
    EXPECT_EQ(Fsk(reg::kFrfMsb), c.msb) << c.freq;
    EXPECT_EQ(Fsk(reg::kFrfMid), c.mid) << c.freq;
    EXPECT_EQ(Fsk(reg::kFrfLsb), c.lsb) << c.freq;
    EXPECT_EQ(chip().frequency_hz(), c.tuned) << c.freq;
    EXPECT_EQ(SX1276.Settings.Channel, c.freq) << "the frequency passed is kept";
  }
}

// ================================================================ output power

// RegOcp: over-current protection on (bit 5) with OcpTrim in bits 4..0;
// 0x2B is the reset value (100 mA), 0x31 a limit of 140 mA
// (-30 + 10 * 17 mA), above the 120 mA the chip draws at +20 dBm.
TEST_F(DriverOnTheBoard, OutputPowerAsTheChipHoldsItIsClampedToThePaBoostRange) {
  struct Case {
    int8_t requested;
    uint8_t field;  // RegPaConfig bits 3..0
    uint8_t dac;    // RegPaDac bits 2..0
    uint8_t ocp;    // RegOcp
    double dbm;     // what the chip emits
  };
  const Case cases[] = {
      {-5, 0, 0x04, 0x2B, 2},   {1, 0, 0x04, 0x2B, 2},
      {2, 0, 0x04, 0x2B, 2},    {10, 8, 0x04, 0x2B, 10},
      {17, 15, 0x04, 0x2B, 17}, {18, 13, 0x07, 0x31, 18},
      {20, 15, 0x07, 0x31, 20}, {25, 15, 0x07, 0x31, 20},
      {17, 15, 0x04, 0x2B, 17},  // back from the high-power setting
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const Case& c : cases) {
    InMainLoop([&] {
      Radio.SetTxConfig(MODEM_LORA, c.requested, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);
    });
    EXPECT_EQ(Fsk(reg::kPaConfig) & 0x80, 0x80) << "PA_BOOST, " << int(c.requested) << " dBm";
    EXPECT_EQ(Fsk(reg::kPaConfig) & 0x0F, c.field) << int(c.requested) << " dBm";
    EXPECT_EQ(Fsk(reg::kPaDac) & 0x07, c.dac) << int(c.requested) << " dBm";
    EXPECT_EQ(Fsk(reg::kOcp), c.ocp) << int(c.requested) << " dBm";
    EXPECT_DOUBLE_EQ(chip().output_power_dbm(), c.dbm) << int(c.requested) << " dBm";
    EXPECT_EQ(SX1276.Settings.LoRa.Power, c.requested) << "recorded as requested";
  }
}

// At +20 dBm the chip draws about 120 mA: with the reset limit of 100 mA the
// packet goes out weaker than asked; with the limit the driver sets it goes
// out at +20 dBm.
TEST_F(DriverOnTheBoard, TwentyDbmGoesOutWholeWithTheRaisedOverCurrentLimit) {
  InitAndConfigure();
  static uint8_t payload[] = {'h', 'i'};
  const auto sendAndMeasure = [] {
    InMainLoop([] { Radio.Send(payload, sizeof(payload)); });
    RunUntilEvents(Event::TxDone, EventsOf(Event::TxDone).size() + 1, 1 * kSec);
    return SentByTheChip().back().power_dbm;
  };
  ASSERT_EQ(Fsk(reg::kOcp), 0x31);
  EXPECT_DOUBLE_EQ(sendAndMeasure(), 20.0);

  chip().poke(Page::Fsk, reg::kOcp, 0x2B);  // the limit left at its reset value
  EXPECT_LT(sendAndMeasure(), 20.0);
}

// ================================================================ FSK bandwidths

TEST_F(DriverOnTheBoard, FskBandwidthTableEdgesInRegRxBwAndRegAfcBw) {
  struct Case {
    uint32_t bw;
    uint8_t value;  // mantissa bits 4..3, exponent bits 2..0
  };
  const Case cases[] = {
      {2600, 0x17},
      {3099, 0x17},
      {3100, 0x0F},
      {10400, 0x15},
      {83332, 0x03},
      {83333, 0x12},
      {124999, 0x0A},
      {125000, 0x02},
      {249999, 0x09},
      {250000, 0x01},
      {299999, 0x01},
      // Outside the table the nearest row is taken.
      {2599, 0x17},
      {300000, 0x01},
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The AFC bandwidth takes the row of the next case, so that the two
    // registers cannot be swapped unnoticed.
    const Case& rx = cases[i];
    const Case& afc = cases[(i + 1) % std::size(cases)];
    InMainLoop([&] {
      Radio.SetRxConfig(MODEM_FSK, rx.bw, 4800, 0, afc.bw, 5, 0, false, 0, true, false, 0, false,
                        true);
    });
    EXPECT_FALSE(chip().lora());
    EXPECT_EQ(Fsk(reg::kRxBw), rx.value) << "RegRxBw for " << rx.bw << " Hz";
    EXPECT_EQ(Fsk(reg::kAfcBw), afc.value) << "RegAfcBw for " << afc.bw << " Hz";
  }
}

// ================================================================ time on air

TEST_F(DriverOnTheBoard, TimeOnAirAgreesWithTheAirTimeOnTheChannel) {
  struct Case {
    uint32_t bw;  // index
    uint32_t sf;
    uint8_t cr;
    uint16_t preamble;
    bool fixLen;
    uint8_t payload;
    bool crc;
    uint32_t ms;  // 0: no worked figure, the channel alone decides
  };
  const Case cases[] = {
      {0, 9, 1, 8, false, 5, true, 124},    // the test application's packets
      {0, 7, 1, 8, false, 10, true, 42},    //
      {0, 12, 1, 8, false, 10, true, 992},  // low data rate optimisation
      {1, 12, 4, 8, false, 10, true, 0},    // low data rate optimisation at 250 kHz
      {1, 11, 2, 16, true, 64, false, 0},   //
      {2, 8, 3, 6, false, 255, true, 0},    //
      {2, 7, 1, 8, false, 1, false, 0},     //
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const Case& c : cases) {
    const std::vector<uint8_t> payload = Pattern(c.payload, static_cast<uint8_t>(c.sf));
    const size_t sentBefore = SentByTheChip().size();
    const size_t doneBefore = EventsOf(Event::TxDone).size();
    uint32_t toa = 0;
    InMainLoop([&] {
      Radio.SetChannel(868000000);
      Radio.SetTxConfig(MODEM_LORA, 14, 0, c.bw, c.sf, c.cr, c.preamble, c.fixLen, c.crc, false, 0,
                        false, 5000);
      toa = Radio.TimeOnAir(MODEM_LORA, c.bw, c.sf, c.cr, c.preamble, c.fixLen, c.payload, c.crc);
      std::vector<uint8_t> copy = payload;
      Radio.Send(copy.data(), c.payload);
    });
    RunUntilEvents(Event::TxDone, doneBefore + 1, 5 * kSec);
    const auto sent = SentByTheChip();
    ASSERT_EQ(sent.size(), sentBefore + 1) << "SF" << c.sf << " bw " << c.bw;
    const sim::Transmission& t = sent.back();
    EXPECT_EQ(t.payload, payload);
    EXPECT_EQ(t.lora.sf, c.sf);
    EXPECT_EQ(t.lora.bandwidth, c.bw + 7);
    EXPECT_EQ(t.lora.coding_rate, c.cr);
    EXPECT_EQ(t.lora.preamble, c.preamble);
    EXPECT_EQ(t.lora.implicit_header, c.fixLen);
    EXPECT_EQ(t.lora.crc_on, c.crc);
    const Time air = t.duration();
    EXPECT_EQ((air + kMs - 1) / kMs, toa) << "SF" << c.sf << " bw " << c.bw << " payload "
                                          << int(c.payload) << ": on the air " << air << " ns";
    if (c.ms != 0) {
      EXPECT_EQ(toa, c.ms) << "SF" << c.sf << " payload " << int(c.payload);
    }
    // TxDone comes when the packet has left the air.
    ASSERT_EQ(EventsOf(Event::TxDone).size(), doneBefore + 1);
    EXPECT_GE(EventsOf(Event::TxDone).back().time, t.end);
    EXPECT_LT(EventsOf(Event::TxDone).back().time, t.end + 1 * kMs);
  }
}

// At SF6 the driver's formula counts a 12-symbol preamble floor and two more
// symbols than the transceiver sends, so it only bounds the air time.
TEST_F(DriverOnTheBoard, TimeOnAirAtSf6IsNotLessThanTheAirTime) {
  InMainLoop([] { Radio.Init(&callbacks); });
  uint32_t toa = 0;
  InMainLoop([&] {
    Radio.SetTxConfig(MODEM_LORA, 14, 0, 2, 6, 1, 8, true, false, false, 0, false, 5000);
    toa = Radio.TimeOnAir(MODEM_LORA, 2, 6, 1, 8, true, 10, false);
    uint8_t packet[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Radio.Send(packet, sizeof(packet));
  });
  RunUntilEvents(Event::TxDone, 1, 1 * kSec);
  const auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toa, 6u);
  EXPECT_GE(Time{toa} * kMs, sent[0].duration());
}

// ================================================================ FSK transmission

// One FSK packet on the board: its length mode, its size and the FIFO
// bursts that carry it (the length byte first with variable length).
struct FskPacketCase {
  const char* name;
  bool fixLen;
  uint8_t size;
  std::vector<size_t> bursts;
};

void PrintTo(const FskPacketCase& c, std::ostream* os) { *os << c.name; }

class FskSend : public DriverOnTheBoard, public ::testing::WithParamInterface<FskPacketCase> {
 protected:
  // 50 kbit/s, 25 kHz deviation, preamble 5, CRC on, length mode as given.
  void Configure(bool fixLen) {
    InMainLoop([fixLen] {
      Radio.Init(&callbacks);
      Radio.SetChannel(868000000);
      Radio.SetTxConfig(MODEM_FSK, 14, 25000, 0, 50000, 0, 5, fixLen, true, false, 0, false, 3000);
    });
  }
  void Send(const std::vector<uint8_t>& payload) {
    InMainLoop([&] {
      std::vector<uint8_t> copy = payload;
      Radio.Send(copy.data(), static_cast<uint8_t>(copy.size()));
    });
    RunUntilEvents(Event::TxDone, 1, 200 * kMs);
  }
};

// A packet that fits the 64-byte FIFO with its length byte goes in with one
// burst before the transmitter starts. A longer one goes in 32 bytes at a
// time: the first chunk before the start, the others each time the FIFO
// level (DIO1) falls below the threshold of 31 while the packet is on the
// air. Either way the FIFO neither overflows nor runs dry, and the packet
// goes out whole.
TEST_P(FskSend, PacketGoesOutWholeThroughTheFifo) {
  const FskPacketCase& c = GetParam();
  Configure(c.fixLen);
  const std::vector<uint8_t> payload = Pattern(c.size, static_cast<uint8_t>(c.size));
  const size_t mark = FrameMark();
  Send(payload);

  ASSERT_EQ(EventsOf(Event::TxDone).size(), 1u);
  EXPECT_EQ(EventsOf(Event::TxDone)[0].exception, ExceptionOf(EXTI0_IRQn));
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  const auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].modem, sim::Modem::Fsk);
  EXPECT_EQ(sent[0].frequency_hz, 868000000u);
  EXPECT_NEAR(sent[0].fsk.bitrate, 50000, 50);
  EXPECT_EQ(sent[0].fsk.variable_length, !c.fixLen);
  // 25000 Hz is 410 synthesizer steps (0x019A), 25024 Hz.
  EXPECT_EQ(Fsk(0x04), 0x01);
  EXPECT_EQ(Fsk(0x05), 0x9A);
  EXPECT_NEAR(sent[0].fsk.deviation_hz, 25000, 31);
  EXPECT_EQ(chip().counters().fifo_overruns, 0u) << "the FIFO overflowed";
  EXPECT_EQ(chip().counters().fifo_underruns, 0u) << "the FIFO ran dry";
  ASSERT_EQ(sent[0].payload.size(), c.size);
  EXPECT_EQ(sent[0].payload, payload);

  const auto fifo = FifoAccessesSince(mark);
  std::vector<size_t> bursts;
  std::vector<uint8_t> written;
  for (const FifoAccess& a : fifo) {
    EXPECT_TRUE(a.write);
    bursts.push_back(a.data.size());
    written.insert(written.end(), a.data.begin(), a.data.end());
  }
  EXPECT_EQ(bursts, c.bursts);
  std::vector<uint8_t> expected = payload;
  if (!c.fixLen) expected.insert(expected.begin(), c.size);
  EXPECT_EQ(written, expected);
  if (c.fixLen) {
    EXPECT_EQ(Fsk(0x32), c.size) << "RegPayloadLength";
  }
  // Everything after the first payload burst is a refill during the packet.
  const size_t beforeStart = c.fixLen ? 1 : 2;
  for (size_t i = beforeStart; i < fifo.size(); ++i) {
    EXPECT_GT(fifo[i].time, sent[0].start) << "burst " << i;
    EXPECT_LT(fifo[i].time, sent[0].end) << "burst " << i;
  }
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FskSend,
    ::testing::Values(
        // With its length byte a 63-byte packet fills the FIFO exactly.
        FskPacketCase{"Variable63", false, 63, {1, 63}},
        FskPacketCase{"Variable64", false, 64, {1, 32, 32}},
        FskPacketCase{"Variable65", false, 65, {1, 32, 32, 1}},
        FskPacketCase{"Variable100", false, 100, {1, 32, 32, 32, 4}},
        FskPacketCase{"Variable255", false, 255, {1, 32, 32, 32, 32, 32, 32, 32, 31}},
        // Without a length byte 64 bytes fill the FIFO exactly.
        FskPacketCase{"Fixed64", true, 64, {64}}, FskPacketCase{"Fixed65", true, 65, {32, 32, 1}}),
    [](const ::testing::TestParamInfo<FskPacketCase>& info) { return info.param.name; });

// ================================================================ FSK reception

// FSK reception at 4800 bit/s, variable length, CRC on; `rxContinuous` and the
// sync-word timeout in bytes as given.
void ConfigureFskReception(bool continuous, uint16_t symbTimeout) {
  Radio.SetChannel(868000000);
  Radio.SetRxConfig(MODEM_FSK, 50000, 4800, 0, 83333, 5, symbTimeout, false, 0, true, false, 0,
                    false, continuous);
}

sim::Transmission FskPacket(std::vector<uint8_t> payload) {
  sim::Transmission t;
  t.frequency_hz = 868000000;
  t.modem = sim::Modem::Fsk;
  t.fsk.bitrate = 4800;
  t.fsk.whitening = true;  // the register defaults switch whitening on
  t.rssi_dbm = -60;
  t.snr_db = 30;
  t.payload = std::move(payload);
  return t;
}

TEST_F(DriverOnTheBoard, HundredByteFskPacketArrivesThroughFifoLevelInterrupts) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureFskReception(true, 0);
    Radio.Rx(0);
  });
  const size_t mark = FrameMark();
  const std::vector<uint8_t> first = Pattern(100, 1);
  const std::vector<uint8_t> second = Pattern(100, 77);
  for (const auto* payload : {&first, &second}) {
    channel().inject(FskPacket(*payload));
    RunUntilEvents(Event::RxDone, payload == &first ? 1 : 2, 1 * kSec);
  }

  const auto rx = EventsOf(Event::RxDone);
  ASSERT_EQ(rx.size(), 2u) << "continuous reception restarts after each packet";
  EXPECT_EQ(rx[0].payload, first);
  EXPECT_EQ(rx[1].payload, second);
  EXPECT_EQ(rx[0].size, 100);
  EXPECT_EQ(rx[0].snr, 0);
  // The RSSI of an FSK packet is captured at the sync-word interrupt (DIO2),
  // which this board does not route: it stays at its initial 0.
  EXPECT_EQ(rx[0].rssi, 0);
  EXPECT_EQ(rx[0].exception, ExceptionOf(EXTI0_IRQn));
  EXPECT_TRUE(EventsOf(Event::RxError).empty());

  // Each FIFO-level interrupt takes one byte fewer than the threshold of 31
  // (the first also the length byte); payload ready takes the rest.
  std::vector<size_t> reads;
  for (const FifoAccess& a : FifoAccessesSince(mark)) {
    if (!a.write) reads.push_back(a.data.size());
  }
  const std::vector<size_t> perPacket = {1, 30, 30, 30, 10};
  std::vector<size_t> expected = perPacket;
  expected.insert(expected.end(), perPacket.begin(), perPacket.end());
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(chip().counters().fifo_overruns, 0u);
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);
}

TEST_F(DriverOnTheBoard, FskCrcErrorIsReportedAndTheNextPacketArrivesClean) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureFskReception(true, 0);
    Radio.Rx(0);
  });
  const size_t mark = FrameMark();
  sim::Transmission bad = FskPacket(Pattern(20, 4));
  bad.corrupted = true;
  channel().inject(bad);
  RunUntilEvents(Event::RxError, 1, 200 * kMs);
  ASSERT_EQ(EventsOf(Event::RxError).size(), 1u);
  EXPECT_EQ(EventsOf(Event::RxError)[0].exception, ExceptionOf(EXTI0_IRQn));
  EXPECT_TRUE(EventsOf(Event::RxDone).empty());
  for (const FifoAccess& a : FifoAccessesSince(mark)) {
    EXPECT_TRUE(a.write) << "the damaged packet is not read";
  }
  EXPECT_TRUE(chip().fsk_fifo().empty()) << "clearing the overrun flag empties the FIFO";
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);

  const std::vector<uint8_t> good = Pattern(20, 5);
  channel().inject(FskPacket(good));
  RunUntilEvents(Event::RxDone, 1, 200 * kMs);
  const auto rx = EventsOf(Event::RxDone);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].payload, good);
}

// The sync-word timer of a single FSK reception is meant to stop at the
// sync-address interrupt (DIO2), which this board does not route; it then
// runs on until a FIFO-level or payload-ready interrupt. A packet whose sync
// word comes in time but whose end comes after the timeout is lost: the
// chip receives it whole, the application gets RxTimeout. This documents
// the limitation.
TEST_F(DriverOnTheBoard, FskSingleReceptionIsCutByTheSyncWordTimerOnThisBoard) {
  // 30 bytes at 4800 bit/s: a 50 ms timeout.
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureFskReception(false, 30);
    Radio.Rx(0);
  });
  EXPECT_EQ(SX1276.Settings.Fsk.RxSingleTimeout, 50u);
  // Preamble and sync word end after 13 ms; the packet after 52 ms.
  channel().inject(FskPacket(Pattern(20, 6)));
  RunFor(200 * kMs);

  EXPECT_EQ(chip().counters().rx_packets, 1u) << "the chip received the packet";
  EXPECT_EQ(EventsOf(Event::RxTimeout).size(), 1u);
  EXPECT_TRUE(EventsOf(Event::RxDone).empty());
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
}

// ================================================================ LoRa reception

struct PacketFigures {
  uint32_t freq;
  double rssiDbm;  // level at the receiver
  double snrDb;
  uint8_t rawSnr;   // RegPktSnrValue as the chip then holds it
  uint8_t rawRssi;  // RegPktRssiValue
  int16_t rssi;     // what RxDone reports
  int8_t snr;
};

// Packet strength = band offset + raw + raw / 16 (+ SNR when negative); SNR in
// quarter dB rounded to the nearest dB. Offsets: -164 dB up to 525 MHz, -157
// dB above.
const PacketFigures kFigures[] = {
    {470000000, -74.0, -10.0, 0xD8, 100, -68, -10},  // negative SNR lowers the figure
    {868000000, -50.3, 7.5, 0x1E, 100, -51, 8},      // positive SNR is ignored
    {525000000, -57.3, 5.0, 0x14, 100, -58, 5},      // the band edge is still low band
    {470000000, -70.0, -0.75, 0xFD, 95, -65, -1},    // -3 quarter dB round to -1
    {470000000, -55.0, 0.5, 0x02, 102, -56, 1},      // 2 quarter dB round up to 1
    {868000000, -40.0, 25.0, 0x28, 110, -41, 10},    // a strong packet's SNR saturates at +10
    {470000000, -40.0, 31.0, 0x28, 116, -41, 10},    // and on the low band
    {868000000, -125.0, -8.25, 0xDF, 40, -123, -8},  // weak, high band: -157 + 40 + 2 - 8
};

class LoRaReception : public DriverOnTheBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(LoRaReception, RxDoneCarriesThePacketAndItsFigures) {
  const bool continuous = GetParam();
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const PacketFigures& f : kFigures) {
    events.clear();
    InMainLoop([&] {
      Radio.SetChannel(f.freq);
      Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, continuous);
      Radio.Rx(0);
    });
    const std::vector<uint8_t> payload = Pattern(12, static_cast<uint8_t>(f.rawSnr));
    channel().inject(LoRaPacket(f.freq, payload, f.rssiDbm, f.snrDb));
    RunUntilEvents(Event::RxDone, 1, 400 * kMs);

    EXPECT_EQ(Lr(reg::kLrPktSnrValue), f.rawSnr) << f.freq << " " << f.snrDb;
    EXPECT_EQ(Lr(reg::kLrPktRssiValue), f.rawRssi) << f.freq << " " << f.rssiDbm;
    const auto rx = EventsOf(Event::RxDone);
    ASSERT_EQ(rx.size(), 1u) << f.freq << " " << f.snrDb;
    EXPECT_EQ(rx[0].payload, payload);
    EXPECT_EQ(rx[0].rssi, f.rssi) << f.freq << " " << f.rssiDbm << " dBm, SNR " << f.snrDb;
    EXPECT_EQ(rx[0].snr, f.snr) << f.freq << " SNR " << f.snrDb;
    EXPECT_EQ(rx[0].exception, ExceptionOf(EXTI0_IRQn));
    EXPECT_EQ(Lr(reg::kLrIrqFlags), 0) << "RX done cleared";
    EXPECT_FALSE(chip().dio(0));
    if (continuous) {
      EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);
      EXPECT_EQ(chip().mode(), kReceive);
    } else {
      EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
      EXPECT_EQ(chip().mode(), kStandby) << "single reception ends in standby";
    }
  }
}

TEST_P(LoRaReception, CrcErrorGivesRxErrorAndNoRxDone) {
  const bool continuous = GetParam();
  InMainLoop([&] {
    Radio.Init(&callbacks);
    Radio.SetChannel(470000000);
    Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, continuous);
    Radio.Rx(0);
  });
  const size_t mark = FrameMark();
  sim::Transmission t = LoRaPacket(470000000, Bytes("damaged"), -60, 10);
  t.corrupted = true;
  channel().inject(t);
  RunUntilEvents(Event::RxError, 1, 400 * kMs);
  RunFor(50 * kMs);

  ASSERT_EQ(EventsOf(Event::RxError).size(), 1u);
  EXPECT_EQ(EventsOf(Event::RxError)[0].exception, ExceptionOf(EXTI0_IRQn));
  EXPECT_TRUE(EventsOf(Event::RxDone).empty());
  EXPECT_EQ(chip().counters().crc_errors, 1u);
  EXPECT_EQ(Lr(reg::kLrIrqFlags), 0) << "RX done and CRC error cleared";
  for (const FifoAccess& a : FifoAccessesSince(mark)) {
    EXPECT_TRUE(a.write) << "the damaged packet is not read";
  }
  EXPECT_EQ(Radio.GetStatus(), continuous ? RF_RX_RUNNING : RF_IDLE);
}

// Payload sizes from empty to the largest the chip is allowed to take.
TEST_F(DriverOnTheBoard, LoRaPacketsFromEmptyToFullSize) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.Rx(0);
  });
  for (const size_t size : {0u, 1u, 254u, 255u}) {
    events.clear();
    const std::vector<uint8_t> payload = Pattern(size, static_cast<uint8_t>(size));
    channel().inject(LoRaPacket(470000000, payload, -60, 8));
    RunUntilEvents(Event::RxDone, 1, 3 * kSec);
    const auto rx = EventsOf(Event::RxDone);
    ASSERT_EQ(rx.size(), 1u) << size << " bytes";
    EXPECT_EQ(rx[0].size, size);
    EXPECT_EQ(rx[0].payload, payload) << size << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Mode, LoRaReception, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Continuous" : "Single"; });

// ================================================================ receive timeouts

TEST_F(DriverOnTheBoard, SingleLoRaReceptionTimesOutOnDio1) {
  Time start = 0;
  InMainLoop([&] {
    Radio.Init(&callbacks);
    Radio.SetChannel(470000000);
    Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, false);
    start = now();
    Radio.Rx(0);
  });
  RunFor(100 * kMs);

  const auto timeouts = EventsOf(Event::RxTimeout);
  ASSERT_EQ(timeouts.size(), 1u);
  // Five SF9 symbols at 125 kHz: 5 x 4.096 ms.
  const Time symbols = 5 * 4096 * kUs;
  EXPECT_GE(timeouts[0].time - start, symbols);
  EXPECT_LT(timeouts[0].time - start, symbols + 1 * kMs);
  EXPECT_EQ(timeouts[0].exception, ExceptionOf(EXTI1_IRQn));
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  EXPECT_EQ(Lr(reg::kLrIrqFlags), 0) << "RX timeout cleared";
  EXPECT_FALSE(chip().dio(1));
  EXPECT_EQ(chip().mode(), kStandby);
}

TEST_F(DriverOnTheBoard, ReceiveTimersEndWithRxTimeoutFromTheMainLoop) {
  struct Case {
    const char* name;
    std::function<void()> configure;
    uint32_t rxTimeout;  // argument of Rx
    Time after;          // when RxTimeout is due
    RadioState_t stateAfter;
    uint8_t chipModeAfter;
  };
  const Case cases[] = {
      // LoRa continuous reception with a receive timer: the reception goes on.
      {"LoRa continuous",
       [] {
         Radio.SetChannel(470000000);
         Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
       },
       100, 100 * kMs, RF_RX_RUNNING, kReceive},
      // FSK single reception: 5 bytes at 4800 bit/s give an 8 ms sync-word timer.
      {"FSK single", [] { ConfigureFskReception(false, 5); }, 0, 8 * kMs, RF_IDLE, kReceive},
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const Case& c : cases) {
    events.clear();
    Time start = 0;
    InMainLoop([&] {
      c.configure();
      start = now();
      Radio.Rx(c.rxTimeout);
    });
    RunFor(c.after + 50 * kMs);
    const auto timeouts = EventsOf(Event::RxTimeout);
    ASSERT_EQ(timeouts.size(), 1u) << c.name;
    EXPECT_GE(timeouts[0].time - start, c.after - 1 * kMs) << c.name;
    EXPECT_LE(timeouts[0].time - start, c.after + 1 * kMs) << c.name;
    EXPECT_EQ(timeouts[0].exception, 0) << c.name << ": main loop";
    EXPECT_EQ(Radio.GetStatus(), c.stateAfter) << c.name;
    EXPECT_EQ(chip().mode(), c.chipModeAfter) << c.name;
  }
}

// ================================================================ CAD

// DIO3 (CAD done) has no enabled interrupt on this board, so CadDone cannot
// reach the application by itself; the result stays in the chip. Routed by
// hand through the board's DIO dispatch, the driver then reports and clears it.
TEST_F(DriverOnTheBoard, CadResultStaysInTheChipUntilDio3IsRouted) {
  struct Case {
    bool activity;
    uint8_t flags;
  };
  const Case cases[] = {{false, kIrqCadDone}, {true, kIrqCadDone | kIrqCadDetected}};
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
  });
  for (const Case& c : cases) {
    events.clear();
    if (c.activity) {
      channel().inject(LoRaPacket(470000000, Pattern(30, 5), -80, 5));
      RunFor(10 * kMs);
    }
    mcu().write32(sim::Exti::kBase + sim::Exti::PR,
                  1u << 3);  // DIO3 also rises in FSK (FIFO empty): start afresh
    InMainLoop([] { Radio.StartCad(); });
    RunFor(20 * kMs);  // two SF9 symbols and more

    EXPECT_TRUE(EventsOf(Event::CadDone).empty()) << "no DIO3 interrupt on this board";
    EXPECT_EQ(Lr(reg::kLrIrqFlags), c.flags) << "activity " << c.activity;
    EXPECT_TRUE(chip().dio(3));
    EXPECT_TRUE(mcu().level(Port::F, 3));
    EXPECT_TRUE(mcu().exti().pending(3)) << "the edge is latched but not enabled";
    EXPECT_EQ(Radio.GetStatus(), RF_CAD);
    EXPECT_EQ(chip().mode(), kStandby) << "the chip returns to standby after CAD";

    InMainLoop([] { DIO_IRQ_Handler(3); });
    const auto cad = EventsOf(Event::CadDone);
    ASSERT_EQ(cad.size(), 1u);
    EXPECT_EQ(cad[0].detected, c.activity);
    EXPECT_EQ(Lr(reg::kLrIrqFlags), 0) << "CAD flags cleared";
    EXPECT_FALSE(chip().dio(3));
    EXPECT_EQ(Radio.GetStatus(), RF_CAD);
    RunFor(300 * kMs);  // the peer's packet is over
  }
}

// ================================================================ transmit timeout

struct TxFault {
  const char* name;
  std::function<void()> inject;  // right after the send
  bool chipAnswers;
};

void PrintTo(const TxFault& fault, std::ostream* os) { *os << fault.name; }

class TransmitTimeout : public DriverOnTheBoard, public ::testing::WithParamInterface<TxFault> {};

TEST_P(TransmitTimeout, RecoveryResetsAndReinitialisesTheChipAndReportsOnce) {
  const TxFault& fault = GetParam();
  Time sentAt = 0;
  InMainLoop([&] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.SetPublicNetwork(true);
  });
  const uint64_t resetsBefore = chip().counters().resets;
  const uint64_t calibrationsBefore = chip().counters().image_calibrations;
  InMainLoop([&] {
    sentAt = now();
    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    Radio.Send(hello, sizeof(hello));
  });
  fault.inject();
  const size_t mark = FrameMark();
  recorded().pins.clear();
  RunFor(2900 * kMs);
  EXPECT_TRUE(EventsOf(Event::TxTimeout).empty()) << "not before 3000 ms";
  EXPECT_EQ(Radio.GetStatus(), RF_TX_RUNNING);
  RunFor(10 * kSec);

  EXPECT_TRUE(EventsOf(Event::TxDone).empty());
  const auto timeouts = EventsOf(Event::TxTimeout);
  ASSERT_EQ(timeouts.size(), 1u) << "reported once";
  EXPECT_EQ(timeouts[0].exception, 0) << "main loop";
  EXPECT_GE(timeouts[0].time - sentAt, 3000 * kMs);
  EXPECT_LT(timeouts[0].time - sentAt, 3100 * kMs) << "reset and calibrations included";
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  EXPECT_EQ(SX1276.Settings.Modem, MODEM_LORA);
  // The settings keep the configuration; the chip does not.
  EXPECT_EQ(SX1276.Settings.LoRa.Datarate, 9u);
  EXPECT_EQ(SX1276.Settings.LoRa.TxTimeout, 3000u);
  EXPECT_TRUE(SX1276.Settings.LoRa.PublicNetwork);

  // The reset line was pulsed low for at least a millisecond.
  const auto reset = recorded().pins.of(Port::F, 6);
  ASSERT_GE(reset.size(), 2u);
  EXPECT_FALSE(reset[0].level);
  EXPECT_TRUE(reset[1].level);
  EXPECT_GE(reset[1].time - reset[0].time, 1 * kMs);
  EXPECT_GE(reset[0].time - sentAt, 2999 * kMs);

  if (!fault.chipAnswers) return;
  EXPECT_EQ(chip().counters().resets - resetsBefore, 1u);
  EXPECT_EQ(chip().counters().image_calibrations - calibrationsBefore, 2u);
  EXPECT_TRUE(chip().lora());
  EXPECT_EQ(chip().mode(), kSleep);
  EXPECT_EQ(Lr(reg::kLrSyncWord), 0x34) << "public network restored";
  EXPECT_EQ(Lr(reg::kLrMaxPayloadLength), 0x40) << "register defaults written again";
  EXPECT_EQ(Fsk(0x35), 0x9F);
  EXPECT_EQ(chip().frequency_hz(), kResetFrequency) << "tuned to what the reset chip held";
  EXPECT_EQ(SX1276.Settings.Channel, kResetFrequency);
  EXPECT_EQ(Lr(reg::kLrModemConfig2) >> 4, 7) << "the configuration is not re-applied";

  // Order: calibration, sleep, defaults ending with the LoRa row, the switch
  // to FSK, then the sync word in LoRa; all before TxTimeout.
  const auto writes = RegisterWritesSince(mark);
  auto first = [&](auto pred) {
    return std::find_if(writes.begin(), writes.end(), pred) - writes.begin();
  };
  const auto calibration = first([](const RegWrite& w) {
    return !w.loraPage && w.addr == reg::kImageCal && (w.value & 0x40);
  });
  const auto lastDefault = first([](const RegWrite& w) {
    return w.loraPage && w.addr == reg::kLrMaxPayloadLength && w.value == 0x40;
  });
  const auto toFsk = std::find_if(writes.begin() + lastDefault, writes.end(),
                                  [](const RegWrite& w) {
                                    return w.addr == reg::kOpMode && (w.value & 0x80) == 0;
                                  }) -
                     writes.begin();
  const auto syncWord = first([](const RegWrite& w) {
    return w.loraPage && w.addr == reg::kLrSyncWord && w.value == 0x34;
  });
  const auto size = static_cast<long>(writes.size());
  ASSERT_LT(syncWord, size);
  EXPECT_LT(calibration, lastDefault);
  EXPECT_LT(lastDefault, toFsk);
  EXPECT_LT(toFsk, syncWord);
  EXPECT_LE(writes[static_cast<size_t>(syncWord)].time, timeouts[0].time);

  // What the test application does next: a continuous reception, which runs
  // on the transceiver's defaults.
  InMainLoop([] { Radio.Rx(0); });
  EXPECT_EQ(chip().mode(), kReceive);
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, TransmitTimeout,
    ::testing::Values(
        // TX done masked in the chip after the send: DIO0 never rises.
        TxFault{"StuckDio0", [] { chip().poke(Page::Lora, reg::kLrIrqFlagsMask, 0xFF); }, true},
        // The transceiver stops answering: nothing on SPI, no DIO.
        TxFault{"ChipGone",
                [] {
                  sim::BoardOptions o = sim::native_board().options();
                  o.chip_present = false;
                  sim::native_board().configure(o);
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// ================================================================ send from sleep

TEST_F(DriverOnTheBoard, LoRaSendFromSleepWakesTheChipWaitsThenTransmits) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.Sleep();
  });
  ASSERT_EQ(chip().mode(), kSleep);
  ASSERT_TRUE(chip().lora());
  const size_t mark = FrameMark();
  InMainLoop([] {
    uint8_t packet[] = {'w', 'o', 'r', 'l', 'd'};
    Radio.Send(packet, sizeof(packet));
  });
  RunUntilEvents(Event::TxDone, 1, 500 * kMs);

  // Standby first, the FIFO write after at least one tick, transmit last.
  const auto writes = RegisterWritesSince(mark);
  const auto standby = std::find_if(writes.begin(), writes.end(), [](const RegWrite& w) {
    return w.addr == reg::kOpMode && (w.value & 0x07) == kStandby;
  });
  const auto transmit = std::find_if(writes.begin(), writes.end(), [](const RegWrite& w) {
    return w.addr == reg::kOpMode && (w.value & 0x07) == kTransmit;
  });
  ASSERT_NE(standby, writes.end());
  ASSERT_NE(transmit, writes.end());
  const auto fifo = FifoAccessesSince(mark);
  ASSERT_EQ(fifo.size(), 1u);
  EXPECT_TRUE(fifo[0].write);
  EXPECT_EQ(fifo[0].data, Bytes("world"));
  EXPECT_LT(standby->time, fifo[0].time);
  EXPECT_LT(fifo[0].time, transmit->time);
  const Time period = mcu().systick().period();
  const Time phase = mcu().systick().next_expiry() % period;
  const auto ticksBefore = [&](Time t) { return (t + period - phase) / period; };
  EXPECT_GT(ticksBefore(fifo[0].time), ticksBefore(standby->time))
      << "a tick passes between the wake-up and the FIFO write";

  const auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Bytes("world")) << "the FIFO was written while awake";
  ASSERT_EQ(EventsOf(Event::TxDone).size(), 1u);
}

// ================================================================ packet filters of the chip

// The sync word (public or private network) and the IQ setting decide which
// peers the transceiver hears at all.
TEST_F(DriverOnTheBoard, SyncWordAndIqSettingDecideWhichPacketsArrive) {
  struct Case {
    bool publicNetwork;
    uint8_t peerSyncWord;
    bool iqInverted;  // the driver's reception setting
    bool peerIqInverted;
    bool received;
  };
  const Case cases[] = {
      {false, 0x12, false, false, true}, {false, 0x34, false, false, false},
      {true, 0x34, false, false, true},  {true, 0x12, false, false, false},
      {false, 0x12, true, true, true},   {false, 0x12, true, false, false},
      {false, 0x12, false, true, false},
  };
  InMainLoop([] { Radio.Init(&callbacks); });
  for (const Case& c : cases) {
    events.clear();
    InMainLoop([&] {
      Radio.SetPublicNetwork(c.publicNetwork);
      Radio.SetChannel(470000000);
      Radio.SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, c.iqInverted, true);
      Radio.Rx(0);
    });
    EXPECT_EQ(Lr(reg::kLrSyncWord), c.publicNetwork ? 0x34 : 0x12);
    EXPECT_EQ(Lr(reg::kLrInvertIq) & 0x40, c.iqInverted ? 0x40 : 0x00);
    EXPECT_EQ(Lr(reg::kLrInvertIq2), c.iqInverted ? 0x19 : 0x1D);
    sim::Transmission t = LoRaPacket(470000000, Bytes("filtered?"), -70, 10);
    t.lora.sync_word = c.peerSyncWord;
    t.lora.iq_inverted = c.peerIqInverted;
    channel().inject(t);
    RunFor(400 * kMs);
    EXPECT_EQ(EventsOf(Event::RxDone).size(), c.received ? 1u : 0u)
        << "public " << c.publicNetwork << ", peer sync 0x" << std::hex << int(c.peerSyncWord)
        << ", IQ inverted " << c.iqInverted << ", peer " << c.peerIqInverted;
  }

  // Sending with IQ inversion inverts the emitted packet.
  InMainLoop([] {
    Radio.SetTxConfig(MODEM_LORA, 14, 0, 0, 9, 1, 8, false, true, false, 0, true, 3000);
    uint8_t packet[] = {1, 2, 3};
    Radio.Send(packet, sizeof(packet));
  });
  RunUntilEvents(Event::TxDone, 1, 500 * kMs);
  const auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].lora.iq_inverted);
  EXPECT_EQ(sent[0].lora.sync_word, 0x12);
}

// The transceiver drops a packet whose header announces more than its
// maximum payload length.
TEST_F(DriverOnTheBoard, MaxPayloadLengthLimitsWhatTheChipAccepts) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.SetMaxPayloadLength(MODEM_LORA, 64);
    Radio.Rx(0);
  });
  EXPECT_EQ(Lr(reg::kLrMaxPayloadLength), 64);
  channel().inject(LoRaPacket(470000000, Pattern(65, 1), -70, 10));
  RunFor(600 * kMs);
  EXPECT_TRUE(EventsOf(Event::RxDone).empty());
  EXPECT_EQ(chip().counters().header_errors, 1u);

  const std::vector<uint8_t> payload = Pattern(64, 2);
  channel().inject(LoRaPacket(470000000, payload, -70, 10));
  RunUntilEvents(Event::RxDone, 1, 600 * kMs);
  const auto rx = EventsOf(Event::RxDone);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].payload, payload);
}

// ================================================================ channel operations

TEST_F(DriverOnTheBoard, ContinuousWaveIsACarrierUntilTheTransmitTimer) {
  Time start = 0;
  InMainLoop([&] {
    Radio.Init(&callbacks);
    start = now();
    Radio.SetTxContinuousWave(470000000, 20, 2);
  });
  EXPECT_FALSE(chip().lora());
  EXPECT_EQ(chip().mode(), kTransmit);
  EXPECT_EQ(Fsk(0x31) & 0x40, 0x00) << "continuous data mode";
  EXPECT_EQ(Radio.GetStatus(), RF_TX_RUNNING);
  EXPECT_TRUE(TxEnable());
  EXPECT_TRUE(DebugTx());
  RunFor(1 * kSec);
  auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].carrier);
  EXPECT_EQ(sent[0].frequency_hz, 470000000u);
  EXPECT_DOUBLE_EQ(sent[0].power_dbm, 20.0);
  EXPECT_EQ(sent[0].end, sim::kNever) << "still on after 1 s";
  EXPECT_TRUE(EventsOf(Event::TxTimeout).empty());

  RunFor(2 * kSec);
  const auto timeouts = EventsOf(Event::TxTimeout);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].exception, 0);
  sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].end - start, 1999 * kMs) << "the carrier lasts its 2 s";
  EXPECT_LT(sent[0].end - start, 2010 * kMs) << "and ends with the recovery's reset";
  EXPECT_LE(sent[0].end, timeouts[0].time);
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  EXPECT_TRUE(chip().lora());
  EXPECT_EQ(chip().mode(), kSleep);
  EXPECT_FALSE(TxEnable());
}

TEST_F(DriverOnTheBoard, CarrierSenseHearsACarrierAndListensOutAQuietChannel) {
  InMainLoop([] { Radio.Init(&callbacks); });
  sim::Transmission carrier;
  carrier.frequency_hz = 868000000;
  carrier.modem = sim::Modem::Fsk;
  carrier.carrier = true;
  carrier.rssi_dbm = -60;
  carrier.end = now() + 200 * kMs;
  channel().inject(carrier);
  RunFor(1 * kMs);

  bool free = true;
  Time took = 0;
  InMainLoop([&] {
    const Time t0 = now();
    free = Radio.IsChannelFree(868000000, 50000, -90, 20);
    took = now() - t0;
  });
  EXPECT_FALSE(free);
  EXPECT_LT(took, 5 * kMs) << "the first loud sample ends the listening";
  EXPECT_EQ(Fsk(reg::kRxBw), 0x0B);
  EXPECT_EQ(Fsk(reg::kAfcBw), 0x0B);
  EXPECT_FALSE(chip().lora());
  EXPECT_EQ(chip().mode(), kSleep);
  EXPECT_EQ(Radio.GetStatus(), RF_IDLE);

  RunFor(300 * kMs);  // the carrier is over
  InMainLoop([&] {
    const Time t0 = now();
    free = Radio.IsChannelFree(868000000, 50000, -90, 20);
    took = now() - t0;
  });
  EXPECT_TRUE(free);
  EXPECT_GE(took, 20 * kMs) << "a quiet channel costs the whole listening time";
  EXPECT_LT(took, 23 * kMs);
  EXPECT_EQ(chip().mode(), kSleep);
}

TEST_F(DriverOnTheBoard, LoRaRssiFollowsTheBandOffsetWhileReceiving) {
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.Rx(0);
  });
  sim::Transmission carrier;
  carrier.frequency_hz = 470000000;
  carrier.modem = sim::Modem::Fsk;
  carrier.carrier = true;
  carrier.rssi_dbm = -70;
  carrier.end = now() + 100 * kMs;
  channel().inject(carrier);
  RunFor(1 * kMs);
  int16_t rssi = 0;
  uint8_t raw = 0;
  InMainLoop([&] {
    rssi = Radio.Rssi(MODEM_LORA);
    raw = Lr(0x1B);
  });
  // The register carries the level above the low-band offset of -164 dB.
  EXPECT_EQ(rssi, -164 + raw);
  EXPECT_NEAR(rssi, -70, 4);
}

TEST_F(DriverOnTheBoard, RandomTakesOneBitOfWidebandRssiPerSample) {
  InMainLoop([] { Radio.Init(&callbacks); });
  uint32_t values[2] = {};
  for (uint32_t& value : values) {
    const size_t mark = FrameMark();
    Time took = 0;
    InMainLoop([&] {
      const Time t0 = now();
      value = Radio.Random();
      took = now() - t0;
    });
    // The chip's answers, sample i giving bit i.
    uint32_t expected = 0;
    int samples = 0;
    const auto& frames = recorded().frames.all();
    for (size_t i = mark; i < frames.size(); ++i) {
      const sim::SpiFrame& f = frames[i];
      if (f.lora_page && f.mosi.size() == 2 && f.mosi[0] == 0x2C) {
        expected |= static_cast<uint32_t>(f.miso[1] & 0x01) << samples;
        ++samples;
      }
    }
    EXPECT_EQ(samples, 32);
    EXPECT_EQ(value, expected);
    EXPECT_GE(took, 31 * kMs) << "one millisecond before each sample";
    EXPECT_TRUE(chip().lora());
    EXPECT_EQ(chip().mode(), kSleep);
    EXPECT_EQ(Lr(reg::kLrIrqFlagsMask), 0xFF);
    EXPECT_EQ(Radio.GetStatus(), RF_IDLE);
  }
  EXPECT_NE(values[0], values[1]);
}

// ================================================================ end to end

TEST_F(DriverOnTheBoard, InitConfigureSendAndReceiveLikeTheTestApplication) {
  restartRxOnTxDone = true;
  InMainLoop([] {
    Radio.Init(&callbacks);
    ConfigureAsTheApplication();
    Radio.Rx(0);
  });
  ASSERT_EQ(Radio.GetStatus(), RF_RX_RUNNING);

  // Send "hello": on the air with the application's parameters.
  Time sendAt = 0;
  InMainLoop([&] {
    sendAt = now();
    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    Radio.Send(hello, sizeof(hello));
  });
  EXPECT_EQ(Radio.GetStatus(), RF_TX_RUNNING);
  EXPECT_TRUE(TxTimeoutTimer.IsStarted);
  EXPECT_EQ(TxTimeoutTimer.ReloadValue, 3000u);
  EXPECT_TRUE(TxEnable());
  EXPECT_FALSE(RxEnable());
  EXPECT_TRUE(DebugTx());
  RunUntilEvents(Event::TxDone, 1, 1 * kSec);

  const auto sent = SentByTheChip();
  ASSERT_EQ(sent.size(), 1u);
  const sim::Transmission& t = sent[0];
  EXPECT_EQ(t.payload, Bytes("hello"));
  EXPECT_EQ(t.frequency_hz, 470000000u);
  EXPECT_EQ(t.modem, sim::Modem::Lora);
  EXPECT_EQ(t.lora.sf, 9);
  EXPECT_EQ(t.lora.bandwidth, sim::kLoraBw125k);
  EXPECT_EQ(t.lora.coding_rate, 1);
  EXPECT_EQ(t.lora.preamble, 8);
  EXPECT_FALSE(t.lora.implicit_header);
  EXPECT_TRUE(t.lora.crc_on);
  EXPECT_FALSE(t.lora.iq_inverted);
  EXPECT_FALSE(t.lora.low_data_rate_optimize);
  EXPECT_EQ(t.lora.sync_word, 0x12);
  EXPECT_DOUBLE_EQ(t.power_dbm, 20.0);
  EXPECT_EQ((t.duration() + kMs - 1) / kMs, 124u);
  EXPECT_EQ(Radio.TimeOnAir(MODEM_LORA, 0, 9, 1, 8, false, 5, true), 124u);
  EXPECT_LT(t.start - sendAt, 2 * kMs);

  const auto done = EventsOf(Event::TxDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].exception, ExceptionOf(EXTI0_IRQn));
  EXPECT_GE(done[0].time, t.end);
  EXPECT_FALSE(TxTimeoutTimer.IsStarted) << "the transmit timer is stopped";
  // The callback restarted continuous reception, as the application does.
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);
  EXPECT_EQ(chip().mode(), kReceive);
  EXPECT_TRUE(RxEnable());
  EXPECT_FALSE(TxEnable());
  // The debug line showed the transmission window.
  const auto dbgTx = recorded().pins.of(Port::A, 0);
  ASSERT_GE(dbgTx.size(), 2u);
  const auto rise = dbgTx[dbgTx.size() - 2], fall = dbgTx.back();
  EXPECT_TRUE(rise.level);
  EXPECT_FALSE(fall.level);
  EXPECT_LE(rise.time, t.start);
  EXPECT_GE(fall.time, t.end);

  // Receive a packet from a peer.
  channel().inject(LoRaPacket(470000000, Bytes("peer says hi"), -74, -10));
  RunUntilEvents(Event::RxDone, 1, 1 * kSec);
  const auto rx = EventsOf(Event::RxDone);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].payload, Bytes("peer says hi"));
  EXPECT_EQ(rx[0].size, 12);
  EXPECT_EQ(rx[0].rssi, -68);
  EXPECT_EQ(rx[0].snr, -10);
  EXPECT_EQ(Radio.GetStatus(), RF_RX_RUNNING);

  // Continuous reception goes on: the next packet lands further on in the
  // FIFO and is read from where the chip put it.
  channel().inject(LoRaPacket(470000000, Bytes("second"), -60, 8));
  RunUntilEvents(Event::RxDone, 2, 1 * kSec);
  ASSERT_EQ(EventsOf(Event::RxDone).size(), 2u);
  EXPECT_EQ(EventsOf(Event::RxDone)[1].payload, Bytes("second"));

  // Asleep, nothing is heard; woken into reception without a new
  // configuration, the chip still holds the application's settings.
  InMainLoop([] { Radio.Sleep(); });
  channel().inject(LoRaPacket(470000000, Bytes("while asleep"), -60, 8));
  RunFor(500 * kMs);
  EXPECT_EQ(EventsOf(Event::RxDone).size(), 2u);
  InMainLoop([] { Radio.Rx(0); });
  channel().inject(LoRaPacket(470000000, Bytes("awake"), -60, 8));
  RunUntilEvents(Event::RxDone, 3, 1 * kSec);
  ASSERT_EQ(EventsOf(Event::RxDone).size(), 3u);
  EXPECT_EQ(EventsOf(Event::RxDone)[2].payload, Bytes("awake"));

  EXPECT_TRUE(EventsOf(Event::RxError).empty());
  EXPECT_TRUE(EventsOf(Event::TxTimeout).empty());
}

}  // namespace

// ---------------------------------------------------------------- entry points

// The application's entry points, which the start-up code calls.
void LoRa_Init(void) {}

// The main loop: services the timers and runs the test's steps.
void LoRa_Test_Main(void) {
  mainLoopReached = true;
  while (true) {
    TimerService();
    if (step) {
      std::function<void()> f = std::move(step);
      step = nullptr;
      f();
      stepDone = true;
    }
  }
}
