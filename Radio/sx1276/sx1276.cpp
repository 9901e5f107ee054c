// SX1276 driver: initialisation, modem selection, frequency and operating
// modes, modem configuration, and the transmit, receive and channel
// operations. Air time and frequency arithmetic are in sx1276-arithmetic.cpp,
// interrupt and timeout handling in sx1276-events.cpp.
//
// All state is static: the settings record `SX1276`, the packet buffer, the
// registered callback table and three software timers. Register and FIFO
// access go through the board support (sx1276-board.h), time through the
// software timers (timer.h). Integer arithmetic only.
#include "sx1276.h"

#include <string.h>

#include "sx1276-board.h"
#include "sx1276-internal.h"
#include "timer.h"

using namespace sx1276_internal;

// ---------------------------------------------------------------- local definitions

namespace {

// Image calibration: the chip needs about 10 ms per run. The wait for its
// end is bounded both in time (where the tick advances) and in polls (where
// the tick stands still, inside an interrupt handler).
constexpr uint32_t IMAGE_CAL_TIMEOUT_MS = 30U;
constexpr uint32_t IMAGE_CAL_MAX_POLLS = 20000U;

// Second calibration frequency, Hz.
constexpr uint32_t IMAGE_CAL_HIGH_FREQ = 868000000U;

// FSK transmission: a packet goes into the FIFO at once when it fits there
// together with its length byte; a longer one is fed in chunks of
// FSK_TX_CHUNK bytes.
constexpr uint8_t FSK_FIFO_SIZE = 64U;
constexpr uint8_t FSK_WHOLE_MAX_FIXED_LEN = FSK_FIFO_SIZE;
constexpr uint8_t FSK_WHOLE_MAX_VARIABLE_LEN = FSK_FIFO_SIZE - 1U;  // length byte first
constexpr uint8_t FSK_TX_CHUNK = 32U;

// FSK power-on values used by the configuration.
constexpr uint8_t FSK_PAYLOADLENGTH_VARIABLE = 0xFF;
constexpr uint8_t FSK_RXCONFIG_RX_START =
    RF_RXCONFIG_AFCAUTO_ON | RF_RXCONFIG_AGCAUTO_ON | RF_RXCONFIG_RXTRIGER_PREAMBLEDETECT;
constexpr uint8_t FSK_DIOMAPPING2_MODEM_SWITCH = RF_DIOMAPPING2_DIO5_11;

// LoRa 500 kHz sensitivity settings.
constexpr uint8_t LORA_HIGHBWOPTIMIZE1_500_KHZ = 0x02;
constexpr uint8_t LORA_HIGHBWOPTIMIZE1_OTHER = 0x03;
constexpr uint8_t LORA_HIGHBWOPTIMIZE2_HF = 0x64;
constexpr uint8_t LORA_HIGHBWOPTIMIZE2_LF = 0x7F;

// LoRa interrupt masks (a set bit masks the flag).
constexpr uint8_t LORA_IRQMASK_ALL = 0xFF;
constexpr uint8_t LORA_IRQMASK_TX = static_cast<uint8_t>(~RFLR_IRQFLAGS_TXDONE);
constexpr uint8_t LORA_IRQMASK_TX_HOP =
    static_cast<uint8_t>(~(RFLR_IRQFLAGS_TXDONE | RFLR_IRQFLAGS_FHSSCHANGEDCHANNEL));
constexpr uint8_t LORA_IRQMASK_RX = static_cast<uint8_t>(
    ~(RFLR_IRQFLAGS_RXTIMEOUT | RFLR_IRQFLAGS_RXDONE | RFLR_IRQFLAGS_PAYLOADCRCERROR));
constexpr uint8_t LORA_IRQMASK_RX_HOP =
    static_cast<uint8_t>(LORA_IRQMASK_RX & ~RFLR_IRQFLAGS_FHSSCHANGEDCHANNEL);
constexpr uint8_t LORA_IRQMASK_CAD =
    static_cast<uint8_t>(~(RFLR_IRQFLAGS_CADDONE | RFLR_IRQFLAGS_CADDETECTED));
static_assert(LORA_IRQMASK_TX == 0xF7 && LORA_IRQMASK_TX_HOP == 0xF5);
static_assert(LORA_IRQMASK_RX == 0x1F && LORA_IRQMASK_RX_HOP == 0x1D);
static_assert(LORA_IRQMASK_CAD == 0xFA);
// Every LoRa interrupt flag (writing 1 clears one).
constexpr uint8_t LORA_IRQFLAGS_ALL = 0xFF;

// Output power on PA_BOOST, dBm: 2..17, or 5..20 with the high-power DAC,
// which a power above 17 dBm selects.
constexpr int32_t PA_BOOST_MIN_DBM = 2;
constexpr int32_t PA_BOOST_MAX_DBM = 17;
constexpr int32_t PA_HIGH_POWER_MIN_DBM = 5;
constexpr int32_t PA_HIGH_POWER_MAX_DBM = 20;
// Over-current limit of the PA: the reset value of 100 mA, enough up to
// +17 dBm (about 87 mA); 140 mA with the high-power DAC, which draws about
// 120 mA at +20 dBm, leaving room for the spread between parts and a
// mismatched antenna while still protecting the chip from a short.
constexpr uint8_t OCP_DEFAULT = RF_OCP_ON | RF_OCP_TRIM_100_MA;
constexpr uint8_t OCP_HIGH_POWER = RF_OCP_ON | RF_OCP_TRIM_140_MA;
static_assert(OCP_DEFAULT == 0x2B && OCP_HIGH_POWER == 0x31);

// Continuous wave: an FSK carrier with no deviation and no packet engine.
constexpr uint32_t CW_DATARATE = 4800U;
constexpr uint16_t CW_PREAMBLE_LEN = 5U;
constexpr uint8_t CW_DIOMAPPING1 = RF_DIOMAPPING1_DIO0_11 | RF_DIOMAPPING1_DIO1_11;
constexpr uint8_t CW_DIOMAPPING2 =
    RF_DIOMAPPING2_DIO4_10 | RF_DIOMAPPING2_DIO5_10 | RF_DIOMAPPING2_MAP_RSSI;
static_assert(CW_DIOMAPPING1 == 0xF0 && CW_DIOMAPPING2 == 0xA0);

constexpr uint32_t MS_PER_S = 1000U;
// Random numbers: one bit of the wideband RSSI per millisecond.
constexpr uint32_t RANDOM_BITS = 32U;
constexpr uint8_t RSSI_WIDEBAND_NOISE_BIT = 0x01;
// FSK single reception: the sync-word timeout is the time of `symbTimeout`
// bytes, 8 bits each, at the bit rate, in ms.
constexpr uint32_t FSK_BYTE_MS_AT_1_BPS = 8U * MS_PER_S;

// Receive settings of `SX1276SetRx` for the LoRa bandwidth codes below 500 kHz:
// the IF frequency register and the offset added to the receive frequency.
struct LoRaRxOffset {
  uint8_t IfFreq1;
  uint16_t OffsetHz;
};
constexpr LoRaRxOffset LORA_RX_OFFSETS[] = {
    {0x48, 7810U},   // 7.8 kHz
    {0x44, 10420U},  // 10.4 kHz
    {0x44, 15620U},  // 15.6 kHz
    {0x44, 20830U},  // 20.8 kHz
    {0x44, 31250U},  // 31.25 kHz
    {0x44, 41670U},  // 41.7 kHz
    {0x40, 0U},      // 62.5 kHz
    {0x40, 0U},      // 125 kHz
    {0x40, 0U},      // 250 kHz
};
static_assert(sizeof(LORA_RX_OFFSETS) / sizeof(LORA_RX_OFFSETS[0]) == LORA_BW_CODE_500_KHZ);

// The callbacks in force while no application table is registered: none.
constexpr RadioEvents_t NO_EVENTS = {};

// ---------------------------------------------------------------- local variables

// True after the antenna switch was put into low power.
bool RadioIsActive = false;

// The three driver timers have been linked into the timer list.
bool TimersInitialised = false;

// ---------------------------------------------------------------- local functions

// Writes a synthesizer step count to the three frequency registers, MSB first.
void WriteFrequencySteps(uint32_t steps) {
  SX1276Write(REG_FRFMSB, static_cast<uint8_t>(steps >> 16));
  SX1276Write(REG_FRFMID, static_cast<uint8_t>(steps >> 8));
  SX1276Write(REG_FRFLSB, static_cast<uint8_t>(steps));
}

// Starts one image calibration and waits for its end. Returns false when
// the chip did not finish within the bound.
bool RunImageCalibration() {
  UpdateRegister(REG_IMAGECAL, RF_IMAGECAL_IMAGECAL_MASK, RF_IMAGECAL_IMAGECAL_START);
  const TimerTime_t start = TimerGetCurrentTime();
  for (uint32_t polls = 0; polls < IMAGE_CAL_MAX_POLLS; ++polls) {
    if ((SX1276Read(REG_IMAGECAL) & RF_IMAGECAL_IMAGECAL_RUNNING) == 0) {
      return true;
    }
    if (TimerGetElapsedTime(start) >= IMAGE_CAL_TIMEOUT_MS) {
      return false;
    }
  }
  return false;
}

// LoRa spreading factor as programmed: clamped to 6..12.
uint32_t ClampSpreadingFactor(uint32_t datarate) {
  if (datarate > LORA_SF_MAX) return LORA_SF_MAX;
  if (datarate < LORA_SF_MIN) return LORA_SF_MIN;
  return datarate;
}

// Writes the FSK bit-rate divider. A bit rate of 0 writes nothing.
void WriteFskBitrate(uint32_t datarate) {
  if (datarate == 0) return;
  const uint32_t divider = SX1276_XTAL_FREQ / datarate;
  SX1276Write(REG_BITRATEMSB, static_cast<uint8_t>(divider >> 8));
  SX1276Write(REG_BITRATELSB, static_cast<uint8_t>(divider));
}

// FSK packet format and CRC (PACKETCONFIG1) and packet data mode (PACKETCONFIG2).
void WriteFskPacketConfig(bool fixLen, bool crcOn) {
  const uint8_t format =
      fixLen ? RF_PACKETCONFIG1_PACKETFORMAT_FIXED : RF_PACKETCONFIG1_PACKETFORMAT_VARIABLE;
  UpdateRegister(REG_PACKETCONFIG1, RF_PACKETCONFIG1_CRC_MASK & RF_PACKETCONFIG1_PACKETFORMAT_MASK,
                 static_cast<uint8_t>(format | (crcOn ? RF_PACKETCONFIG1_CRC_ON : 0)));
  UpdateRegister(REG_PACKETCONFIG2, KEEP_ALL, RF_PACKETCONFIG2_DATAMODE_PACKET);
}

void WritePreamble(uint8_t msbAddr, uint8_t lsbAddr, uint16_t preambleLen) {
  SX1276Write(msbAddr, static_cast<uint8_t>(preambleLen >> 8));
  SX1276Write(lsbAddr, static_cast<uint8_t>(preambleLen));
}

// LoRa coding rate, bandwidth and header mode: all eight bits of MODEMCONFIG1.
void WriteLoRaModemConfig1(uint32_t bwCode, uint8_t coderate, bool fixLen) {
  UpdateRegister(REG_LR_MODEMCONFIG1,
                 RFLR_MODEMCONFIG1_BW_MASK & RFLR_MODEMCONFIG1_CODINGRATE_MASK &
                     RFLR_MODEMCONFIG1_IMPLICITHEADER_MASK,
                 static_cast<uint8_t>((bwCode << 4) | (static_cast<uint32_t>(coderate) << 1) |
                                      (fixLen ? RFLR_MODEMCONFIG1_IMPLICITHEADER_ON : 0)));
}

void WriteLoRaLowDatarateOptimize(bool on) {
  UpdateRegister(REG_LR_MODEMCONFIG3, RFLR_MODEMCONFIG3_LOWDATARATEOPTIMIZE_MASK,
                 on ? RFLR_MODEMCONFIG3_LOWDATARATEOPTIMIZE_ON : 0);
}

void EnableLoRaFastHop(uint8_t hopPeriod) {
  UpdateRegister(REG_LR_PLLHOP, KEEP_ALL, RFLR_PLLHOP_FASTHOP_ON);
  SX1276Write(REG_LR_HOPPERIOD, hopPeriod);
}

// Detection settings for spreading factor 6 or 7..12.
void WriteLoRaDetection(uint32_t sf) {
  if (sf == LORA_SF_MIN) {
    UpdateRegister(REG_LR_DETECTOPTIMIZE, RFLR_DETECTIONOPTIMIZE_MASK, RFLR_DETECTIONOPTIMIZE_SF6);
    SX1276Write(REG_LR_DETECTIONTHRESHOLD, RFLR_DETECTIONTHRESH_SF6);
  } else {
    UpdateRegister(REG_LR_DETECTOPTIMIZE, RFLR_DETECTIONOPTIMIZE_MASK,
                   RFLR_DETECTIONOPTIMIZE_SF7_TO_SF12);
    SX1276Write(REG_LR_DETECTIONTHRESHOLD, RFLR_DETECTIONTHRESH_SF7_TO_SF12);
  }
}

// LoRa IQ setting of transmission (`rx` false) or reception (`rx` true).
void WriteLoRaInvertIq(bool inverted, bool rx) {
  uint8_t set = RFLR_INVERTIQ_RX_OFF | RFLR_INVERTIQ_TX_OFF;
  if (inverted) {
    set = rx ? (RFLR_INVERTIQ_RX_ON | RFLR_INVERTIQ_TX_OFF)
             : (RFLR_INVERTIQ_RX_OFF | RFLR_INVERTIQ_TX_ON);
  }
  UpdateRegister(REG_LR_INVERTIQ, RFLR_INVERTIQ_TX_MASK & RFLR_INVERTIQ_RX_MASK, set);
  SX1276Write(REG_LR_INVERTIQ2, inverted ? RFLR_INVERTIQ2_ON : RFLR_INVERTIQ2_OFF);
}

// Transmit step of SX1276Send: interrupt routing, state, timer, mode.
void SX1276SetTx(uint32_t timeout) {
  TimerStop(&RxTimeoutTimer);
  TimerSetValue(&TxTimeoutTimer, timeout);

  if (SX1276.Settings.Modem == MODEM_FSK) {
    // DIO0 = packet sent, DIO1 = FIFO level, DIO2 mapping 00; DIO3 kept.
    UpdateRegister(REG_DIOMAPPING1,
                   RF_DIOMAPPING1_DIO0_MASK & RF_DIOMAPPING1_DIO1_MASK & RF_DIOMAPPING1_DIO2_MASK,
                   0);
    UpdateRegister(REG_DIOMAPPING2, RF_DIOMAPPING2_DIO4_MASK & RF_DIOMAPPING2_MAP_MASK, 0);
    SX1276.Settings.FskPacketHandler.FifoThresh =
        static_cast<uint8_t>(SX1276Read(REG_FIFOTHRESH) & RF_FIFOTHRESH_FIFOTHRESHOLD_FIELD);
  } else if (SX1276.Settings.Modem == MODEM_LORA) {
    if (SX1276.Settings.LoRa.FreqHopOn) {
      SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_TX_HOP);
      UpdateRegister(REG_LR_DIOMAPPING1, RFLR_DIOMAPPING1_DIO0_MASK & RFLR_DIOMAPPING1_DIO2_MASK,
                     RFLR_DIOMAPPING1_DIO0_01 | RFLR_DIOMAPPING1_DIO2_00);
    } else {
      SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_TX);
      UpdateRegister(REG_LR_DIOMAPPING1, RFLR_DIOMAPPING1_DIO0_MASK, RFLR_DIOMAPPING1_DIO0_01);
    }
  }

  SX1276.Settings.State = RF_TX_RUNNING;
  TimerStart(&TxTimeoutTimer);
  SX1276SetOpMode(RF_OPMODE_TRANSMITTER);
}

}  // namespace

// ---------------------------------------------------------------- exported variables

SX1276_t SX1276;

const RadioEvents_t* sx1276_internal::Events = &NO_EVENTS;
uint8_t sx1276_internal::RxTxBuffer[RX_TX_BUFFER_SIZE];

TimerEvent_t TxTimeoutTimer;
TimerEvent_t RxTimeoutTimer;
TimerEvent_t RxTimeoutSyncWord;

constexpr RadioRegisters_t RadioRegsInit[RADIO_REGS_INIT_COUNT] = RADIO_INIT_REGISTERS_VALUE;
// Every row is present: a short list would leave zero rows at the end.
static_assert(RadioRegsInit[RADIO_REGS_INIT_COUNT - 1].Modem == MODEM_LORA &&
              RadioRegsInit[RADIO_REGS_INIT_COUNT - 1].Addr == REG_LR_PAYLOADMAXLENGTH);

// ---------------------------------------------------------------- driver internals

void SX1276WriteFifo(uint8_t* buffer, uint8_t size) { SX1276WriteBuffer(REG_FIFO, buffer, size); }

void SX1276ReadFifo(uint8_t* buffer, uint8_t size) { SX1276ReadBuffer(REG_FIFO, buffer, size); }

void sx1276_internal::UpdateRegister(uint8_t addr, uint8_t keep, uint8_t set) {
  SX1276Write(addr, static_cast<uint8_t>((SX1276Read(addr) & keep) | set));
}

void sx1276_internal::StopTimers() {
  TimerStop(&RxTimeoutTimer);
  TimerStop(&TxTimeoutTimer);
  TimerStop(&RxTimeoutSyncWord);
}

void sx1276_internal::WriteDefaultRegisters() {
  for (const RadioRegisters_t& row : RadioRegsInit) {
    SX1276SetModem(row.Modem);
    SX1276Write(row.Addr, row.Value);
  }
}

int16_t sx1276_internal::LoRaRssiOffset() {
  return SX1276.Settings.Channel > RF_MID_BAND_THRESH ? RSSI_OFFSET_HF : RSSI_OFFSET_LF;
}

int8_t sx1276_internal::FskRssiFromRegister() {
  return static_cast<int8_t>(-static_cast<int16_t>(SX1276Read(REG_RSSIVALUE) >> 1));
}

// ---------------------------------------------------------------- interface and settings

// Main loop. A repeated call re-initialises the transceiver and registers
// `events` again; the driver's timers keep their place in the timer list and
// are only stopped.
void SX1276Init(RadioEvents_t* events) {
  Events = events != nullptr ? events : &NO_EVENTS;

  if (!TimersInitialised) {
    TimerInit(&TxTimeoutTimer, SX1276OnTimeoutIrq);
    TimerInit(&RxTimeoutTimer, SX1276OnTimeoutIrq);
    TimerInit(&RxTimeoutSyncWord, SX1276OnTimeoutIrq);
    TimersInitialised = true;
  } else {
    StopTimers();
  }

  SX1276IoInit();
  SX1276Reset();
  RxChainCalibration();
  SX1276SetOpMode(RF_OPMODE_SLEEP);
  SX1276IoIrqInit(DioIrq);
  WriteDefaultRegisters();
  SX1276SetModem(MODEM_FSK);
  SX1276.Settings.State = RF_IDLE;
}

RadioState_t SX1276GetStatus(void) { return SX1276.Settings.State; }

uint32_t SX1276GetWakeupTime(void) { return SX1276GetBoardTcxoWakeupTime() + RADIO_WAKEUP_TIME; }

// ---------------------------------------------------------------- modem, frequency, modes

// Main loop (initialisation and transmit-timeout recovery). Each of the two
// calibration waits is bounded; if the chip does not finish, the
// calibration gives up, and the PA setting and the channel are restored all
// the same.
void RxChainCalibration(void) {
  const uint8_t regPaConfigInitVal = SX1276Read(REG_PACONFIG);
  uint32_t steps = static_cast<uint32_t>(SX1276Read(REG_FRFMSB)) << 16;
  steps |= static_cast<uint32_t>(SX1276Read(REG_FRFMID)) << 8;
  steps |= SX1276Read(REG_FRFLSB);
  const uint32_t initialFreq = SX1276ConvertPllStepToFreqInHz(steps);

  // Cut the PA output while calibrating.
  SX1276Write(REG_PACONFIG, 0x00);

  if (RunImageCalibration()) {
    SX1276SetChannel(IMAGE_CAL_HIGH_FREQ);
    RunImageCalibration();
  }

  SX1276Write(REG_PACONFIG, regPaConfigInitVal);
  SX1276SetChannel(initialFreq);
}

void SX1276SetModem(RadioModems_t modem) {
  if ((SX1276Read(REG_OPMODE) & RFLR_OPMODE_LONGRANGEMODE_ON) != 0) {
    SX1276.Settings.Modem = MODEM_LORA;
  } else {
    SX1276.Settings.Modem = MODEM_FSK;
  }
  if (SX1276.Settings.Modem == modem) return;

  SX1276.Settings.Modem = modem;
  SX1276SetOpMode(RF_OPMODE_SLEEP);
  if (modem == MODEM_LORA) {
    UpdateRegister(REG_OPMODE, RFLR_OPMODE_LONGRANGEMODE_MASK, RFLR_OPMODE_LONGRANGEMODE_ON);
    SX1276Write(REG_DIOMAPPING1, 0x00);
    SX1276Write(REG_DIOMAPPING2, 0x00);
  } else {
    UpdateRegister(REG_OPMODE, RF_OPMODE_LONGRANGEMODE_MASK, RF_OPMODE_LONGRANGEMODE_OFF);
    SX1276Write(REG_DIOMAPPING1, 0x00);
    SX1276Write(REG_DIOMAPPING2, FSK_DIOMAPPING2_MODEM_SWITCH);
  }
}

void SX1276SetChannel(uint32_t freq) {
  const uint32_t steps = SX1276ConvertFreqInHzToPllStep(freq);
  SX1276.Settings.Channel = freq;
  WriteFrequencySteps(steps);
}

// The board lines follow the mode (debug pins, TCXO, antenna switch); the
// mode register is written last.
void SX1276SetOpMode(uint8_t opMode) {
  if (opMode == RF_OPMODE_SLEEP) {
    SX1276DbgPinTxWrite(0);
    SX1276DbgPinRxWrite(0);
    SX1276SetAntSwLowPower(true);
  } else {
    const bool tx = opMode == RF_OPMODE_TRANSMITTER;
    const bool rx = opMode == RF_OPMODE_RECEIVER || opMode == RFLR_OPMODE_RECEIVER_SINGLE;
    SX1276DbgPinTxWrite(tx ? 1 : 0);
    SX1276DbgPinRxWrite(rx ? 1 : 0);
    SX1276SetBoardTcxo(1);
    SX1276SetAntSwLowPower(false);
    SX1276SetAntSw(opMode);
  }
  UpdateRegister(REG_OPMODE, RF_OPMODE_MASK, opMode);
}

void SX1276SetAntSwLowPower(bool status) {
  if (RadioIsActive == status) return;
  RadioIsActive = status;
  if (status) {
    SX1276AntSwDeInit();
  } else {
    SX1276AntSwInit();
  }
}

void SX1276SetSleep(void) {
  StopTimers();
  SX1276SetOpMode(RF_OPMODE_SLEEP);
  SX1276SetBoardTcxo(0);
  SX1276.Settings.State = RF_IDLE;
}

void SX1276SetStby(void) {
  StopTimers();
  SX1276SetOpMode(RF_OPMODE_STANDBY);
  SX1276.Settings.State = RF_IDLE;
}

// Leaves the chip in the LoRa modem.
void SX1276SetPublicNetwork(bool enable) {
  SX1276SetModem(MODEM_LORA);
  SX1276.Settings.LoRa.PublicNetwork = enable;
  SX1276Write(REG_LR_SYNCWORD, enable ? LORA_MAC_PUBLIC_SYNCWORD : LORA_MAC_PRIVATE_SYNCWORD);
}

void SX1276SetMaxPayloadLength(RadioModems_t modem, uint8_t max) {
  SX1276SetModem(modem);
  if (modem == MODEM_FSK) {
    if (!SX1276.Settings.Fsk.FixLen) {
      SX1276Write(REG_PAYLOADLENGTH, max);
    }
  } else if (modem == MODEM_LORA) {
    SX1276Write(REG_LR_PAYLOADMAXLENGTH, max);
  }
}

// ---------------------------------------------------------------- modem configuration

// Main loop. Caller errors are not reported: a LoRa bandwidth index above 2
// ends the configuration after the standby (nothing recorded or written); an
// FSK bit rate of 0 writes no bit-rate registers and gives a single-reception
// timeout of 0; FSK bandwidths outside the table take its nearest row.
void SX1276SetRxConfig(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                       uint32_t bandwidthAfc, uint16_t preambleLen, uint16_t symbTimeout,
                       bool fixLen, uint8_t payloadLen, bool crcOn, bool freqHopOn,
                       uint8_t hopPeriod, bool iqInverted, bool rxContinuous) {
  SX1276SetModem(modem);
  SX1276SetStby();

  if (modem == MODEM_FSK) {
    RadioFskSettings_t& fsk = SX1276.Settings.Fsk;
    fsk.Bandwidth = bandwidth;
    fsk.Datarate = datarate;
    fsk.BandwidthAfc = bandwidthAfc;
    fsk.FixLen = fixLen;
    fsk.PayloadLen = payloadLen;
    fsk.CrcOn = crcOn;
    fsk.IqInverted = iqInverted;
    fsk.RxContinuous = rxContinuous;
    fsk.PreambleLen = preambleLen;
    fsk.RxSingleTimeout =
        datarate != 0 ? static_cast<uint32_t>(symbTimeout) * FSK_BYTE_MS_AT_1_BPS / datarate : 0;

    WriteFskBitrate(datarate);
    SX1276Write(REG_RXBW, GetFskBandwidthRegValue(bandwidth));
    SX1276Write(REG_AFCBW, GetFskBandwidthRegValue(bandwidthAfc));
    WritePreamble(REG_PREAMBLEMSB, REG_PREAMBLELSB, preambleLen);
    SX1276Write(REG_PAYLOADLENGTH, fixLen ? payloadLen : FSK_PAYLOADLENGTH_VARIABLE);
    WriteFskPacketConfig(fixLen, crcOn);
  } else if (modem == MODEM_LORA) {
    if (bandwidth > LORA_BW_INDEX_MAX) return;
    RadioLoRaSettings_t& lora = SX1276.Settings.LoRa;
    const uint32_t bwCode = bandwidth + LORA_BW_CODE_OFFSET;
    lora.Bandwidth = bwCode;
    lora.Datarate = datarate;
    lora.Coderate = coderate;
    lora.PreambleLen = preambleLen;
    lora.FixLen = fixLen;
    lora.PayloadLen = payloadLen;
    lora.CrcOn = crcOn;
    lora.FreqHopOn = freqHopOn;
    lora.HopPeriod = hopPeriod;
    lora.IqInverted = iqInverted;
    lora.RxContinuous = rxContinuous;

    const uint32_t sf = ClampSpreadingFactor(datarate);
    lora.LowDatarateOptimize = LowDatarateOptimizeFor(bwCode, sf);

    WriteLoRaModemConfig1(bwCode, coderate, fixLen);
    UpdateRegister(
        REG_LR_MODEMCONFIG2,
        RFLR_MODEMCONFIG2_SF_MASK & RFLR_MODEMCONFIG2_RXPAYLOADCRC_MASK &
            RFLR_MODEMCONFIG2_SYMBTIMEOUTMSB_MASK,
        static_cast<uint8_t>((sf << 4) | (crcOn ? RFLR_MODEMCONFIG2_RXPAYLOADCRC_ON : 0) |
                             ((symbTimeout >> 8) & ~RFLR_MODEMCONFIG2_SYMBTIMEOUTMSB_MASK)));
    WriteLoRaLowDatarateOptimize(lora.LowDatarateOptimize);
    SX1276Write(REG_LR_SYMBTIMEOUTLSB, static_cast<uint8_t>(symbTimeout));
    WritePreamble(REG_LR_PREAMBLEMSB, REG_LR_PREAMBLELSB, preambleLen);
    if (fixLen) {
      SX1276Write(REG_LR_PAYLOADLENGTH, payloadLen);
    }
    if (lora.FreqHopOn) {
      EnableLoRaFastHop(lora.HopPeriod);
    }
    if (bwCode == LORA_BW_CODE_500_KHZ) {
      SX1276Write(REG_LR_HIGHBWOPTIMIZE1, LORA_HIGHBWOPTIMIZE1_500_KHZ);
      SX1276Write(REG_LR_HIGHBWOPTIMIZE2, SX1276.Settings.Channel > RF_MID_BAND_THRESH
                                              ? LORA_HIGHBWOPTIMIZE2_HF
                                              : LORA_HIGHBWOPTIMIZE2_LF);
    } else {
      SX1276Write(REG_LR_HIGHBWOPTIMIZE1, LORA_HIGHBWOPTIMIZE1_OTHER);
    }
    WriteLoRaDetection(sf);
  }
}

// Main loop. The power is programmed for every modem value. A LoRa bandwidth
// index above 2 ends the configuration once the power is recorded; an FSK
// bit rate of 0 writes no bit-rate registers. The settings are recorded
// before the modem switch and the standby, which read none of them, and the
// registers are then written from the record.
void SX1276SetTxConfig(RadioModems_t modem, int8_t power, uint32_t fdev, uint32_t bandwidth,
                       uint32_t datarate, uint8_t coderate, uint16_t preambleLen, bool fixLen,
                       bool crcOn, bool freqHopOn, uint8_t hopPeriod, bool iqInverted,
                       uint32_t timeout) {
  RadioFskSettings_t& fsk = SX1276.Settings.Fsk;
  RadioLoRaSettings_t& lora = SX1276.Settings.LoRa;
  if (modem == MODEM_FSK) {
    fsk.Power = power;
    fsk.Datarate = datarate;
    fsk.Fdev = fdev;
    fsk.Bandwidth = bandwidth;
    fsk.PreambleLen = preambleLen;
    fsk.FixLen = fixLen;
    fsk.CrcOn = crcOn;
    fsk.IqInverted = iqInverted;
    fsk.TxTimeout = timeout;
  } else if (modem == MODEM_LORA) {
    lora.Power = power;
    if (bandwidth <= LORA_BW_INDEX_MAX) {
      lora.Bandwidth = bandwidth + LORA_BW_CODE_OFFSET;
      lora.Datarate = datarate;
      lora.Coderate = coderate;
      lora.PreambleLen = preambleLen;
      lora.FixLen = fixLen;
      lora.FreqHopOn = freqHopOn;
      lora.HopPeriod = hopPeriod;
      lora.CrcOn = crcOn;
      lora.IqInverted = iqInverted;
      lora.TxTimeout = timeout;
      lora.LowDatarateOptimize =
          LowDatarateOptimizeFor(lora.Bandwidth, ClampSpreadingFactor(datarate));
    }
  }

  SX1276SetModem(modem);
  SX1276SetStby();
  SX1276SetRfTxPower(power);

  if (modem == MODEM_FSK) {
    const uint32_t fdevSteps = SX1276ConvertFreqInHzToPllStep(fsk.Fdev);
    SX1276Write(REG_FDEVMSB, static_cast<uint8_t>(fdevSteps >> 8));
    SX1276Write(REG_FDEVLSB, static_cast<uint8_t>(fdevSteps));
    WriteFskBitrate(fsk.Datarate);
    WritePreamble(REG_PREAMBLEMSB, REG_PREAMBLELSB, fsk.PreambleLen);
    WriteFskPacketConfig(fsk.FixLen, fsk.CrcOn);
  } else if (modem == MODEM_LORA && bandwidth <= LORA_BW_INDEX_MAX) {
    const uint32_t sf = ClampSpreadingFactor(lora.Datarate);
    if (lora.FreqHopOn) {
      EnableLoRaFastHop(lora.HopPeriod);
    }
    WriteLoRaModemConfig1(lora.Bandwidth, lora.Coderate, lora.FixLen);
    UpdateRegister(
        REG_LR_MODEMCONFIG2, RFLR_MODEMCONFIG2_SF_MASK & RFLR_MODEMCONFIG2_RXPAYLOADCRC_MASK,
        static_cast<uint8_t>((sf << 4) | (lora.CrcOn ? RFLR_MODEMCONFIG2_RXPAYLOADCRC_ON : 0)));
    WriteLoRaLowDatarateOptimize(lora.LowDatarateOptimize);
    WritePreamble(REG_LR_PREAMBLEMSB, REG_LR_PREAMBLELSB, lora.PreambleLen);
    WriteLoRaDetection(sf);
  }
}

void SX1276SetRfTxPower(int8_t power) {
  uint8_t paConfig = SX1276Read(REG_PACONFIG);
  uint8_t paDac = SX1276Read(REG_PADAC);

  paConfig = static_cast<uint8_t>((paConfig & RF_PACONFIG_PASELECT_MASK) |
                                  SX1276GetPaSelect(SX1276.Settings.Channel));
  const bool highPower = power > PA_BOOST_MAX_DBM;
  paDac = static_cast<uint8_t>((paDac & RF_PADAC_20DBM_MASK) |
                               (highPower ? RF_PADAC_20DBM_ON : RF_PADAC_20DBM_OFF));

  const int32_t lowest = highPower ? PA_HIGH_POWER_MIN_DBM : PA_BOOST_MIN_DBM;
  const int32_t highest = highPower ? PA_HIGH_POWER_MAX_DBM : PA_BOOST_MAX_DBM;
  int32_t level = power;
  if (level < lowest) level = lowest;
  if (level > highest) level = highest;
  paConfig = static_cast<uint8_t>((paConfig & RF_PACONFIG_OUTPUTPOWER_MASK) |
                                  ((level - lowest) & ~RF_PACONFIG_OUTPUTPOWER_MASK));

  SX1276Write(REG_PACONFIG, paConfig);
  SX1276Write(REG_PADAC, paDac);
  // The high-power setting draws about 120 mA at +20 dBm, more than the
  // reset limit of 100 mA lets through: the limit goes up with it.
  SX1276Write(REG_OCP, highPower ? OCP_HIGH_POWER : OCP_DEFAULT);
}

// The board's output is the PA_BOOST pin on every channel.
uint8_t SX1276GetPaSelect(uint32_t channel) {
  (void)channel;
  return RF_PACONFIG_PASELECT_PABOOST;
}

// ---------------------------------------------------------------- transmit, receive, channel

// Main loop or an event callback. In LoRa from sleep it waits 1 ms on the
// tick, so it must not be called from an interrupt callback while the chip
// sleeps. FSK: a packet of 0 bytes is sent as an empty packet (length byte
// 0 with variable length); the caller's buffer is then not read.
void SX1276Send(uint8_t* buffer, uint8_t size) {
  uint32_t txTimeout = 0;

  if (SX1276.Settings.Modem == MODEM_FSK) {
    RadioFskPacketHandler_t& ph = SX1276.Settings.FskPacketHandler;
    ph.NbBytes = 0;
    ph.Size = size;

    if (!SX1276.Settings.Fsk.FixLen) {
      uint8_t length = size;
      SX1276WriteFifo(&length, 1);
    } else {
      SX1276Write(REG_PAYLOADLENGTH, size);
    }

    // The first burst must fit the FIFO before the transmitter starts
    // draining it; with variable length the length byte takes one place.
    const uint8_t wholeMax =
        SX1276.Settings.Fsk.FixLen ? FSK_WHOLE_MAX_FIXED_LEN : FSK_WHOLE_MAX_VARIABLE_LEN;
    if (size > wholeMax) {
      memcpy(RxTxBuffer, buffer, size);
      ph.ChunkSize = FSK_TX_CHUNK;
    } else {
      ph.ChunkSize = size;
    }
    if (ph.ChunkSize != 0) {
      SX1276WriteFifo(buffer, ph.ChunkSize);
    }
    ph.NbBytes = static_cast<uint16_t>(ph.NbBytes + ph.ChunkSize);
    txTimeout = SX1276.Settings.Fsk.TxTimeout;
  } else if (SX1276.Settings.Modem == MODEM_LORA) {
    WriteLoRaInvertIq(SX1276.Settings.LoRa.IqInverted, false);

    // The packet goes into the FIFO in standby: the LoRa FIFO is not
    // accessible in sleep, and a receiver still running would write a packet
    // that ends meanwhile over it.
    const auto mode = static_cast<uint8_t>(SX1276Read(REG_LR_OPMODE) & ~RFLR_OPMODE_MASK);
    if (mode != RFLR_OPMODE_STANDBY) {
      SX1276SetStby();
      if (mode == RFLR_OPMODE_SLEEP) DelayMs(1);
    }
    SX1276.Settings.LoRaPacketHandler.Size = size;
    SX1276Write(REG_LR_PAYLOADLENGTH, size);
    SX1276Write(REG_LR_FIFOTXBASEADDR, 0);
    SX1276Write(REG_LR_FIFOADDRPTR, 0);
    SX1276WriteFifo(buffer, size);
    txTimeout = SX1276.Settings.LoRa.TxTimeout;
  }

  SX1276SetTx(txTimeout);
}

// Either context; waits on nothing. A `timeout` of 0 leaves the receive
// timer as it was.
void SX1276SetRx(uint32_t timeout) {
  bool rxContinuous = false;
  TimerStop(&TxTimeoutTimer);

  if (SX1276.Settings.Modem == MODEM_FSK) {
    rxContinuous = SX1276.Settings.Fsk.RxContinuous;
    // DIO0 = payload ready, DIO1 = FIFO level, DIO2 = sync address; DIO3 kept.
    UpdateRegister(REG_DIOMAPPING1,
                   RF_DIOMAPPING1_DIO0_MASK & RF_DIOMAPPING1_DIO1_MASK & RF_DIOMAPPING1_DIO2_MASK,
                   RF_DIOMAPPING1_DIO0_00 | RF_DIOMAPPING1_DIO1_00 | RF_DIOMAPPING1_DIO2_11);
    // DIO4 = preamble detected.
    UpdateRegister(REG_DIOMAPPING2, RF_DIOMAPPING2_DIO4_MASK & RF_DIOMAPPING2_MAP_MASK,
                   RF_DIOMAPPING2_DIO4_11 | RF_DIOMAPPING2_MAP_PREAMBLEDETECT);
    SX1276.Settings.FskPacketHandler.FifoThresh =
        static_cast<uint8_t>(SX1276Read(REG_FIFOTHRESH) & RF_FIFOTHRESH_FIFOTHRESHOLD_FIELD);
    SX1276Write(REG_RXCONFIG, FSK_RXCONFIG_RX_START);
    ResetFskPacketProgress();
  } else if (SX1276.Settings.Modem == MODEM_LORA) {
    // Flags left from before (a packet done as the board stopped listening)
    // go first: DIO0 would rise for a stale RxDone as soon as it is mapped to
    // RxDone, and a flag still set would keep it from rising for the next
    // packet (the MCU sees the line's rising edge).
    SX1276Write(REG_LR_IRQFLAGS, LORA_IRQFLAGS_ALL);
    const RadioLoRaSettings_t& lora = SX1276.Settings.LoRa;
    WriteLoRaInvertIq(lora.IqInverted, true);

    if (lora.Bandwidth >= LORA_BW_CODE_500_KHZ) {
      UpdateRegister(REG_LR_DETECTOPTIMIZE, KEEP_ALL, RFLR_DETECTIONOPTIMIZE_BW500_ON);
    } else {
      UpdateRegister(REG_LR_DETECTOPTIMIZE, RFLR_DETECTIONOPTIMIZE_BW500_MASK, 0);
      SX1276Write(REG_LR_IFFREQ2, 0x00);
      const LoRaRxOffset& offset = LORA_RX_OFFSETS[lora.Bandwidth];
      SX1276Write(REG_LR_IFFREQ1, offset.IfFreq1);
      if (offset.OffsetHz != 0) {
        // Tune the receiver off the nominal channel; the channel setting
        // itself stays, so repeated receptions do not drift.
        WriteFrequencySteps(
            SX1276ConvertFreqInHzToPllStep(SX1276.Settings.Channel + offset.OffsetHz));
      }
    }

    rxContinuous = lora.RxContinuous;
    if (lora.FreqHopOn) {
      SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_RX_HOP);
      UpdateRegister(REG_LR_DIOMAPPING1, RFLR_DIOMAPPING1_DIO0_MASK & RFLR_DIOMAPPING1_DIO2_MASK,
                     RFLR_DIOMAPPING1_DIO0_00 | RFLR_DIOMAPPING1_DIO2_00);
    } else {
      SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_RX);
      UpdateRegister(REG_LR_DIOMAPPING1, RFLR_DIOMAPPING1_DIO0_MASK, RFLR_DIOMAPPING1_DIO0_00);
    }
    SX1276Write(REG_LR_FIFORXBASEADDR, 0);
    SX1276Write(REG_LR_FIFOADDRPTR, 0);
  }

  memset(RxTxBuffer, 0, sizeof(RxTxBuffer));
  SX1276.Settings.State = RF_RX_RUNNING;
  if (timeout != 0) {
    TimerSetValue(&RxTimeoutTimer, timeout);
    TimerStart(&RxTimeoutTimer);
  }

  if (SX1276.Settings.Modem == MODEM_FSK) {
    SX1276SetOpMode(RF_OPMODE_RECEIVER);
    if (!rxContinuous) {
      TimerSetValue(&RxTimeoutSyncWord, SX1276.Settings.Fsk.RxSingleTimeout);
      TimerStart(&RxTimeoutSyncWord);
    }
  } else {
    SX1276SetOpMode(rxContinuous ? RFLR_OPMODE_RECEIVER : RFLR_OPMODE_RECEIVER_SINGLE);
  }
}

// Either context. Acts only in the LoRa modem; the result comes on DIO3.
void SX1276StartCad(void) {
  if (SX1276.Settings.Modem != MODEM_LORA) return;
  SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_CAD);
  UpdateRegister(REG_LR_DIOMAPPING1, RFLR_DIOMAPPING1_DIO3_MASK, RFLR_DIOMAPPING1_DIO3_00);
  SX1276.Settings.State = RF_CAD;
  SX1276SetOpMode(RFLR_OPMODE_CAD);
}

// Main loop. An unmodulated FSK carrier for `time` seconds; its end is the
// transmit timeout.
void SX1276SetTxContinuousWave(uint32_t freq, int8_t power, uint16_t time) {
  const uint32_t timeout = static_cast<uint32_t>(time) * MS_PER_S;

  SX1276SetChannel(freq);
  SX1276SetTxConfig(MODEM_FSK, power, 0, 0, CW_DATARATE, 0, CW_PREAMBLE_LEN, false, false, false, 0,
                    false, timeout);
  UpdateRegister(REG_PACKETCONFIG2, RF_PACKETCONFIG2_DATAMODE_MASK,
                 RF_PACKETCONFIG2_DATAMODE_CONTINUOUS);
  SX1276Write(REG_DIOMAPPING1, CW_DIOMAPPING1);
  SX1276Write(REG_DIOMAPPING2, CW_DIOMAPPING2);

  TimerSetValue(&TxTimeoutTimer, timeout);
  SX1276.Settings.State = RF_TX_RUNNING;
  TimerStart(&TxTimeoutTimer);
  SX1276SetOpMode(RF_OPMODE_TRANSMITTER);
}

// Either context. Meaningful only while the chip receives.
int16_t SX1276ReadRssi(RadioModems_t modem) {
  switch (modem) {
    case MODEM_FSK:
      return FskRssiFromRegister();
    case MODEM_LORA:
      return static_cast<int16_t>(LoRaRssiOffset() + SX1276Read(REG_LR_RSSIVALUE));
    default:
      return -1;
  }
}

// Main loop only (waits on the tick). Listens in the FSK modem for up to
// `maxCarrierSenseTime` ms; busy as soon as one sample exceeds `rssiThresh`.
bool SX1276IsChannelFree(uint32_t freq, uint32_t rxBandwidth, int16_t rssiThresh,
                         uint32_t maxCarrierSenseTime) {
  bool status = true;

  SX1276SetSleep();
  SX1276SetModem(MODEM_FSK);
  SX1276SetChannel(freq);
  SX1276Write(REG_RXBW, GetFskBandwidthRegValue(rxBandwidth));
  SX1276Write(REG_AFCBW, GetFskBandwidthRegValue(rxBandwidth));
  SX1276SetOpMode(RF_OPMODE_RECEIVER);
  DelayMs(1);

  const TimerTime_t carrierSenseTime = TimerGetCurrentTime();
  while (TimerGetElapsedTime(carrierSenseTime) < maxCarrierSenseTime) {
    const int16_t rssi = SX1276ReadRssi(MODEM_FSK);
    if (rssi > rssiThresh) {
      status = false;
      break;
    }
  }
  SX1276SetSleep();
  return status;
}

// Main loop only (waits 32 ms on the tick). 32 bits of wideband receiver noise.
uint32_t SX1276Random(void) {
  uint32_t rnd = 0;

  SX1276SetModem(MODEM_LORA);
  SX1276Write(REG_LR_IRQFLAGSMASK, LORA_IRQMASK_ALL);
  SX1276SetOpMode(RFLR_OPMODE_RECEIVER);
  for (uint8_t i = 0; i < RANDOM_BITS; i++) {
    DelayMs(1);
    rnd |= static_cast<uint32_t>(SX1276Read(REG_LR_RSSIWIDEBAND) & RSSI_WIDEBAND_NOISE_BIT) << i;
  }
  SX1276SetSleep();
  return rnd;
}
