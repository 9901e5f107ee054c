// SX1276 driver: settings records, driver state and operations.
//
// All driver state lives in the global record `SX1276`, a few file-local
// globals of sx1276.cpp and three software timers. The application reaches
// the operations through the table `Radio` (radio.h); the driver's own modules
// and the board support call them directly.
//
// Units: frequencies in Hz, times in ms, powers and RSSI in dBm, SNR in dB.
// All arithmetic is 32-bit integer; there is no floating point.
#pragma once

#include <stdint.h>

#include "radio.h"
#include "sx1276Regs-Fsk.h"
#include "sx1276Regs-LoRa.h"

// Handler of one of the transceiver's DIO lines.
typedef void(DioIrqHandler)(void* context);

// ---------------------------------------------------------------- constants

// Crystal frequency of the transceiver, Hz.
constexpr uint32_t SX1276_XTAL_FREQ = 32000000U;
// Extra fractional bits kept in the synthesizer-step arithmetic.
constexpr uint32_t SX1276_PLL_STEP_SHIFT_AMOUNT = 8U;
// One synthesizer step (crystal / 2^19) times 2^8, Hz: 15625.
constexpr uint32_t SX1276_PLL_STEP_SCALED = SX1276_XTAL_FREQ >>
                                            (19U - SX1276_PLL_STEP_SHIFT_AMOUNT);
static_assert(SX1276_PLL_STEP_SCALED == 15625U);

// Size of the driver's packet buffer, bytes.
constexpr uint32_t RX_TX_BUFFER_SIZE = 256U;

// LoRa RSSI offsets: at or below RF_MID_BAND_THRESH (low band) and above it.
constexpr int16_t RSSI_OFFSET_LF = -164;
constexpr int16_t RSSI_OFFSET_HF = -157;

// LoRa sync words of private and public networks.
constexpr uint8_t LORA_MAC_PRIVATE_SYNCWORD = 0x12;
constexpr uint8_t LORA_MAC_PUBLIC_SYNCWORD = 0x34;

// Wake-up time of the transceiver from sleep, ms.
constexpr uint32_t RADIO_WAKEUP_TIME = 1U;

// ---------------------------------------------------------------- records

// FSK modem settings.
typedef struct {
  int8_t Power;              // transmit power, dBm
  uint32_t Fdev;             // frequency deviation, Hz
  uint32_t Bandwidth;        // receive bandwidth, Hz
  uint32_t BandwidthAfc;     // AFC bandwidth, Hz
  uint32_t Datarate;         // bit rate, bit/s
  uint16_t PreambleLen;      // preamble length, bytes
  bool FixLen;               // fixed-length packets (else a length byte leads)
  uint8_t PayloadLen;        // fixed payload length, bytes
  bool CrcOn;                // packet CRC on
  bool IqInverted;           // recorded only
  bool RxContinuous;         // continuous (else single) reception
  uint32_t TxTimeout;        // transmit timeout, ms
  uint32_t RxSingleTimeout;  // sync-word timeout of a single reception, ms
} RadioFskSettings_t;

// Progress of the FSK packet being received or sent.
typedef struct {
  uint8_t PreambleDetected;  // a preamble was detected in the current reception
  uint8_t SyncWordDetected;  // the sync word was detected in the current reception
  int8_t RssiValue;          // RSSI sampled at sync-word detection, dBm
  int32_t AfcValue;          // frequency correction read at sync-word detection, Hz
  uint8_t RxGain;            // LNA gain code read at sync-word detection
  uint16_t Size;             // packet length, bytes (0 = not yet known)
  uint16_t NbBytes;          // bytes already moved through the FIFO
  uint8_t FifoThresh;        // FIFO threshold the chip is set to
  uint8_t ChunkSize;         // bytes written per FIFO refill while sending
} RadioFskPacketHandler_t;

// LoRa modem settings.
typedef struct {
  int8_t Power;              // transmit power, dBm
  uint32_t Bandwidth;        // chip bandwidth code: 7 = 125 kHz, 8 = 250 kHz, 9 = 500 kHz
  uint32_t Datarate;         // spreading factor as passed in (not clamped)
  bool LowDatarateOptimize;  // low data rate optimisation on
  uint8_t Coderate;          // 1..4 = 4/5..4/8
  uint16_t PreambleLen;      // preamble length, symbols
  bool FixLen;               // implicit header (fixed length)
  uint8_t PayloadLen;        // payload length for implicit-header reception
  bool CrcOn;                // payload CRC on
  bool FreqHopOn;            // intra-packet frequency hopping on
  uint8_t HopPeriod;         // symbols between hops
  bool IqInverted;           // IQ inversion on
  bool RxContinuous;         // continuous (else single) reception
  uint32_t TxTimeout;        // transmit timeout, ms
  bool PublicNetwork;        // the public sync word is in use
} RadioLoRaSettings_t;

// Figures of the last LoRa packet.
typedef struct {
  int8_t SnrValue;    // SNR of the last received packet, dB
  int16_t RssiValue;  // RSSI of the last received packet, dBm
  uint8_t Size;       // length of the last packet received or sent, bytes
} RadioLoRaPacketHandler_t;

// The driver's settings.
typedef struct {
  RadioState_t State;                          // what the driver is doing
  RadioModems_t Modem;                         // modem the chip is in
  uint32_t Channel;                            // carrier frequency last set, Hz
  RadioFskSettings_t Fsk;                      // FSK modem settings
  RadioFskPacketHandler_t FskPacketHandler;    // FSK packet progress
  RadioLoRaSettings_t LoRa;                    // LoRa modem settings
  RadioLoRaPacketHandler_t LoRaPacketHandler;  // figures of the last LoRa packet
} RadioSettings_t;

// The driver state record.
typedef struct SX1276_s {
  RadioSettings_t Settings;
} SX1276_t;

// One default register setting: the modem to select, then the write.
typedef struct {
  RadioModems_t Modem;
  uint8_t Addr;
  uint8_t Value;
} RadioRegisters_t;

// One row of the FSK bandwidth table: the lower bound of the row in Hz and
// the REG_RXBW / REG_AFCBW value (mantissa bits 4..3, exponent bits 2..0).
typedef struct {
  uint32_t bandwidth;
  uint8_t RegValue;
} FskBandwidth_t;

// ---------------------------------------------------------------- globals

// All driver state. All zero (RF_IDLE, MODEM_FSK) until SX1276Init.
extern SX1276_t SX1276;

// The driver's three timeout timers; all call SX1276OnTimeoutIrq.
struct TimerEvent_s;
extern struct TimerEvent_s TxTimeoutTimer;
extern struct TimerEvent_s RxTimeoutTimer;
extern struct TimerEvent_s RxTimeoutSyncWord;

// Handlers of DIO0..DIO5 (DIO5 has none), handed to the board by SX1276Init.
constexpr uint32_t SX1276_DIO_LINES = 6U;
extern DioIrqHandler* DioIrq[SX1276_DIO_LINES];

// Register defaults written by SX1276Init and by the transmit-timeout recovery.
constexpr uint32_t RADIO_REGS_INIT_COUNT = 16U;
extern const RadioRegisters_t RadioRegsInit[RADIO_REGS_INIT_COUNT];

// FSK receive bandwidth codes, ascending by lower bound.
constexpr uint32_t FSK_BANDWIDTH_COUNT = 22U;
extern const FskBandwidth_t FskBandwidths[FSK_BANDWIDTH_COUNT];

// ---------------------------------------------------------------- operations
//
// Context: unless stated otherwise an operation may be called from the main
// loop and from the application's event callbacks (interrupt context), as
// long as it does not wait on the millisecond tick; the ones that wait say so.

// Initialises the driver and the transceiver and registers `events`. Main
// loop. A repeated call initialises the transceiver again and registers
// `events`; the driver's timers keep their place in the timer list.
void SX1276Init(RadioEvents_t* events);
// The driver's state. Either context.
RadioState_t SX1276GetStatus(void);
// Wake-up time of the transceiver from sleep, ms. Either context.
uint32_t SX1276GetWakeupTime(void);

// Image calibration of the receiver at the current frequency and at
// 868 MHz; the channel is restored afterwards. Main loop.
void RxChainCalibration(void);
void SX1276SetModem(RadioModems_t modem);
void SX1276SetChannel(uint32_t freq);
uint32_t SX1276ConvertFreqInHzToPllStep(uint32_t freqInHz);
uint32_t SX1276ConvertPllStepToFreqInHz(uint32_t pllSteps);
void SX1276SetOpMode(uint8_t opMode);
void SX1276SetAntSwLowPower(bool status);
void SX1276SetSleep(void);
void SX1276SetStby(void);
void SX1276SetPublicNetwork(bool enable);
void SX1276SetMaxPayloadLength(RadioModems_t modem, uint8_t max);

void SX1276SetRxConfig(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                       uint32_t bandwidthAfc, uint16_t preambleLen, uint16_t symbTimeout,
                       bool fixLen, uint8_t payloadLen, bool crcOn, bool freqHopOn,
                       uint8_t hopPeriod, bool iqInverted, bool rxContinuous);
void SX1276SetTxConfig(RadioModems_t modem, int8_t power, uint32_t fdev, uint32_t bandwidth,
                       uint32_t datarate, uint8_t coderate, uint16_t preambleLen, bool fixLen,
                       bool crcOn, bool freqHopOn, uint8_t hopPeriod, bool iqInverted,
                       uint32_t timeout);
void SX1276SetRfTxPower(int8_t power);
uint8_t GetFskBandwidthRegValue(uint32_t bw);
uint8_t SX1276GetPaSelect(uint32_t channel);

uint32_t SX1276GetTimeOnAir(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate,
                            uint8_t coderate, uint16_t preambleLen, bool fixLen, uint8_t payloadLen,
                            bool crcOn);

void SX1276Send(uint8_t* buffer, uint8_t size);
void SX1276SetRx(uint32_t timeout);
void SX1276StartCad(void);
void SX1276SetTxContinuousWave(uint32_t freq, int8_t power, uint16_t time);
int16_t SX1276ReadRssi(RadioModems_t modem);
bool SX1276IsChannelFree(uint32_t freq, uint32_t rxBandwidth, int16_t rssiThresh,
                         uint32_t maxCarrierSenseTime);
uint32_t SX1276Random(void);

// DIO line handlers (interrupt context; the context argument is ignored) and
// the handler of the driver's timers (main loop).
void SX1276OnDio0Irq(void* context);
void SX1276OnDio1Irq(void* context);
void SX1276OnDio2Irq(void* context);
void SX1276OnDio3Irq(void* context);
void SX1276OnDio4Irq(void* context);
void SX1276OnTimeoutIrq(void* context);
