// SX1276 driver over the recording board stand-in: what reaches the chip
// (register writes in order, FIFO frames, board lines) and what reaches the
// application (events with their arguments).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_board.h"
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"
#include "timer.h"

namespace {

using fake::chip;
using fake::Entry;
using Write = std::pair<uint8_t, uint8_t>;

// ---------------------------------------------------------------- recorded events

struct RxEvent {
  // A copy of the bytes, since the driver clears its receive buffer when the next reception
  // starts.
  std::vector<uint8_t> payload;
  uint16_t size;
  int16_t rssi;
  int8_t snr;
  // The driver's own buffer, kept so that a test can look at it after the callback has returned.
  uint8_t* buffer;
};

// Everything the driver has reported since the fixture or the test last reset it. The counters and
// lists show both that an event came and that it did not come twice.
struct Recorded {
  int txDone = 0, txTimeout = 0, rxTimeout = 0, rxError = 0, gnss = 0, wifi = 0;
  std::vector<RxEvent> rx;
  std::vector<bool> cad;
  std::vector<uint8_t> hop;
  // The driver state as seen from inside RxDone, which shows whether the state was updated before
  // the callback or after it.
  RadioState_t stateInCallback = RF_IDLE;
};
// Global because the event callbacks are plain function pointers; their lambdas cannot capture a
// fixture member.
Recorded rec;

// The initialisers are matched to the fields by position, so their order must follow the
// declaration of RadioEvents_t. Neighbouring slots such as the two timeouts have the same
// signature, and the compiler would not notice a swap.
RadioEvents_t events = {
    [] { ++rec.txDone; },
    [] { ++rec.txTimeout; },
    [](uint8_t* p, uint16_t size, int16_t rssi, int8_t snr) {
      rec.rx.push_back({std::vector<uint8_t>(p, p + size), size, rssi, snr, p});
      rec.stateInCallback = SX1276.Settings.State;
    },
    [] { ++rec.rxTimeout; },
    [] { ++rec.rxError; },
    [](uint8_t channel) { rec.hop.push_back(channel); },
    [](bool detected) { rec.cad.push_back(detected); },
    [] { ++rec.gnss; },
    [] { ++rec.wifi; },
};

// Index of the first log entry after `from` that writes `value` to `addr`, or -1.
int FindWrite(uint8_t addr, uint8_t value, int from = 0) {
  // The entry at `from` itself takes part in the search. Feeding one result into the next search
  // therefore checks order, as long as the two writes differ in register or value.
  const auto& log = chip().log;
  for (int i = from; i < static_cast<int>(log.size()); ++i) {
    if (log[i].kind == Entry::Write && log[i].addr == addr && log[i].data[0] == value) return i;
  }
  return -1;
}

// Runs the timer service while the tick advances, for `ms` milliseconds.
void RunTimers(uint32_t ms) {
  // The end is compared through a signed difference, so a tick that wraps past 2^32 does not end
  // the run early. This function does not move the tick itself: the loop ends because the tick
  // advances during TimerService, and with a frozen tick it would not return.
  const uint32_t end = chip().tick + ms;
  while (static_cast<int32_t>(end - chip().tick) > 0) TimerService();
}

// Each test gets a new chip model and empty event records. The driver's own globals, SX1276 and
// the timers, are not reset here; a test sets the fields it depends on through Init, a
// configuration call or directly.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the whole model, so read hooks, FIFO contents, line levels, tick settings and the
    // log of an earlier test are gone.
    chip() = fake::Chip{};
    rec = Recorded{};
    // The chip after reset: FSK standby, 434 MHz, PA on RFO.
    chip().regs[REG_OPMODE] = 0x09;
    // 0x6C8000 steps are 434 MHz; the low byte stays 0. The calibration reads this frequency back
    // and restores it, so several tests expect these bytes again.
    chip().regs[REG_FRFMSB] = 0x6C;
    chip().regs[REG_FRFMID] = 0x80;
    chip().regs[REG_PACONFIG] = 0x4F;
    chip().regs[REG_PADAC] = 0x84;
    chip().regs[REG_IMAGECAL] = 0x82;
  }

  // Registers the recording callbacks and drops the log of the initialisation, so that later
  // checks of writes and calls see just what the test itself causes.
  void Init() {
    SX1276Init(&events);
    chip().clearLog();
  }

  // The test application's LoRa set-up.
  void ConfigureLoRa(bool continuous, uint32_t channel = 470000000) {
    // The channel comes first because parts of the configuration and the RSSI offsets depend on
    // the band it lies in.
    SX1276SetChannel(channel);
    // 20 dBm, bandwidth index 0 (125 kHz), spreading factor 9, coding rate index 1, 8 preamble
    // symbols, explicit header, CRC on, no hopping, IQ not inverted, 3000 ms transmit timeout.
    SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);
    // The same modem settings as for sending, with a symbol timeout of 5. Both directions must
    // agree, since they share the chip's modem registers and the later call wins.
    SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, continuous);
    chip().clearLog();
  }

  void ConfigureFsk(bool continuous, bool fixLen = false, uint8_t payloadLen = 0) {
    SX1276SetChannel(868000000);
    // 14 dBm, 25 kHz deviation, 4800 bit/s, 5 preamble bytes and a 2000 ms transmit timeout.
    SX1276SetTxConfig(MODEM_FSK, 14, 25000, 50000, 4800, 0, 5, fixLen, true, false, 0, false, 2000);
    // 50 kHz receiver and 83333 Hz AFC bandwidth. The symbol timeout of 5 at 4800 bit/s becomes
    // the 8 ms sync-word wait that the reception tests rely on. payloadLen matters just with fixed
    // length.
    SX1276SetRxConfig(MODEM_FSK, 50000, 4800, 0, 83333, 5, 5, fixLen, payloadLen, true, false, 0,
                      false, continuous);
    chip().clearLog();
  }
};

// ---------------------------------------------------------------- initialisation

// The register defaults the initialisation leaves in the chip, the modem
// it ends in and its modem switches are checked on the chip model
// (tests/driver/driver_e2e_test.cpp); here, the order of what it does.

TEST_F(Driver, InitOrdersPinsResetCalibrationSleepAndInterruptRouting) {
  SX1276Init(&events);
  const auto& log = chip().log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].call, "IoInit");
  EXPECT_EQ(log[1].call, "Reset");
  // Switching the power amplifier off is the first register write of the calibration, so it marks
  // where that begins.
  const int calStart = FindWrite(REG_PACONFIG, 0x00);
  const int sleep = FindWrite(REG_OPMODE, 0x08, calStart);
  // Index 0 and 1 are the pin set-up and the reset, so the calibration has to come later than
  // both.
  ASSERT_GT(calStart, 1);
  ASSERT_GT(sleep, calStart);
  int irqInit = -1;
  for (int i = 0; i < static_cast<int>(log.size()); ++i) {
    if (log[i].call == "IoIrqInit") irqInit = i;
  }
  EXPECT_GT(irqInit, sleep);
  // The receiver gain register is the first of the defaults; finding it after IoIrqInit places the
  // interrupt routing between sleep and the defaults.
  EXPECT_LT(irqInit, FindWrite(REG_LNA, 0x23));

  // The board must have been handed the driver's own handler table, not a copy. The sixth entry is
  // null because the driver has no handler for DIO5.
  ASSERT_EQ(chip().registered, DioIrq);
  DioIrqHandler* const expected[] = {SX1276OnDio0Irq, SX1276OnDio1Irq, SX1276OnDio2Irq,
                                     SX1276OnDio3Irq, SX1276OnDio4Irq, nullptr};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(DioIrq[i], expected[i]) << i;
}

TEST_F(Driver, RepeatedInitKeepsEveryTimerInTheList) {
  Init();
  // Both are static: the lambda can reach the counter without a capture, and the timer stays valid
  // after the test in case the timer list still links to it.
  static int appFired = 0;
  static TimerEvent_t appTimer;
  TimerInit(&appTimer, [](void*) { ++appFired; });
  // Initialising a timer that is already linked could reset its link to the next one. appTimer was
  // added after the driver's timers and would then be lost.
  Init();  // again: must not cut the list after the driver's timers

  // Setting the operating mode by hand makes the driver find LoRa already selected, so the
  // configuration below does not go through a modem switch.
  chip().regs[REG_OPMODE] = 0x81;  // LoRa standby
  SX1276SetTxConfig(MODEM_LORA, 14, 0, 0, 7, 1, 8, false, true, false, 0, false, 10);
  TimerSetValue(&appTimer, 5);
  TimerStart(&appTimer);
  uint8_t byte = 0x55;
  SX1276Send(&byte, 1);
  // The application timer is due after 5 ms and the transmit timeout after 10, so 50 ms is ample
  // for both. Expecting exactly 1 also shows that neither restarts itself.
  RunTimers(50);

  EXPECT_EQ(appFired, 1);
  EXPECT_EQ(rec.txTimeout, 1);
}

// ---------------------------------------------------------------- calibration

// Image calibration reads `running` for the first `polls` reads after each start.
void CalibrationTakes(uint32_t polls) {
  // The hook keeps no state of its own; it derives the progress from the log. polls is captured by
  // value because the hook outlives this call.
  chip().readHook = [polls](uint8_t addr) -> std::optional<uint8_t> {
    if (addr != REG_IMAGECAL) return std::nullopt;
    uint32_t readsSinceStart = 0;
    bool started = false;
    // Walks back from the newest entry to the last write of the calibration register, counting the
    // reads on the way. The read being answered is not in the log yet, so with polls = 3 the
    // counts 0, 1 and 2 report running and the fourth read reports done.
    for (auto it = chip().log.rbegin(); it != chip().log.rend(); ++it) {
      if (it->addr != REG_IMAGECAL) continue;
      if (it->kind == Entry::Write) {
        // Only a write with the start bit set begins a run; any other write, or no write at all,
        // leaves the running bit clear.
        started = (it->data[0] & RF_IMAGECAL_IMAGECAL_START) != 0;
        break;
      }
      ++readsSinceStart;
    }
    const bool running = started && readsSinceStart < polls;
    return static_cast<uint8_t>((chip().regs[REG_IMAGECAL] & ~0x20) | (running ? 0x20 : 0));
  };
}

// Writes of the calibration: up to the register defaults that follow it in
// the initialisation.
std::vector<Write> CalibrationWrites() {
  std::vector<Write> out;
  for (const Write& w : chip().writes()) {
    // The defaults begin with this write and may touch the same registers, which would mix into
    // the result. When the calibration is called on its own there is no such write and the whole
    // log is used.
    if (w == Write(REG_LNA, 0x23)) break;
    if (w.first == REG_PACONFIG || w.first == REG_IMAGECAL || w.first == REG_FRFMSB ||
        w.first == REG_FRFMID || w.first == REG_FRFLSB) {
      out.push_back(w);
    }
  }
  return out;
}

TEST_F(Driver, CalibrationRunsAtBothFrequenciesThenRestores) {
  CalibrationTakes(3);
  // Called directly, without the initialisation, so the log holds nothing but the calibration.
  RxChainCalibration();
  // The amplifier is off during both runs. The first run uses the frequency found in the chip, the
  // second 868 MHz (0xD90000), and 0xC2 is the register's 0x82 with the start bit. Afterwards the
  // amplifier setting and 434 MHz come back.
  const std::vector<Write> expected = {
      {REG_PACONFIG, 0x00}, {REG_IMAGECAL, 0xC2}, {REG_FRFMSB, 0xD9},   {REG_FRFMID, 0x00},
      {REG_FRFLSB, 0x00},   {REG_IMAGECAL, 0xC2}, {REG_PACONFIG, 0x4F}, {REG_FRFMSB, 0x6C},
      {REG_FRFMID, 0x80},   {REG_FRFLSB, 0x00}};
  EXPECT_EQ(CalibrationWrites(), expected);
  EXPECT_EQ(SX1276.Settings.Channel, 434000000u);
  // Each wait saw the running bit until it cleared.
  EXPECT_EQ(chip().readsOf(REG_IMAGECAL), 2u * (1 + 3 + 1));
}

// A calibration that never finishes: with the tick running (main loop) and
// with the tick frozen (as inside an interrupt handler).
class StuckCalibration : public Driver, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StuckCalibration, GivesUpRestoresAndInitCarriesOn) {
  // Sets by how much the tick advances, 0 freezing it. The tests with 0 can end only if the wait
  // has a limit that does not depend on time.
  chip().tickStep = GetParam();
  CalibrationTakes(UINT32_MAX);
  const uint32_t before = chip().tick;
  SX1276Init(&events);

  // After the first run gives up the driver goes straight to restoring. The amplifier and the
  // frequency must come back even on this path, or the radio would stay without output power.
  const std::vector<Write> expected = {{REG_PACONFIG, 0x00}, {REG_IMAGECAL, 0xC2},
                                       {REG_PACONFIG, 0x4F}, {REG_FRFMSB, 0x6C},
                                       {REG_FRFMID, 0x80},   {REG_FRFLSB, 0x00}};
  EXPECT_EQ(CalibrationWrites(), expected) << "no second run at 868 MHz";
  EXPECT_EQ(SX1276.Settings.Channel, 434000000u);
  // This is the last of the register defaults, so finding it shows the initialisation ran to its
  // end.
  EXPECT_GE(FindWrite(REG_LR_PAYLOADMAXLENGTH, 0x40), 0) << "the defaults still follow";
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  // With a frozen tick the difference says nothing, so elapsed time is checked just for the
  // running one.
  if (GetParam() != 0) {
    EXPECT_LE(chip().tick - before, 100u) << "bounded by a few tens of milliseconds";
  }
}

INSTANTIATE_TEST_SUITE_P(Tick, StuckCalibration, ::testing::Values(1u, 0u));

// ---------------------------------------------------------------- modem, modes

TEST_F(Driver, SetModemToTheCurrentModemOnlyReadsTheOperatingMode) {
  // Bit 7 of the operating mode selects LoRa. The driver decides from this register and not from
  // what it remembers, so a chip that was reset behind its back is still noticed.
  chip().regs[REG_OPMODE] = 0x81;
  SX1276SetModem(MODEM_LORA);
  ASSERT_EQ(chip().log.size(), 1u);
  EXPECT_EQ(chip().log[0].kind, Entry::Read);
  EXPECT_EQ(chip().log[0].addr, REG_OPMODE);
}

TEST_F(Driver, ModemSwitchPassesThroughSleep) {
  SX1276SetModem(MODEM_LORA);
  // The chip accepts a change of the LoRa bit only in sleep. Hence 0x08 first, sleep while still
  // in FSK, then 0x88, the same with bit 7 set, and only then the DIO mappings of the new modem.
  const std::vector<Write> expected = {
      {REG_OPMODE, 0x08}, {REG_OPMODE, 0x88}, {REG_DIOMAPPING1, 0x00}, {REG_DIOMAPPING2, 0x00}};
  EXPECT_EQ(chip().writes(), expected);
  // The first write puts the chip to sleep through the driver's mode change, with both direction
  // lines low and the antenna switch off. The second write changes the modem bit and adds no board
  // calls.
  const std::vector<std::string> calls = {"DbgTx 0", "DbgRx 0", "AntSwDeInit"};
  EXPECT_EQ(chip().calls(), calls);

  chip().clearLog();
  SX1276SetModem(MODEM_FSK);
  // The way back has the same shape. Sleep is written again although the chip is asleep already,
  // and the second mapping register gets the FSK value 0x30.
  const std::vector<Write> back = {
      {REG_OPMODE, 0x88}, {REG_OPMODE, 0x08}, {REG_DIOMAPPING1, 0x00}, {REG_DIOMAPPING2, 0x30}};
  EXPECT_EQ(chip().writes(), back);
}

TEST_F(Driver, OperatingModesDriveTheBoardLinesBeforeTheRegister) {
  // CAD listens on the chip but, like standby, leaves both direction lines low.
  struct Case {
    uint8_t mode;
    const char* tx;
    const char* rx;
  } const cases[] = {{RF_OPMODE_TRANSMITTER, "DbgTx 1", "DbgRx 0"},
                     {RF_OPMODE_RECEIVER, "DbgTx 0", "DbgRx 1"},
                     {RFLR_OPMODE_RECEIVER_SINGLE, "DbgTx 0", "DbgRx 1"},
                     {RFLR_OPMODE_CAD, "DbgTx 0", "DbgRx 0"},
                     {RF_OPMODE_STANDBY, "DbgTx 0", "DbgRx 0"}};
  for (const Case& c : cases) {
    chip().clearLog();
    SX1276SetOpMode(c.mode);
    const std::vector<std::string> calls = {c.tx, c.rx, "Tcxo 1",
                                            "AntSw " + std::to_string(c.mode)};
    const auto got = chip().calls();
    // At least four and not exactly four, because leaving low power adds a call when the antenna
    // switch was off before. The checks therefore look at the first two calls and the last one.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front(), calls[0]);
    EXPECT_EQ(got[1], calls[1]);
    EXPECT_EQ(got.back(), calls[3]);
    EXPECT_EQ(chip().log.back().kind, Entry::Write) << "the register comes last";
    // The register held 0x09 at the start. Its bit 3, which selects the low-frequency registers,
    // must survive while the three mode bits are replaced.
    EXPECT_EQ(chip().regs[REG_OPMODE], 0x08 | c.mode) << "other bits kept";
  }
}

TEST_F(Driver, AntennaSwitchLeavesAndEntersLowPowerOnlyOnAChange) {
  SX1276SetSleep();
  SX1276SetSleep();
  SX1276SetStby();
  SX1276SetStby();
  SX1276SetSleep();
  std::vector<std::string> lowPower;
  for (const std::string& c : chip().calls()) {
    // The other board calls are repeated on every mode change and would hide the pattern, so only
    // the low-power transitions are kept.
    if (c == "AntSwInit" || c == "AntSwDeInit") lowPower.push_back(c);
  }
  // Five mode changes but three transitions: into sleep, out of it and into it again. The repeated
  // calls find the antenna switch already in the right state.
  const std::vector<std::string> expected = {"AntSwDeInit", "AntSwInit", "AntSwDeInit"};
  EXPECT_EQ(lowPower, expected);
}

TEST_F(Driver, PublicNetworkLeavesTheChipInLoRa) {
  SX1276SetPublicNetwork(false);
  // The test starts in FSK. The sync word register belongs to the LoRa register set, so the driver
  // has to switch the modem before writing and does not switch back.
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x80, 0x80);
  EXPECT_EQ(chip().writesTo(REG_LR_SYNCWORD), std::vector<uint8_t>{0x12});
  SX1276SetPublicNetwork(true);
  // The log has not been cleared, so the 0x12 of the private network is still listed before the
  // 0x34.
  EXPECT_EQ(chip().writesTo(REG_LR_SYNCWORD), (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_TRUE(SX1276.Settings.LoRa.PublicNetwork);
}

TEST_F(Driver, MaxPayloadLengthIsNotWrittenForFixedLengthFsk) {
  SX1276.Settings.Fsk.FixLen = true;
  // LoRa sleep, so that the call has to change the modem before it can look at the length setting.
  chip().regs[REG_OPMODE] = 0x88;
  SX1276SetMaxPayloadLength(MODEM_FSK, 77);
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x80, 0x00) << "switched to FSK";
  EXPECT_TRUE(chip().writesTo(REG_PAYLOADLENGTH).empty());

  SX1276.Settings.Fsk.FixLen = false;
  SX1276SetMaxPayloadLength(MODEM_FSK, 77);
  // In variable-length FSK this register is the longest length accepted, so the limit belongs
  // there. With fixed length it is the packet length itself, and writing the limit would change
  // the packet format.
  EXPECT_EQ(chip().writesTo(REG_PAYLOADLENGTH), std::vector<uint8_t>{77});
  SX1276SetMaxPayloadLength(MODEM_LORA, 200);
  EXPECT_EQ(chip().writesTo(REG_LR_PAYLOADMAXLENGTH), std::vector<uint8_t>{200});
}

// ---------------------------------------------------------------- LoRa configuration

TEST_F(Driver, LoRaTransmitConfigurationOfTheTestApplication) {
  // The registers are filled with bits that belong to other settings, to catch a write that does
  // not mask. Here 0x0B becomes 0x9F: spreading factor 9 in the upper half, the CRC bit 0x04
  // added, 0x0B kept.
  chip().regs[REG_LR_MODEMCONFIG2] = 0x0B;  // continuous-mode and symbol-timeout bits survive
  chip().regs[REG_LR_MODEMCONFIG3] = 0x0C;
  // Only the low three bits carry the detection setting; 0xC5 must become 0xC3.
  chip().regs[REG_LR_DETECTOPTIMIZE] = 0xC5;
  SX1276SetChannel(470000000);
  chip().clearLog();
  SX1276SetTxConfig(MODEM_LORA, 20, 0, 0, 9, 1, 8, false, true, false, 0, false, 3000);

  // Bandwidth code 7 in the upper half, coding rate 1 shifted left by one, and bit 0 clear for the
  // explicit header: 0x70 + 0x02.
  EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG1], 0x72);
  EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG2], 0x9F);
  EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG3], 0x04) << "low data rate optimisation off";
  EXPECT_EQ(chip().regs[REG_LR_DETECTOPTIMIZE], 0xC3);
  EXPECT_EQ(chip().regs[REG_LR_DETECTIONTHRESHOLD], 0x0A);
  EXPECT_EQ(chip().regs[REG_LR_PREAMBLEMSB], 0x00);
  EXPECT_EQ(chip().regs[REG_LR_PREAMBLELSB], 0x08);
  EXPECT_EQ(chip().regs[REG_PADAC] & 0x07, 0x07);
  EXPECT_EQ(chip().regs[REG_PACONFIG], 0x80 | 0x40 | 15);
  // The payload length is not needed with an explicit header, the next two registers belong to
  // reception, and the hop register stays untouched while hopping is off.
  for (uint8_t notWritten :
       {REG_LR_PAYLOADLENGTH, REG_LR_SYMBTIMEOUTLSB, REG_LR_HIGHBWOPTIMIZE1, REG_LR_PLLHOP}) {
    EXPECT_TRUE(chip().writesTo(notWritten).empty()) << int(notWritten);
  }
  const RadioLoRaSettings_t& lora = SX1276.Settings.LoRa;
  EXPECT_EQ(lora.Power, 20);
  // The settings record the chip's bandwidth code, not the index passed: index 0 becomes 7.
  EXPECT_EQ(lora.Bandwidth, 7u);
  EXPECT_EQ(lora.Datarate, 9u);
  EXPECT_EQ(lora.TxTimeout, 3000u);
  EXPECT_FALSE(lora.LowDatarateOptimize);
}

TEST_F(Driver, LoRaReceiveConfigurationOfTheTestApplication) {
  chip().regs[REG_OPMODE] = 0x81;
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
  EXPECT_EQ(chip().regs[REG_LR_SYMBTIMEOUTLSB], 0x05);
  // Spreading factor 9 and the CRC bit; the two upper bits of the symbol timeout are 0 because 5
  // fits in the low register.
  EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG2], 0x94);
  EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG1], 0x72);
  EXPECT_EQ(chip().writesTo(REG_LR_HIGHBWOPTIMIZE1), std::vector<uint8_t>{0x03});
  // The second register is written only for 500 kHz, where its value depends on the band.
  EXPECT_TRUE(chip().writesTo(REG_LR_HIGHBWOPTIMIZE2).empty());
  EXPECT_TRUE(chip().writesTo(REG_LR_PAYLOADLENGTH).empty()) << "explicit header";
  EXPECT_TRUE(SX1276.Settings.LoRa.RxContinuous);
  EXPECT_EQ(chip().regs[REG_OPMODE], 0x81) << "left in standby";
}

TEST_F(Driver, LoRaSymbolTimeoutKeepsTenBits) {
  // The timeout is split into 8 low bits in one register and 2 high bits in another. 0x2A5 gives
  // 0xA5 and 2; 1024 needs an eleventh bit, which is dropped, so it ends up as 0.
  struct Case {
    uint16_t symbols;
    uint8_t lsb;
    uint8_t msbBits;
  } const cases[] = {{1023, 0xFF, 3}, {1024, 0x00, 0}, {0x2A5, 0xA5, 2}};
  chip().regs[REG_OPMODE] = 0x81;
  for (const Case& c : cases) {
    // With an implicit header the receiver cannot learn the length from the packet, so the 12
    // passed here must reach the payload length register.
    SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, c.symbols, true, 12, false, false, 0, false,
                      false);
    EXPECT_EQ(chip().regs[REG_LR_SYMBTIMEOUTLSB], c.lsb) << c.symbols;
    EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG2] & 0x03, c.msbBits) << c.symbols;
    EXPECT_EQ(chip().regs[REG_LR_PAYLOADLENGTH], 12) << "implicit header";
  }
}

TEST_F(Driver, LoRaSpreadingFactorIsClampedForTheChipAndRecordedAsPassed) {
  // The chip gets a value between 6 and 12, while Settings keeps the argument: 5 is sent as 6 but
  // remembered as 5. Spreading factor 6 needs its own detection values, 0x05 and 0x0C.
  struct Case {
    uint32_t datarate;
    uint8_t sf;
    uint8_t detectOptimize;
    uint8_t threshold;
  } const cases[] = {{5, 6, 0x05, 0x0C},
                     {6, 6, 0x05, 0x0C},
                     {7, 7, 0x03, 0x0A},
                     {12, 12, 0x03, 0x0A},
                     {13, 12, 0x03, 0x0A}};
  chip().regs[REG_OPMODE] = 0x81;
  // Reception and transmission are configured by separate functions, so the limits have to hold in
  // both.
  for (bool rx : {true, false}) {
    for (const Case& c : cases) {
      if (rx) {
        SX1276SetRxConfig(MODEM_LORA, 1, c.datarate, 1, 0, 8, 5, false, 0, true, false, 0, false,
                          false);
      } else {
        SX1276SetTxConfig(MODEM_LORA, 14, 0, 1, c.datarate, 1, 8, false, true, false, 0, false,
                          100);
      }
      EXPECT_EQ(chip().regs[REG_LR_MODEMCONFIG2] >> 4, c.sf) << c.datarate << " rx " << rx;
      EXPECT_EQ(chip().regs[REG_LR_DETECTOPTIMIZE] & 0x07, c.detectOptimize) << c.datarate;
      EXPECT_EQ(chip().regs[REG_LR_DETECTIONTHRESHOLD], c.threshold) << c.datarate;
      EXPECT_EQ(SX1276.Settings.LoRa.Datarate, c.datarate);
    }
  }
}

TEST_F(Driver, LowDatarateOptimisationByBandwidthAndSpreadingFactor) {
  // The setting is on from spreading factor 11 at 125 kHz, at 12 for 250 kHz and off at 500 kHz.
  // The row with 13 shows that a factor above the limit still gets the setting of 12.
  struct Case {
    uint32_t bw;
    uint32_t sf;
    bool on;
  } const cases[] = {{0, 10, false}, {0, 11, true}, {0, 12, true}, {0, 13, true},
                     {1, 11, false}, {1, 12, true}, {2, 12, false}};
  chip().regs[REG_OPMODE] = 0x81;
  for (bool rx : {true, false}) {
    for (const Case& c : cases) {
      if (rx) {
        SX1276SetRxConfig(MODEM_LORA, c.bw, c.sf, 1, 0, 8, 5, false, 0, true, false, 0, false,
                          false);
      } else {
        SX1276SetTxConfig(MODEM_LORA, 14, 0, c.bw, c.sf, 1, 8, false, true, false, 0, false, 100);
      }
      EXPECT_EQ(SX1276.Settings.LoRa.LowDatarateOptimize, c.on) << c.bw << "/" << c.sf;
      // Bit 3 of the register must agree with the recorded setting, since sender and receiver
      // decode the payload differently if it does not match.
      EXPECT_EQ((chip().regs[REG_LR_MODEMCONFIG3] & 0x08) != 0, c.on) << c.bw << "/" << c.sf;
    }
  }
}

TEST_F(Driver, FiveHundredKilohertzReceptionFollowsTheBand) {
  // 525 MHz itself still counts as the lower band; one hertz more selects the upper one.
  struct Case {
    uint32_t channel;
    uint8_t optimize2;
  } const cases[] = {{470000000, 0x7F}, {525000000, 0x7F}, {525000001, 0x64}, {868000000, 0x64}};
  for (const Case& c : cases) {
    SX1276SetChannel(c.channel);
    // Drops the frequency writes, so the lists below hold the writes of this one configuration.
    chip().clearLog();
    SX1276SetRxConfig(MODEM_LORA, 2, 7, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
    EXPECT_EQ(chip().writesTo(REG_LR_HIGHBWOPTIMIZE1), std::vector<uint8_t>{0x02});
    EXPECT_EQ(chip().writesTo(REG_LR_HIGHBWOPTIMIZE2), std::vector<uint8_t>{c.optimize2})
        << c.channel;
  }
}

TEST_F(Driver, FrequencyHoppingIsSwitchedOnWithItsPeriod) {
  chip().regs[REG_OPMODE] = 0x81;
  // Only bit 7 switches hopping on: 0x2D must become 0xAD with the remaining bits as they were.
  chip().regs[REG_LR_PLLHOP] = 0x2D;
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, true, 7, false, true);
  EXPECT_EQ(chip().regs[REG_LR_PLLHOP], 0xAD);
  EXPECT_EQ(chip().regs[REG_LR_HOPPERIOD], 7);
}

TEST_F(Driver, LoRaBandwidthIndexAboveTwoEndsTheConfigurationAfterStandby) {
  chip().regs[REG_OPMODE] = 0x81;
  // A recognisable pattern in every byte makes a change to any field visible in the comparison,
  // even a field set to 0 or false.
  std::memset(&SX1276.Settings.LoRa, 0x5A, sizeof(SX1276.Settings.LoRa));
  const RadioLoRaSettings_t before = SX1276.Settings.LoRa;

  SX1276SetRxConfig(MODEM_LORA, 3, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, true);
  auto w = chip().writes();
  ASSERT_FALSE(w.empty());
  // The function enters standby before it examines the bandwidth, so the reception is stopped even
  // though nothing is configured. No modem register may be left half changed.
  EXPECT_EQ(w.back(), Write(REG_OPMODE, 0x81)) << "nothing after the standby";
  EXPECT_EQ(std::memcmp(&before, &SX1276.Settings.LoRa, sizeof(before)), 0);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);

  chip().clearLog();
  SX1276SetTxConfig(MODEM_LORA, 14, 0, 7, 9, 1, 8, false, true, false, 0, false, 3000);
  w = chip().writes();
  // Sending sets the output power before it gets to the bandwidth. Standby and the three power
  // registers are therefore written even for an index that is refused.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0], Write(REG_OPMODE, 0x81));
  EXPECT_EQ(w[1].first, REG_PACONFIG);
  EXPECT_EQ(w[2].first, REG_PADAC);
  EXPECT_EQ(w[3].first, REG_OCP);
  // The expected state is the old one with only the power replaced, matching the three power
  // writes above.
  RadioLoRaSettings_t expected = before;
  expected.Power = 14;
  EXPECT_EQ(std::memcmp(&expected, &SX1276.Settings.LoRa, sizeof(expected)), 0)
      << "only the power is recorded";
}

// ---------------------------------------------------------------- FSK configuration

TEST_F(Driver, FskBitRateDeviationAndPacketFormat) {
  // Bit 7 selects variable length and bit 4 the CRC; both are set already, so the first
  // configuration must leave the value unchanged.
  chip().regs[REG_PACKETCONFIG1] = 0xD8;
  SX1276SetTxConfig(MODEM_FSK, 14, 25000, 0, 4800, 0, 5, false, true, false, 0, false, 2000);
  // 25000 Hz are 410 frequency steps, 0x019A, split over the two deviation registers.
  EXPECT_EQ(chip().writesTo(REG_FDEVMSB), std::vector<uint8_t>{0x01});
  EXPECT_EQ(chip().writesTo(REG_FDEVLSB), std::vector<uint8_t>{0x9A});
  // The divider is 32 MHz / 4800 = 6666.67, cut down to 6666 = 0x1A0A. Below, 50000 bit/s divides
  // exactly to 640 = 0x0280.
  EXPECT_EQ(chip().writesTo(REG_BITRATEMSB), std::vector<uint8_t>{0x1A});
  EXPECT_EQ(chip().writesTo(REG_BITRATELSB), std::vector<uint8_t>{0x0A});
  EXPECT_EQ(chip().regs[REG_PACKETCONFIG1], 0xD8);
  EXPECT_EQ(chip().regs[REG_PACKETCONFIG2] & 0x40, 0x40);
  // Bandwidth and payload length are not part of the transmit configuration; the receive
  // configuration or the send itself writes them.
  EXPECT_TRUE(chip().writesTo(REG_RXBW).empty());
  EXPECT_TRUE(chip().writesTo(REG_PAYLOADLENGTH).empty());
  EXPECT_EQ(SX1276.Settings.Fsk.TxTimeout, 2000u);

  chip().clearLog();
  SX1276SetTxConfig(MODEM_FSK, 14, 0, 0, 50000, 0, 5, true, false, false, 0, false, 2000);
  EXPECT_EQ(chip().writesTo(REG_FDEVMSB), std::vector<uint8_t>{0x00});
  EXPECT_EQ(chip().writesTo(REG_FDEVLSB), std::vector<uint8_t>{0x00});
  EXPECT_EQ(chip().writesTo(REG_BITRATEMSB), std::vector<uint8_t>{0x02});
  EXPECT_EQ(chip().writesTo(REG_BITRATELSB), std::vector<uint8_t>{0x80});
  EXPECT_EQ(chip().regs[REG_PACKETCONFIG1], 0x48) << "fixed length, CRC off";
}

TEST_F(Driver, FskReceptionLengthTimeoutAndBandwidths) {
  SX1276SetRxConfig(MODEM_FSK, 50000, 4800, 0, 83333, 5, 5, false, 0, true, false, 0, false, false);
  // With variable length the register is an upper limit, so the largest value accepts any packet.
  EXPECT_EQ(chip().writesTo(REG_PAYLOADLENGTH), std::vector<uint8_t>{0xFF});
  // Five byte times at 4800 bit/s: 5 * 8 * 1000 / 4800 = 8.33, cut down to 8 ms.
  EXPECT_EQ(SX1276.Settings.Fsk.RxSingleTimeout, 8u);
  EXPECT_EQ(chip().writesTo(REG_RXBW), std::vector<uint8_t>{0x0B});
  EXPECT_EQ(chip().writesTo(REG_AFCBW), std::vector<uint8_t>{0x12});

  chip().clearLog();
  SX1276SetRxConfig(MODEM_FSK, 1000, 4800, 0, 500000, 5, 5, true, 20, true, false, 0, false, false);
  EXPECT_EQ(chip().writesTo(REG_RXBW), std::vector<uint8_t>{0x17}) << "nearest row";
  EXPECT_EQ(chip().writesTo(REG_AFCBW), std::vector<uint8_t>{0x01}) << "nearest row";
  EXPECT_EQ(chip().writesTo(REG_PAYLOADLENGTH), std::vector<uint8_t>{20});
}

TEST_F(Driver, FskBitRateZeroWritesNoDivider) {
  // The bit rate is a divisor both for the register value and for the sync-word timeout. With 0
  // the registers keep their old divider and the timeout becomes 0, while the other settings are
  // still applied.
  SX1276SetRxConfig(MODEM_FSK, 50000, 0, 0, 83333, 5, 5, false, 0, true, false, 0, false, false);
  EXPECT_TRUE(chip().writesTo(REG_BITRATEMSB).empty());
  EXPECT_TRUE(chip().writesTo(REG_BITRATELSB).empty());
  EXPECT_EQ(SX1276.Settings.Fsk.RxSingleTimeout, 0u);
  EXPECT_EQ(chip().writesTo(REG_RXBW), std::vector<uint8_t>{0x0B}) << "the rest is configured";

  chip().clearLog();
  SX1276SetTxConfig(MODEM_FSK, 14, 5000, 0, 0, 0, 5, false, true, false, 0, false, 2000);
  EXPECT_TRUE(chip().writesTo(REG_BITRATEMSB).empty());
  // The preamble length stands for the settings that do not depend on the bit rate.
  EXPECT_FALSE(chip().writesTo(REG_PREAMBLELSB).empty());
}

// ---------------------------------------------------------------- sending

// The first burst fills the 64-byte FIFO at most. With variable length the
// length byte takes one place: 63 payload bytes go in whole, 64 already take
// the long-packet path (32-byte chunks, the rest fed from the driver's copy
// on FIFO-level interrupts). With fixed length 64 bytes go in whole.
TEST_F(Driver, FskSendPutsAPacketInWholeOnlyWhenItFitsTheFifo) {
  struct Case {
    bool fixLen;
    uint8_t size;
    uint8_t firstBurst;
  } const cases[] = {
      {false, 63, 63}, {false, 64, 32}, {false, 65, 32}, {true, 64, 64}, {true, 65, 32},
  };
  for (const Case& c : cases) {
    // Reconfiguring also clears the log, so the frame lists below hold this case's packet alone.
    ConfigureFsk(false, c.fixLen, c.size);
    uint8_t packet[255];
    // Steps of 3 give different bytes throughout a packet of this length, so a chunk that is
    // repeated, skipped or out of order is noticed.
    for (int i = 0; i < c.size; ++i) packet[i] = static_cast<uint8_t>(0x30 + 3 * i);
    const std::vector<uint8_t> original(packet, packet + c.size);
    SX1276Send(packet, c.size);
    std::memset(packet, 0, sizeof(packet));  // the rest must come from the driver's copy

    const auto frames = chip().fifoWrites();
    std::vector<std::vector<uint8_t>> expected;
    // The length byte is written as a frame of its own before the payload.
    if (!c.fixLen) expected.push_back({c.size});
    expected.emplace_back(original.begin(), original.begin() + c.firstBurst);
    EXPECT_EQ(frames, expected) << "fixLen " << c.fixLen << ", " << int(c.size) << " bytes";
    // With fixed length the send writes the packet length to the register; with variable length
    // the packet carries it and the register keeps its limit.
    EXPECT_EQ(chip().writesTo(REG_PAYLOADLENGTH),
              c.fixLen ? std::vector<uint8_t>{c.size} : std::vector<uint8_t>{});
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.ChunkSize, c.firstBurst) << int(c.size);
    // NbBytes counts payload bytes handed to the FIFO. The length byte is not included, so it can
    // be compared directly with the packet size.
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, c.firstBurst) << int(c.size);
    EXPECT_EQ(SX1276GetStatus(), RF_TX_RUNNING);
    EXPECT_EQ(chip().regs[REG_OPMODE] & 0x07, RF_OPMODE_TRANSMITTER);

    // FIFO-level interrupts (DIO1 low) until the driver has written it all.
    chip().dio1 = 0;
    // The limit on the number of refills turns a driver that makes no progress into a failed
    // comparison instead of an endless loop.
    for (int refill = 0; refill < 8 && SX1276.Settings.FskPacketHandler.NbBytes < c.size;
         ++refill) {
      SX1276OnDio1Irq(nullptr);
    }
    const auto all = chip().fifoWrites();
    std::vector<uint8_t> sent;
    // Frame 0 is the length byte when the length is variable, and not part of the payload.
    for (size_t i = c.fixLen ? 0 : 1; i < all.size(); ++i) {
      sent.insert(sent.end(), all[i].begin(), all[i].end());
    }
    EXPECT_EQ(sent, original) << "fixLen " << c.fixLen << ", " << int(c.size) << " bytes";
  }
}

TEST_F(Driver, FskSendOfALongPacketIsFedInChunksFromTheDriverCopy) {
  ConfigureFsk(false);
  uint8_t packet[100];
  for (int i = 0; i < 100; ++i) packet[i] = static_cast<uint8_t>(0xA0 + i);
  SX1276Send(packet, 100);
  std::memset(packet, 0, sizeof(packet));  // later chunks must come from the driver's copy

  chip().dio1 = 0;  // FIFO below threshold
  SX1276OnDio1Irq(nullptr);
  SX1276OnDio1Irq(nullptr);
  SX1276OnDio1Irq(nullptr);
  const auto frames = chip().fifoWrites();
  // The length byte, then 32 + 32 + 32 + 4 bytes: the send itself writes the first two frames and
  // each of the three interrupts one more.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], std::vector<uint8_t>{100});
  std::vector<uint8_t> sent;
  for (size_t i = 1; i < frames.size(); ++i)
    sent.insert(sent.end(), frames[i].begin(), frames[i].end());
  ASSERT_EQ(sent.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sent[i], uint8_t(0xA0 + i)) << i;
  EXPECT_EQ(frames[1].size(), 32u);
  EXPECT_EQ(frames[4].size(), 4u);
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 100);
}

TEST_F(Driver, FskTransmissionRoutesPacketSentAndFifoLevelAndSwapsTheTimers) {
  Init();
  ConfigureFsk(false);
  SX1276SetRx(500);  // a receive timer and a sync-word timer are running
  // All bits set beforehand, so the result shows which fields were cleared. DIO0 to DIO2 occupy
  // the upper six bits of the first register and DIO4 the upper two of the second.
  chip().regs[REG_DIOMAPPING1] = 0xFF;
  chip().regs[REG_DIOMAPPING2] = 0xFF;
  // Only the low six bits are the threshold, so the driver must remember 15 and not 0x8F.
  chip().regs[REG_FIFOTHRESH] = 0x8F;  // threshold 15
  uint8_t packet[4] = {1, 2, 3, 4};
  SX1276Send(packet, 4);
  EXPECT_EQ(chip().regs[REG_DIOMAPPING1], 0x03) << "DIO0..DIO2 on mapping 00, DIO3 kept";
  EXPECT_EQ(chip().regs[REG_DIOMAPPING2], 0x3E) << "DIO4 on mapping 00, RSSI map, DIO5 kept";
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.FifoThresh, 15);
  // The receive timer would otherwise expire during the transmission and be handled as if the send
  // had timed out.
  EXPECT_FALSE(RxTimeoutTimer.IsStarted);
  EXPECT_TRUE(RxTimeoutSyncWord.IsStarted) << "the send leaves the sync-word timer alone";
  EXPECT_TRUE(TxTimeoutTimer.IsStarted);
  EXPECT_EQ(TxTimeoutTimer.ReloadValue, 2000u);
}

TEST_F(Driver, FskSendWithFixedLengthWritesTheLengthRegisterInstead) {
  ConfigureFsk(false, true, 10);
  uint8_t packet[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  SX1276Send(packet, 10);
  EXPECT_EQ(chip().writesTo(REG_PAYLOADLENGTH), std::vector<uint8_t>{10});
  const auto frames = chip().fifoWrites();
  // Ten bytes in a single frame and no length byte, because the receiver knows the length from its
  // own configuration.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::vector<uint8_t>(packet, packet + 10));
}

TEST_F(Driver, FskSendOfZeroBytesSendsAnEmptyPacketWithoutReadingTheBuffer) {
  ConfigureFsk(false);
  // A null pointer is allowed as long as the size is 0. The single frame expected below is the
  // length byte with value 0.
  SX1276Send(nullptr, 0);
  EXPECT_EQ(chip().fifoWrites(), std::vector<std::vector<uint8_t>>{{0}});
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 0);
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 0);
  EXPECT_EQ(SX1276GetStatus(), RF_TX_RUNNING);
  chip().dio1 = 0;
  SX1276OnDio1Irq(nullptr);  // a refill request has nothing left to write
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 0);
}

TEST_F(Driver, LoRaSendWakesASleepingChipBeforeFillingTheFifo) {
  Init();
  ConfigureLoRa(true);
  // The LoRa FIFO cannot be accessed while the chip sleeps, so payload written now would be lost.
  SX1276SetSleep();
  chip().clearLog();
  uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  SX1276Send(hello, 5);

  EXPECT_EQ(chip().writesTo(REG_LR_PAYLOADLENGTH), std::vector<uint8_t>{5});
  // 0x89 is LoRa standby with the low-frequency bit kept.
  const int standby = FindWrite(REG_OPMODE, 0x89);
  ASSERT_GE(standby, 0);
  // Keeps the last match, which is the only one here since the LoRa payload goes out in one frame.
  int fifo = -1;
  for (int i = 0; i < static_cast<int>(chip().log.size()); ++i) {
    if (chip().log[i].kind == Entry::FifoWrite) fifo = i;
  }
  ASSERT_GT(fifo, standby);
  EXPECT_GE(chip().log[fifo].tick - chip().log[standby].tick, 1u) << "1 ms to wake up";
  EXPECT_EQ(chip().log[fifo].data, std::vector<uint8_t>(hello, hello + 5));
  // A set bit masks an interrupt. 0xF7 leaves bit 3, TxDone, as the only one that can raise a
  // line.
  EXPECT_EQ(chip().regs[REG_LR_IRQFLAGSMASK], 0xF7);
  EXPECT_EQ(chip().regs[REG_LR_DIOMAPPING1] & 0xC0, 0x40) << "DIO0 = TX done";
  EXPECT_EQ(TxTimeoutTimer.ReloadValue, 3000u);
  EXPECT_TRUE(TxTimeoutTimer.IsStarted);
}

// A send that ends a reception stops the receiver before filling the FIFO,
// where a packet ending meanwhile would land over the payload; no wait.
TEST_F(Driver, LoRaSendWhileReceivingStopsTheReceiverFirstWithoutWaiting) {
  Init();
  ConfigureLoRa(true);
  SX1276SetRx(0);
  chip().clearLog();
  uint8_t b = 1;
  SX1276Send(&b, 1);
  int fifo = -1;
  for (int i = 0; i < static_cast<int>(chip().log.size()); ++i) {
    if (chip().log[i].kind == Entry::FifoWrite) fifo = i;
  }
  const int standby = FindWrite(REG_OPMODE, 0x89);
  ASSERT_GE(standby, 0);
  ASSERT_GT(fifo, standby);
  // Both entries carry the same tick: a chip that was receiving is awake already, and the wake-up
  // delay is left out.
  EXPECT_EQ(chip().log[fifo].tick, chip().log[standby].tick) << "no wait";
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x07, RF_OPMODE_TRANSMITTER);
}

// Reception starts with the LoRa interrupt flags cleared, before DIO0 is
// mapped to RxDone: a flag left from before (a packet done as the board
// stopped listening) would raise DIO0 at once for a packet gone, and keep it
// from rising for the next one.
TEST_F(Driver, LoRaReceptionClearsTheInterruptFlagsBeforeMappingDio0) {
  Init();
  ConfigureLoRa(true);
  // Imitates a packet that was finished before the reception started.
  chip().regs[REG_LR_IRQFLAGS] = RFLR_IRQFLAGS_RXDONE;
  chip().clearLog();
  SX1276SetRx(0);
  const int cleared = FindWrite(REG_LR_IRQFLAGS, 0xFF);
  // Finds the first write to the mapping register; a later one could follow the clearing even if
  // the first did not.
  int mapped = -1;
  for (int i = 0; i < static_cast<int>(chip().log.size()) && mapped < 0; ++i) {
    const Entry& e = chip().log[i];
    if (e.kind == Entry::Write && e.addr == REG_LR_DIOMAPPING1) mapped = i;
  }
  ASSERT_GE(cleared, 0);
  ASSERT_GT(mapped, cleared);
  // Flags are cleared by writing ones to them, so writing 0xFF has to leave the register at 0.
  EXPECT_EQ(chip().regs[REG_LR_IRQFLAGS], 0x00);
}

TEST_F(Driver, TransmitTimeoutOfZeroRecoversAtTheNextTick) {
  Init();
  chip().regs[REG_OPMODE] = 0x81;
  // The last argument is the transmit timeout. A value of 0 is not treated as "no timeout": the
  // timer still starts and expires at once.
  SX1276SetTxConfig(MODEM_LORA, 14, 0, 0, 7, 1, 8, false, true, false, 0, false, 0);
  uint8_t b = 1;
  SX1276Send(&b, 1);
  RunTimers(2);
  EXPECT_EQ(rec.txTimeout, 1);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
}

// ---------------------------------------------------------------- reception start

TEST_F(Driver, ReceptionClearsThePreviousPayload) {
  Init();
  ConfigureLoRa(true);
  SX1276SetRx(0);
  chip().regs[REG_LR_RXNBBYTES] = 3;
  // The FIFO model hands these bytes out when the driver reads the packet; the register above
  // tells it how many there are.
  chip().rxFifo = {7, 8, 9};
  SX1276OnDio0Irq(nullptr);
  ASSERT_EQ(rec.rx.size(), 1u);
  uint8_t* const buffer = rec.rx[0].buffer;
  EXPECT_EQ(buffer[0], 7);
  // Starting again clears the whole buffer and not just the three bytes used. An application must
  // therefore copy the payload before it restarts reception.
  SX1276SetRx(0);
  EXPECT_TRUE(std::all_of(buffer, buffer + RX_TX_BUFFER_SIZE, [](uint8_t v) { return v == 0; }));
}

TEST_F(Driver, LoRaReceiveSettingsByBandwidth) {
  Init();
  ConfigureLoRa(true);
  // Bit 7 is set so that clearing it can be seen. Below 500 kHz the driver clears it and sets the
  // intermediate frequency itself; at 500 kHz it sets the bit and leaves those two registers
  // alone.
  chip().regs[REG_LR_DETECTOPTIMIZE] = 0x83;
  SX1276SetRx(0);
  EXPECT_EQ(chip().regs[REG_LR_DETECTOPTIMIZE], 0x03);
  EXPECT_EQ(chip().writesTo(REG_LR_IFFREQ2), std::vector<uint8_t>{0x00});
  EXPECT_EQ(chip().writesTo(REG_LR_IFFREQ1), std::vector<uint8_t>{0x40});
  EXPECT_TRUE(chip().writesTo(REG_FRFMSB).empty()) << "frequency left alone";
  // Bits 7 to 5 are unmasked: receive timeout, RxDone and CRC error.
  EXPECT_EQ(chip().regs[REG_LR_IRQFLAGSMASK], 0x1F);
  EXPECT_EQ(chip().regs[REG_LR_INVERTIQ] & 0x41, 0x01);
  EXPECT_EQ(chip().regs[REG_LR_INVERTIQ2], 0x1D);
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x07, RFLR_OPMODE_RECEIVER);

  // Bandwidth index 2, IQ inverted and single reception, so the second half takes the other branch
  // in each of these choices.
  SX1276SetRxConfig(MODEM_LORA, 2, 9, 1, 0, 8, 5, false, 0, true, false, 0, true, false);
  chip().clearLog();
  SX1276SetRx(0);
  EXPECT_EQ(chip().regs[REG_LR_DETECTOPTIMIZE], 0x83);
  EXPECT_TRUE(chip().writesTo(REG_LR_IFFREQ1).empty());
  EXPECT_TRUE(chip().writesTo(REG_LR_IFFREQ2).empty());
  EXPECT_EQ(chip().regs[REG_LR_INVERTIQ] & 0x41, 0x41) << "IQ inverted in reception";
  EXPECT_EQ(chip().regs[REG_LR_INVERTIQ2], 0x19);
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x07, RFLR_OPMODE_RECEIVER_SINGLE);
}

TEST_F(Driver, LoRaIqSettingFollowsTheDirectionAndKeepsTheOtherBits) {
  struct Case {
    // The flag is passed to both configuration calls; which bit changes depends on what is started
    // afterwards. Receiving inverted sets bit 6, 0x27 to 0x67, while sending inverted clears bit
    // 0, 0x27 to 0x26.
    bool inverted;
    bool send;  // else reception
    uint8_t invertIq;
    uint8_t invertIq2;
  } const cases[] = {
      {false, true, 0x27, 0x1D},
      {true, true, 0x26, 0x19},  // transmit inversion is the cleared bit 0
      {false, false, 0x27, 0x1D},
      {true, false, 0x67, 0x19},
  };
  Init();
  for (const Case& c : cases) {
    SX1276SetChannel(470000000);
    SX1276SetTxConfig(MODEM_LORA, 14, 0, 0, 7, 1, 8, false, true, false, 0, c.inverted, 3000);
    SX1276SetRxConfig(MODEM_LORA, 0, 7, 1, 0, 8, 5, false, 0, true, false, 0, c.inverted, true);
    // Put back for each case, since the previous one has changed the register and would decide the
    // bits that are kept.
    chip().regs[REG_LR_INVERTIQ] = 0x27;  // the register's reset value
    chip().regs[REG_LR_INVERTIQ2] = 0x00;
    uint8_t packet[1] = {0x5A};
    if (c.send) {
      SX1276Send(packet, 1);
    } else {
      SX1276SetRx(0);
    }
    EXPECT_EQ(chip().regs[REG_LR_INVERTIQ], c.invertIq)
        << (c.send ? "send" : "receive") << ", inverted " << c.inverted;
    EXPECT_EQ(chip().regs[REG_LR_INVERTIQ2], c.invertIq2)
        << (c.send ? "send" : "receive") << ", inverted " << c.inverted;
  }
}

TEST_F(Driver, NarrowReceiveOffsetDoesNotDriftTheChannel) {
  // An unconfigured driver holds bandwidth code 0 (7.8 kHz).
  chip().regs[REG_OPMODE] = 0x81;
  SX1276SetChannel(470000000);
  SX1276SetModem(MODEM_LORA);
  // Repeated because an offset added to the stored channel would show up only from the second
  // round on, as 15620 Hz instead of 7810.
  for (int i = 0; i < 3; ++i) {
    chip().clearLog();
    SX1276SetRx(0);
    EXPECT_EQ(chip().writesTo(REG_LR_IFFREQ1), std::vector<uint8_t>{0x48});
    // The receiver is tuned 7810 Hz higher, 128 steps, giving 0x758080. Only the registers take
    // the offset; Settings.Channel stays at the requested frequency.
    const uint32_t steps = SX1276ConvertFreqInHzToPllStep(470000000 + 7810);
    EXPECT_EQ(chip().writesTo(REG_FRFMSB), std::vector<uint8_t>{uint8_t(steps >> 16)});
    EXPECT_EQ(chip().writesTo(REG_FRFMID), std::vector<uint8_t>{uint8_t(steps >> 8)});
    EXPECT_EQ(chip().writesTo(REG_FRFLSB), std::vector<uint8_t>{uint8_t(steps)}) << i;
    EXPECT_EQ(SX1276.Settings.Channel, 470000000u);
  }
}

TEST_F(Driver, ReceptionWithoutTimeoutLeavesAnEarlierReceiveTimerRunning) {
  Init();
  ConfigureLoRa(true);
  const uint32_t start = chip().tick;
  SX1276SetRx(100);
  RunTimers(50);
  // A timeout of 0 starts no timer, but it does not stop one either. The first timer has run for
  // 50 ms and goes on.
  SX1276SetRx(0);
  RunTimers(45);
  // At about 95 ms nothing has fired; the following 10 ms pass the original limit of 100.
  EXPECT_EQ(rec.rxTimeout, 0);
  RunTimers(10);
  EXPECT_EQ(rec.rxTimeout, 1) << "fired about 100 ms after the first call, now "
                              << chip().tick - start;
  // In continuous LoRa reception the timeout is only reported; the driver neither changes state
  // nor restarts the receiver.
  EXPECT_EQ(SX1276GetStatus(), RF_RX_RUNNING) << "LoRa reception goes on";
}

TEST_F(Driver, FskSingleReceptionArmsTheSyncWordTimer) {
  Init();
  ConfigureFsk(false);
  SX1276SetRx(0);
  // Bits 3 and 2 put DIO2 on the sync-word interrupt; DIO0 and DIO1 stay on mapping 00, payload
  // ready and FIFO level.
  EXPECT_EQ(chip().regs[REG_DIOMAPPING1] & 0xFC, 0x0C);
  // DIO4 on mapping 11 together with bit 0 reports the preamble instead of the RSSI.
  EXPECT_EQ(chip().regs[REG_DIOMAPPING2] & 0xC1, 0xC1);
  EXPECT_EQ(chip().regs[REG_RXCONFIG], 0x1E);
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.FifoThresh, 31);
  EXPECT_TRUE(RxTimeoutSyncWord.IsStarted);
  EXPECT_EQ(RxTimeoutSyncWord.ReloadValue, 8u);
  // The sync-word timer runs for 8 ms. No sync word arrives, so it ends the reception although the
  // caller asked for no timeout.
  RunTimers(10);
  EXPECT_EQ(rec.rxTimeout, 1);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  // The flags are cleared by writing them back: RSSI, preamble and sync word in the first
  // register, FIFO overrun in the second, which also empties the FIFO.
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS1), std::vector<uint8_t>{0x0B});
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS2), std::vector<uint8_t>{0x10});
}

// ---------------------------------------------------------------- LoRa reception events

TEST_F(Driver, LoRaPacketFiguresAndPayload) {
  // Raw SNR is signed and in quarter dB, rounded with halves upwards: 2 gives 1, 0xFE (-2) gives
  // 0, 0xFA (-6) gives -1. RSSI starts at -164 up to 525 MHz and at -157 above, plus the raw value
  // and a sixteenth of it. A negative SNR is added as well: -164 + 100 + 6 - 10 = -68.
  struct Case {
    uint32_t channel;
    uint8_t snrRaw;
    uint8_t rssiRaw;
    int16_t rssi;
    int8_t snr;
  } const cases[] = {
      {470000000, 0xD8, 100, -68, -10}, {868000000, 0x1E, 100, -51, 8},
      {525000000, 0x00, 100, -58, 0},   {525000001, 0x00, 100, -51, 0},
      {470000000, 2, 0, -164, 1},       {470000000, 1, 0, -164, 0},
      {470000000, 0xFE, 0, -164, 0},    {470000000, 0xFD, 0, -165, -1},
      {470000000, 0xFA, 0, -165, -1},   {470000000, 0x80, 0, -196, -32},
      {470000000, 0x7F, 0, -164, 32},
  };
  Init();
  for (const Case& c : cases) {
    ConfigureLoRa(true, c.channel);
    SX1276SetRx(0);
    chip().regs[REG_LR_PKTSNRVALUE] = c.snrRaw;
    chip().regs[REG_LR_PKTRSSIVALUE] = c.rssiRaw;
    chip().regs[REG_LR_RXNBBYTES] = 2;
    // The packet need not start at the beginning of the FIFO; the driver has to copy this address
    // into the FIFO pointer before reading.
    chip().regs[REG_LR_FIFORXCURRENTADDR] = 0x20;
    chip().rxFifo = {0xBE, 0xEF};
    rec.rx.clear();
    chip().clearLog();
    SX1276OnDio0Irq(nullptr);
    ASSERT_EQ(rec.rx.size(), 1u);
    EXPECT_EQ(rec.rx[0].rssi, c.rssi) << c.channel << " snr raw " << int(c.snrRaw);
    EXPECT_EQ(rec.rx[0].snr, c.snr) << "snr raw " << int(c.snrRaw);
    EXPECT_EQ(rec.rx[0].payload, (std::vector<uint8_t>{0xBE, 0xEF}));
    EXPECT_EQ(rec.rx[0].size, 2);
    EXPECT_EQ(chip().writes().front(), Write(REG_LR_IRQFLAGS, 0x40)) << "RX done cleared first";
    EXPECT_EQ(chip().writesTo(REG_LR_FIFOADDRPTR), std::vector<uint8_t>{0x20});
  }
}

TEST_F(Driver, LoRaReceptionEndsOnlyInSingleMode) {
  Init();
  for (bool continuous : {true, false}) {
    ConfigureLoRa(continuous);
    SX1276SetRx(1000);
    chip().regs[REG_LR_RXNBBYTES] = 1;
    chip().clearLog();
    SX1276OnDio0Irq(nullptr);
    // In single mode the state is idle before RxDone is called, so the application can start the
    // next operation from inside the callback.
    EXPECT_EQ(rec.stateInCallback, continuous ? RF_RX_RUNNING : RF_IDLE);
    EXPECT_EQ(SX1276GetStatus(), continuous ? RF_RX_RUNNING : RF_IDLE);
    EXPECT_FALSE(RxTimeoutTimer.IsStarted);
    // The chip falls back to standby by itself after a single reception and keeps listening in
    // continuous mode, so the driver writes no mode in either case.
    EXPECT_TRUE(chip().writesTo(REG_OPMODE).empty()) << "no mode change";
  }
}

// With a receive timer running: the error ends it, as a good packet would.
TEST_F(Driver, LoRaCrcErrorIsReportedWithoutReadingThePacket) {
  Init();
  ConfigureLoRa(false);
  SX1276SetRx(500);
  ASSERT_TRUE(RxTimeoutTimer.IsStarted);
  // RxDone and CRC error together, which is how the chip flags a damaged packet.
  chip().regs[REG_LR_IRQFLAGS] = 0x60;
  chip().clearLog();
  SX1276OnDio0Irq(nullptr);
  EXPECT_EQ(rec.rxError, 1);
  EXPECT_TRUE(rec.rx.empty());
  // The two flags are cleared in separate writes, RxDone first and the CRC flag once it has been
  // examined.
  EXPECT_EQ(chip().writesTo(REG_LR_IRQFLAGS), (std::vector<uint8_t>{0x40, 0x20}));
  for (const Entry& e : chip().log) EXPECT_NE(e.kind, Entry::FifoRead);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  EXPECT_FALSE(RxTimeoutTimer.IsStarted) << "the receive timer is stopped";
}

TEST_F(Driver, LoRaReceiveTimeoutInterrupt) {
  Init();
  ConfigureLoRa(false);
  SX1276SetRx(500);
  // The handler looks at the line level and not just at the call, so a call with the line low
  // changes nothing.
  chip().dio1 = 0;
  SX1276OnDio1Irq(nullptr);
  EXPECT_EQ(rec.rxTimeout, 0) << "line low: nothing";
  chip().dio1 = 1;
  chip().clearLog();
  SX1276OnDio1Irq(nullptr);
  EXPECT_EQ(rec.rxTimeout, 1);
  // Clearing the flag is the only write; the chip has already left reception by itself.
  EXPECT_EQ(chip().writes(), std::vector<Write>{Write(REG_LR_IRQFLAGS, 0x80)});
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  EXPECT_FALSE(RxTimeoutTimer.IsStarted);
}

TEST_F(Driver, TransmitDoneEndsTheTransmission) {
  Init();
  ConfigureLoRa(true);
  uint8_t b = 1;
  SX1276Send(&b, 1);
  // The driver ends a transmission only when this flag is set, so a test has to supply it before
  // calling the handler.
  chip().regs[REG_LR_IRQFLAGS] = RFLR_IRQFLAGS_TXDONE;
  chip().clearLog();
  SX1276OnDio0Irq(nullptr);
  EXPECT_EQ(rec.txDone, 1);
  EXPECT_EQ(chip().writes(), std::vector<Write>{Write(REG_LR_IRQFLAGS, 0x08)});
  EXPECT_FALSE(TxTimeoutTimer.IsStarted);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
}

// A DIO0 edge latched while the send began (a packet received just before
// it) is served during the transmission: without TxDone among the flags it
// is not the transmission's end.
TEST_F(Driver, DioEdgeDuringATransmissionWithoutItsEndFlaggedEndsNothing) {
  // Checked for both modems, because each has its own flag register and its own end-of-packet
  // flag.
  for (const bool carrier : {false, true}) {
    Init();
    ConfigureLoRa(true);
    // Init leaves the records alone, so they are emptied here for each round.
    rec = Recorded{};
    uint8_t b = 1;
    if (carrier) {
      SX1276SetTxContinuousWave(470000000, 20, 10);  // FSK: PacketSent never comes
    } else {
      SX1276Send(&b, 1);
    }
    chip().clearLog();
    SX1276OnDio0Irq(nullptr);
    EXPECT_EQ(rec.txDone, 0) << carrier;
    EXPECT_TRUE(rec.rx.empty()) << carrier;
    // The driver may read the flags to decide, but it must not write: clearing one here could
    // swallow the real end of the transmission.
    EXPECT_TRUE(chip().writes().empty()) << carrier;
    EXPECT_TRUE(TxTimeoutTimer.IsStarted) << carrier;
    EXPECT_EQ(SX1276GetStatus(), RF_TX_RUNNING) << carrier;
  }
}

// ---------------------------------------------------------------- FSK reception events

TEST_F(Driver, FskLongPacketIsReassembledAcrossFifoLevelInterrupts) {
  Init();
  ConfigureFsk(false);
  SX1276SetRx(0);
  // Raw RSSI counts half dB downwards: 0x50 = 80 gives the -40 expected below.
  chip().regs[REG_RSSIVALUE] = 0x50;
  chip().regs[REG_IRQFLAGS2] = RF_IRQFLAGS2_CRCOK;
  // The length byte comes first in the FIFO and is not part of the 100 payload bytes.
  chip().rxFifo.push_back(100);
  for (int i = 0; i < 100; ++i) chip().rxFifo.push_back(static_cast<uint8_t>(i * 3));

  // The sync word also ends the sync-word wait; a long packet would otherwise be cut off by a
  // timer of 8 ms.
  SX1276OnDio2Irq(nullptr);  // sync word: RSSI captured
  EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
  chip().dio1 = 1;
  // With a threshold of 31 each interrupt takes 30 payload bytes. One fewer than the threshold is
  // read so that the FIFO is not run empty; the first interrupt reads the length byte in addition.
  for (uint16_t expected : {30, 60, 90}) {
    SX1276OnDio1Irq(nullptr);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 100);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, expected);
  }
  // Payload ready fetches the last 10 bytes and delivers the packet.
  SX1276OnDio0Irq(nullptr);

  ASSERT_EQ(rec.rx.size(), 1u);
  EXPECT_EQ(rec.rx[0].size, 100);
  EXPECT_EQ(rec.rx[0].rssi, -40);
  EXPECT_EQ(rec.rx[0].snr, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rec.rx[0].payload[i], uint8_t(i * 3)) << i;
  EXPECT_TRUE(chip().rxFifo.empty());
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  // The progress has to return to 0, or the next packet would be appended to this one.
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 0) << "progress cleared";
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.SyncWordDetected, 0);
}

TEST_F(Driver, FskShortPacketTakesItsLengthAtPayloadReady) {
  Init();
  ConfigureFsk(true);
  SX1276SetRx(0);
  chip().regs[REG_IRQFLAGS2] = RF_IRQFLAGS2_CRCOK;
  chip().regs[REG_RXCONFIG] = 0x1E;
  // Too short for a FIFO-level interrupt, so the length is still unknown when the packet is
  // complete and must be read first.
  chip().rxFifo = {3, 'a', 'b', 'c'};
  SX1276OnDio0Irq(nullptr);
  ASSERT_EQ(rec.rx.size(), 1u);
  EXPECT_EQ(rec.rx[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(SX1276GetStatus(), RF_RX_RUNNING);
  // In continuous mode the receiver is restarted by setting bit 6: 0x1E becomes 0x5E. The other
  // bits must be kept.
  EXPECT_EQ(chip().regs[REG_RXCONFIG], 0x5E) << "receiver restarted";
}

TEST_F(Driver, FskFixedLengthTakesTheLengthRegister) {
  Init();
  ConfigureFsk(false, true, 4);
  SX1276SetRx(0);
  chip().regs[REG_IRQFLAGS2] = RF_IRQFLAGS2_CRCOK;
  // No length byte here: the 9 is already payload, and the length of 4 comes from the register
  // written by the configuration.
  chip().rxFifo = {9, 8, 7, 6};
  SX1276OnDio0Irq(nullptr);
  ASSERT_EQ(rec.rx.size(), 1u);
  EXPECT_EQ(rec.rx[0].payload, (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST_F(Driver, FskCrcFailureIsReportedWithoutReadingThePacket) {
  Init();
  ConfigureFsk(false);
  SX1276SetRx(0);
  // The CRC flag is not set, which in FSK means the check failed.
  chip().regs[REG_IRQFLAGS2] = 0x00;
  chip().rxFifo = {3, 1, 2, 3};
  chip().clearLog();
  SX1276OnDio0Irq(nullptr);
  EXPECT_EQ(rec.rxError, 1);
  EXPECT_TRUE(rec.rx.empty());
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS1), std::vector<uint8_t>{0x0B});
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS2), std::vector<uint8_t>{0x10});
  // The packet is left in the model's FIFO. On the chip it is discarded by the overrun flag
  // written above, so no bytes have to be read out.
  EXPECT_EQ(chip().rxFifo.size(), 4u) << "no FIFO read";
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  // No sync-word interrupt was delivered in this test, so the error path itself must have stopped
  // the timer.
  EXPECT_FALSE(RxTimeoutSyncWord.IsStarted);
}

TEST_F(Driver, FskSyncWordFiguresAreCapturedOncePerPacket) {
  Init();
  ConfigureFsk(true);
  SX1276SetRx(0);
  // The figures expected below follow from these registers: 200 / 2 gives -100 dBm, 0x0100 = 256
  // steps gives 15625 Hz, and the upper three bits of 0x43 give a gain of 2.
  chip().regs[REG_RSSIVALUE] = 200;
  chip().regs[REG_AFCMSB] = 0x01;
  chip().regs[REG_AFCLSB] = 0x00;
  chip().regs[REG_LNA] = 0x43;
  chip().clearLog();
  SX1276OnDio2Irq(nullptr);
  const RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
  EXPECT_EQ(ph.RssiValue, -100);
  EXPECT_EQ(ph.AfcValue, 15625);  // 256 steps
  EXPECT_EQ(ph.RxGain, 2);
  EXPECT_EQ(ph.SyncWordDetected, 1);
  EXPECT_EQ(ph.PreambleDetected, 1);
  const size_t reads = chip().log.size();

  // A different RSSI would be taken over if the second interrupt were not ignored. The values
  // belong to the moment the sync word was found and hold until the packet ends.
  chip().regs[REG_RSSIVALUE] = 10;
  SX1276OnDio2Irq(nullptr);
  EXPECT_EQ(ph.RssiValue, -100);
  EXPECT_EQ(chip().log.size(), reads) << "no register access the second time";
}

TEST_F(Driver, FskFifoThresholdOfZeroCannotOverrunThePacketBuffer) {
  Init();
  ConfigureFsk(true);
  // A chunk is normally the threshold minus one. With 0 that would drop below zero and, taken as
  // an unsigned byte, ask for 255 bytes.
  chip().regs[REG_FIFOTHRESH] = 0x80;  // threshold field rewritten to 0
  SX1276SetRx(0);
  chip().rxFifo = {5, 1, 2, 3, 4, 5};
  chip().dio1 = 1;
  SX1276OnDio1Irq(nullptr);
  // Only the 5 bytes the packet has left are read, whatever the threshold says.
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.NbBytes, 5);
  EXPECT_EQ(SX1276.Settings.FskPacketHandler.Size, 5);
}

TEST_F(Driver, FskContinuousReceptionGoesOnAfterAReceiveTimeout) {
  Init();
  ConfigureFsk(true);
  SX1276SetRx(50);
  EXPECT_FALSE(RxTimeoutSyncWord.IsStarted) << "no sync-word timer in continuous reception";
  RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
  // Imitates a packet of which 30 of 100 bytes have arrived when the timer expires.
  ph.PreambleDetected = 1;
  ph.SyncWordDetected = 1;
  ph.Size = 100;
  ph.NbBytes = 30;
  chip().clearLog();
  RunTimers(60);
  EXPECT_EQ(rec.rxTimeout, 1);
  EXPECT_EQ(SX1276GetStatus(), RF_RX_RUNNING);
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS1), std::vector<uint8_t>{0x0B});
  EXPECT_EQ(chip().writesTo(REG_IRQFLAGS2), std::vector<uint8_t>{0x10});
  EXPECT_EQ(chip().writesTo(REG_RXCONFIG), std::vector<uint8_t>{0x5E}) << "receiver restarted";
  EXPECT_EQ(chip().writesTo(REG_OPMODE), std::vector<uint8_t>{}) << "no mode change";
  // The partial packet is dropped completely. With the old size and count left in place, the first
  // bytes of the next packet would be stored at offset 30.
  EXPECT_EQ(ph.PreambleDetected, 0);
  EXPECT_EQ(ph.SyncWordDetected, 0);
  EXPECT_EQ(ph.Size, 0);
  EXPECT_EQ(ph.NbBytes, 0);
}

// Interrupts that come where their handler has no branch: no chip access, no
// settings change, no event.
TEST_F(Driver, InterruptsWithoutABranchAreIgnored) {
  // Each row sets the state and the modem by hand, including combinations the driver would not
  // normally reach.
  struct Case {
    const char* name;
    RadioState_t state;
    RadioModems_t modem;
    bool hopping;
    uint32_t dio1;
    DioIrqHandler* handler;
  } const cases[] = {
      {"DIO0 while idle", RF_IDLE, MODEM_FSK, false, 0, SX1276OnDio0Irq},
      {"DIO0 in CAD", RF_CAD, MODEM_LORA, false, 0, SX1276OnDio0Irq},
      {"DIO1 low in FSK reception", RF_RX_RUNNING, MODEM_FSK, false, 0, SX1276OnDio1Irq},
      {"DIO1 low in LoRa reception", RF_RX_RUNNING, MODEM_LORA, false, 0, SX1276OnDio1Irq},
      {"DIO1 high in FSK transmission", RF_TX_RUNNING, MODEM_FSK, false, 1, SX1276OnDio1Irq},
      {"DIO1 in LoRa transmission", RF_TX_RUNNING, MODEM_LORA, false, 0, SX1276OnDio1Irq},
      {"DIO2 in FSK transmission", RF_TX_RUNNING, MODEM_FSK, false, 0, SX1276OnDio2Irq},
      {"DIO2 in LoRa without hopping", RF_RX_RUNNING, MODEM_LORA, false, 0, SX1276OnDio2Irq},
      {"DIO2 in LoRa hopping while idle", RF_IDLE, MODEM_LORA, true, 0, SX1276OnDio2Irq},
      {"DIO3 in FSK", RF_RX_RUNNING, MODEM_FSK, false, 0, SX1276OnDio3Irq},
      {"DIO4 in LoRa", RF_RX_RUNNING, MODEM_LORA, false, 0, SX1276OnDio4Irq},
  };
  Init();
  for (const Case& c : cases) {
    SX1276.Settings.State = c.state;
    SX1276.Settings.Modem = c.modem;
    SX1276.Settings.LoRa.FreqHopOn = c.hopping;
    // Non-zero progress, so that a handler which clears or advances it is caught by the
    // comparison.
    SX1276.Settings.FskPacketHandler.Size = 100;
    SX1276.Settings.FskPacketHandler.NbBytes = 30;
    SX1276.Settings.FskPacketHandler.ChunkSize = 32;
    SX1276.Settings.FskPacketHandler.PreambleDetected = 0;
    chip().dio1 = c.dio1;
    // All flags are raised to show that state and modem alone keep the handler from acting.
    chip().regs[REG_LR_IRQFLAGS] = 0xFF;
    const SX1276_t before = SX1276;
    chip().clearLog();
    c.handler(nullptr);
    // Not even a register read is allowed. The level of DIO1 may be looked at, as it leaves no
    // entry in the log.
    EXPECT_TRUE(chip().log.empty()) << c.name;
    EXPECT_EQ(std::memcmp(&before, &SX1276, sizeof(SX1276)), 0) << c.name;
  }
  EXPECT_EQ(rec.txDone + rec.txTimeout + rec.rxTimeout + rec.rxError, 0);
  EXPECT_TRUE(rec.rx.empty());
  EXPECT_TRUE(rec.cad.empty());
  EXPECT_TRUE(rec.hop.empty());
}

TEST_F(Driver, PreambleInterruptMarksTheFskPacketInAnyState) {
  Init();
  // The handler tests the modem but not the state, so the mark is set even while idle or sending.
  for (RadioState_t state : {RF_IDLE, RF_RX_RUNNING, RF_TX_RUNNING}) {
    SX1276.Settings.State = state;
    SX1276.Settings.Modem = MODEM_FSK;
    SX1276.Settings.FskPacketHandler.PreambleDetected = 0;
    chip().clearLog();
    SX1276OnDio4Irq(nullptr);
    EXPECT_EQ(SX1276.Settings.FskPacketHandler.PreambleDetected, 1) << int(state);
    EXPECT_TRUE(chip().log.empty()) << int(state);
    EXPECT_EQ(SX1276GetStatus(), state);
  }
}

// ---------------------------------------------------------------- timeouts, CAD

TEST_F(Driver, TransmitTimeoutRecoversTheTransceiverBeforeReporting) {
  Init();
  ConfigureLoRa(true);
  // The public sync word is lost in a reset. It is set here so that the test can see it written a
  // second time, after the defaults.
  SX1276SetPublicNetwork(true);
  uint8_t b = 1;
  SX1276Send(&b, 1);
  chip().clearLog();
  // Set by hand before the expiry, because the model's reset is only logged and does not restore
  // register values.
  chip().regs[REG_OPMODE] = 0x09;  // the reset brings the chip back to FSK standby
  SX1276OnTimeoutIrq(nullptr);

  ASSERT_FALSE(chip().log.empty());
  EXPECT_EQ(chip().log[0].call, "Reset");
  // Each search starts at the previous result, which checks the order: calibration, sleep, first
  // default, last default, sync word.
  const int calibration = FindWrite(REG_PACONFIG, 0x00);
  const int sleep = FindWrite(REG_OPMODE, 0x08, calibration);
  const int firstDefault = FindWrite(REG_LNA, 0x23, sleep);
  const int lastDefault = FindWrite(REG_LR_PAYLOADMAXLENGTH, 0x40, firstDefault);
  const int syncWord = FindWrite(REG_LR_SYNCWORD, 0x34, lastDefault);
  EXPECT_GT(calibration, 0);
  EXPECT_GT(sleep, calibration);
  EXPECT_GT(firstDefault, sleep);
  EXPECT_GT(lastDefault, firstDefault);
  EXPECT_GT(syncWord, lastDefault);
  EXPECT_EQ(rec.txTimeout, 1);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  EXPECT_EQ(SX1276.Settings.Modem, MODEM_LORA);
  // Restoring the sync word leaves the chip in LoRa, and it stays asleep until the next operation
  // is started.
  EXPECT_EQ(chip().regs[REG_OPMODE], 0x88) << "asleep in LoRa";
}

TEST_F(Driver, TimerExpiryWhileIdleOrInCadDoesNothing) {
  Init();
  ConfigureLoRa(true);
  SX1276OnTimeoutIrq(nullptr);
  SX1276StartCad();
  EXPECT_EQ(SX1276GetStatus(), RF_CAD);
  chip().clearLog();
  // The timeout handler acts on the state: while idle or during channel detection there is nothing
  // to end, so neither the chip nor the application hears of it.
  SX1276OnTimeoutIrq(nullptr);
  SX1276OnDio0Irq(nullptr);
  EXPECT_TRUE(chip().log.empty());
  EXPECT_EQ(rec.rxTimeout + rec.txTimeout + rec.txDone + rec.rxError, 0);
}

TEST_F(Driver, CadResultIsReportedAndTheStateStays) {
  Init();
  ConfigureLoRa(true);
  struct Case {
    // Bit 2 means the detection is done and bit 0 that activity was found. Only the flags that
    // were raised are cleared.
    uint8_t flags;
    uint8_t cleared;
    bool detected;
  } const cases[] = {{0x05, 0x05, true}, {0x04, 0x04, false}};
  for (const Case& c : cases) {
    SX1276StartCad();
    // Bits 0 and 2 are unmasked, matching the two flags above.
    EXPECT_EQ(chip().regs[REG_LR_IRQFLAGSMASK], 0xFA);
    EXPECT_EQ(chip().regs[REG_OPMODE] & 0x07, RFLR_OPMODE_CAD);
    chip().regs[REG_LR_IRQFLAGS] = c.flags;
    chip().clearLog();
    rec.cad.clear();
    SX1276OnDio3Irq(nullptr);
    EXPECT_EQ(chip().writes(), std::vector<Write>{Write(REG_LR_IRQFLAGS, c.cleared)});
    EXPECT_EQ(rec.cad, std::vector<bool>{c.detected});
    // The driver does not go back to idle by itself after reporting; the next operation started by
    // the application changes the state.
    EXPECT_EQ(SX1276GetStatus(), RF_CAD);
  }
}

TEST_F(Driver, CadInFskDoesNothing) {
  SX1276StartCad();
  // Channel activity detection exists only in LoRa, so in FSK the call returns before any register
  // access.
  EXPECT_EQ(chip().log.size(), 0u);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
}

TEST_F(Driver, HopChannelIsReportedOnlyToARegisteredCallback) {
  Init();
  chip().regs[REG_OPMODE] = 0x81;
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, true, 4, false, true);
  SX1276SetRx(0);
  // Compared with 0x1F without hopping, bit 1 is unmasked as well, the channel-change interrupt.
  EXPECT_EQ(chip().regs[REG_LR_IRQFLAGSMASK], 0x1D);
  // Only the low six bits are the channel; the upper two are status bits and must not reach the
  // callback, so 0xC5 is reported as 5.
  chip().regs[REG_LR_HOPCHANNEL] = 0xC5;
  SX1276OnDio2Irq(nullptr);
  EXPECT_EQ(rec.hop, std::vector<uint8_t>{0x05});

  RadioEvents_t noHop = events;
  noHop.FhssChangeChannel = nullptr;
  SX1276Init(&noHop);
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, true, 4, false, true);
  SX1276SetRx(0);
  chip().clearLog();
  SX1276OnDio2Irq(nullptr);
  // The flag has to be cleared even without a callback, otherwise the line would stay high and
  // later hops would give no new edge.
  EXPECT_EQ(chip().writes(), std::vector<Write>{Write(REG_LR_IRQFLAGS, 0x02)});
  EXPECT_EQ(chip().readsOf(REG_LR_HOPCHANNEL), 0u);
}

TEST_F(Driver, EventsWithoutARegisteredTableOrSlotStillDoTheirWork) {
  // No Init: no table registered.
  chip().regs[REG_OPMODE] = 0x81;
  // Configured for single reception, so the move to idle shows that the handler did its work
  // although nobody was told.
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, false);
  SX1276SetRx(0);
  chip().regs[REG_LR_RXNBBYTES] = 1;
  SX1276OnDio0Irq(nullptr);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);

  // A table whose RxDone slot is null.
  RadioEvents_t partial = events;
  // A table may leave slots empty; the driver has to check each slot and not just the table
  // pointer.
  partial.RxDone = nullptr;
  SX1276Init(&partial);
  chip().regs[REG_OPMODE] = 0x81;
  SX1276SetRxConfig(MODEM_LORA, 0, 9, 1, 0, 8, 5, false, 0, true, false, 0, false, false);
  SX1276SetRx(0);
  SX1276OnDio0Irq(nullptr);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  EXPECT_TRUE(rec.rx.empty());
  EXPECT_EQ(rec.gnss + rec.wifi, 0);
}

// ---------------------------------------------------------------- channel operations

TEST_F(Driver, RssiByModemAndBand) {
  // For LoRa the raw value is added to the band's offset without the packet path's extra
  // sixteenth: -164 + 100 = -64. FSK halves the value and cuts it down, so 255 gives -127 and 1
  // gives 0. An unknown modem returns -1.
  struct Case {
    RadioModems_t modem;
    uint32_t channel;
    uint8_t raw;
    int16_t dbm;
  } const cases[] = {{MODEM_LORA, 525000000, 100, -64},
                     {MODEM_LORA, 525000001, 100, -57},
                     {MODEM_FSK, 0, 255, -127},
                     {MODEM_FSK, 0, 1, 0},
                     {static_cast<RadioModems_t>(7), 0, 50, -1}};
  for (const Case& c : cases) {
    SX1276.Settings.Channel = c.channel;
    chip().regs[REG_LR_RSSIVALUE] = c.raw;
    chip().regs[REG_RSSIVALUE] = c.raw;
    EXPECT_EQ(SX1276ReadRssi(c.modem), c.dbm) << int(c.modem) << " " << int(c.raw);
  }
}

TEST_F(Driver, CarrierSense) {
  Init();
  chip().regs[REG_RSSIVALUE] = 160;  // -80 dBm
  EXPECT_TRUE(SX1276IsChannelFree(868000000, 1000, -80, 5)) << "equal to the threshold is free";
  EXPECT_EQ(chip().regs[REG_RXBW], 0x17);
  EXPECT_EQ(chip().regs[REG_AFCBW], 0x17);
  // The level is unchanged at -80 dBm; lowering the threshold by 1 dB is enough to make the
  // channel busy.
  EXPECT_FALSE(SX1276IsChannelFree(868000000, 50000, -81, 5));
  chip().clearLog();
  // The last argument is the listening time in milliseconds. With 0 the loop does not run, and the
  // answer is "free" even for a threshold the level would exceed.
  EXPECT_TRUE(SX1276IsChannelFree(868000000, 50000, -100, 0));
  EXPECT_EQ(chip().readsOf(REG_RSSIVALUE), 0u) << "no time, no sample";
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x87, 0x00) << "asleep in FSK";
}

TEST_F(Driver, RandomTakesBitIFromSampleI) {
  Init();
  const uint32_t pattern = 0xC3A5961Eu;
  chip().readHook = [pattern](uint8_t addr) -> std::optional<uint8_t> {
    if (addr != REG_LR_RSSIWIDEBAND) return std::nullopt;
    // The current read is not logged yet, so the count is the index of this sample, starting at 0.
    const size_t sample = chip().readsOf(REG_LR_RSSIWIDEBAND);
    // The upper seven bits are always ones; if the driver used more than bit 0, the result would
    // no longer equal the pattern.
    return static_cast<uint8_t>(0xFE | ((pattern >> sample) & 1));  // only bit 0 counts
  };
  EXPECT_EQ(SX1276Random(), pattern);
  EXPECT_EQ(chip().readsOf(REG_LR_RSSIWIDEBAND), 32u);
  // Masked completely, since the receiver runs only to supply noise and a packet arriving
  // meanwhile must not raise an interrupt.
  EXPECT_EQ(chip().regs[REG_LR_IRQFLAGSMASK], 0xFF);
  EXPECT_EQ(SX1276GetStatus(), RF_IDLE);
}

TEST_F(Driver, ContinuousWaveIsAnFskCarrierUntilTheTransmitTimer) {
  Init();
  SX1276SetTxContinuousWave(470000000, 20, 65535);
  // The time is given in seconds, and 65535 is the largest value the argument can hold. The
  // product in milliseconds needs more than 16 bits.
  EXPECT_EQ(TxTimeoutTimer.ReloadValue, 65535000u);
  EXPECT_TRUE(TxTimeoutTimer.IsStarted);
  EXPECT_EQ(SX1276GetStatus(), RF_TX_RUNNING);
  // Bit 6 selects packet mode. With it clear no packet is ever finished, so the transmit timer is
  // what ends the carrier.
  EXPECT_EQ(chip().regs[REG_PACKETCONFIG2] & 0x40, 0x00) << "continuous data mode";
  EXPECT_EQ(chip().regs[REG_DIOMAPPING1], 0xF0);
  EXPECT_EQ(chip().regs[REG_DIOMAPPING2], 0xA0);
  EXPECT_EQ(chip().regs[REG_OPMODE] & 0x87, 0x03) << "FSK transmitter";
  EXPECT_EQ(chip().writesTo(REG_BITRATEMSB), std::vector<uint8_t>{0x1A});
}

// ---------------------------------------------------------------- operation table

TEST(RadioTable, SlotsBindTheDriverAndTheLastThreeAreNull) {
  // Several slots share a signature, Sleep and Standby for example, so a swapped pair in the table
  // would compile. Comparing the slots one by one catches that.
  EXPECT_EQ(Radio.Init, SX1276Init);
  EXPECT_EQ(Radio.GetStatus, SX1276GetStatus);
  EXPECT_EQ(Radio.SetModem, SX1276SetModem);
  EXPECT_EQ(Radio.SetChannel, SX1276SetChannel);
  EXPECT_EQ(Radio.IsChannelFree, SX1276IsChannelFree);
  EXPECT_EQ(Radio.Random, SX1276Random);
  EXPECT_EQ(Radio.SetRxConfig, SX1276SetRxConfig);
  EXPECT_EQ(Radio.SetTxConfig, SX1276SetTxConfig);
  EXPECT_EQ(Radio.CheckRfFrequency, SX1276CheckRfFrequency);
  EXPECT_EQ(Radio.TimeOnAir, SX1276GetTimeOnAir);
  EXPECT_EQ(Radio.Send, SX1276Send);
  EXPECT_EQ(Radio.Sleep, SX1276SetSleep);
  EXPECT_EQ(Radio.Standby, SX1276SetStby);
  EXPECT_EQ(Radio.Rx, SX1276SetRx);
  EXPECT_EQ(Radio.StartCad, SX1276StartCad);
  EXPECT_EQ(Radio.SetTxContinuousWave, SX1276SetTxContinuousWave);
  EXPECT_EQ(Radio.Rssi, SX1276ReadRssi);
  EXPECT_EQ(Radio.Write, SX1276Write);
  EXPECT_EQ(Radio.Read, SX1276Read);
  EXPECT_EQ(Radio.WriteBuffer, SX1276WriteBuffer);
  EXPECT_EQ(Radio.ReadBuffer, SX1276ReadBuffer);
  EXPECT_EQ(Radio.SetMaxPayloadLength, SX1276SetMaxPayloadLength);
  EXPECT_EQ(Radio.SetPublicNetwork, SX1276SetPublicNetwork);
  EXPECT_EQ(Radio.GetWakeupTime, SX1276GetWakeupTime);
  // These operations have no counterpart in this driver. Code that works through the table must
  // test the three slots for null before calling them.
  EXPECT_EQ(Radio.IrqProcess, nullptr);
  EXPECT_EQ(Radio.RxBoosted, nullptr);
  EXPECT_EQ(Radio.SetRxDutyCycle, nullptr);
  // One millisecond, the same time the driver waits after waking the chip for a LoRa send.
  EXPECT_EQ(Radio.GetWakeupTime(), 1u);
}

}  // namespace
