// Radio interface: the modems, the driver states, the application's event
// callbacks and the driver's constant operation table.
//
// The application reaches the radio driver only through the constant table
// `Radio` and learns of radio events only through the callbacks of the
// `RadioEvents_t` table that it hands to `Radio.Init`.
#pragma once

#include <stdint.h>

// The transceiver's two modems (stored as 8-bit values).
enum RadioModems_t : uint8_t {
  MODEM_FSK = 0,
  MODEM_LORA = 1,
};

// What the driver is doing.
enum RadioState_t : uint8_t {
  RF_IDLE = 0,        // nothing running (sleep or standby)
  RF_RX_RUNNING = 1,  // a reception is running
  RF_TX_RUNNING = 2,  // a transmission is running
  RF_CAD = 3,         // a LoRa channel activity detection is running or has ended
};

// The application's event callbacks. A null slot is not called; the driver
// still does all its own work for the event.
typedef struct {
  // A packet has been sent. Interrupt context.
  void (*TxDone)(void);
  // The transmit timer expired (after the transceiver was re-initialised).
  // Main loop.
  void (*TxTimeout)(void);
  // A packet has been received without CRC error. `payload` is the driver's
  // packet buffer, valid until the next reception starts. Interrupt context.
  void (*RxDone)(uint8_t* payload, uint16_t size, int16_t rssi, int8_t snr);
  // The receive or sync-word timer expired (main loop), or the LoRa receive
  // timeout interrupt came (interrupt context).
  void (*RxTimeout)(void);
  // A received packet failed its CRC. Interrupt context.
  void (*RxError)(void);
  // LoRa frequency hopping moved to channel `currentChannel`. Interrupt context.
  void (*FhssChangeChannel)(uint8_t currentChannel);
  // A LoRa channel activity detection ended; true when activity was seen.
  // Interrupt context.
  void (*CadDone)(bool channelActivityDetected);
  // Never called by the SX1276 driver.
  void (*GnssDone)(void);
  // Never called by the SX1276 driver.
  void (*WifiDone)(void);
} RadioEvents_t;

// The driver's operation table. In the configuration operations `bandwidth`
// is, for LoRa, an index (0 = 125 kHz, 1 = 250 kHz, 2 = 500 kHz) and, for FSK,
// a bandwidth in Hz; `datarate` is the LoRa spreading factor or the FSK bit
// rate in bit/s; `coderate` is the LoRa coding rate 1..4 (4/5..4/8).
// Frequencies are in Hz, times in ms unless stated, powers in dBm.
struct Radio_s {
  void (*Init)(RadioEvents_t* events);
  RadioState_t (*GetStatus)(void);
  void (*SetModem)(RadioModems_t modem);
  void (*SetChannel)(uint32_t freq);
  bool (*IsChannelFree)(uint32_t freq, uint32_t rxBandwidth, int16_t rssiThresh,
                        uint32_t maxCarrierSenseTime);
  uint32_t (*Random)(void);
  void (*SetRxConfig)(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                      uint32_t bandwidthAfc, uint16_t preambleLen, uint16_t symbTimeout,
                      bool fixLen, uint8_t payloadLen, bool crcOn, bool freqHopOn,
                      uint8_t hopPeriod, bool iqInverted, bool rxContinuous);
  void (*SetTxConfig)(RadioModems_t modem, int8_t power, uint32_t fdev, uint32_t bandwidth,
                      uint32_t datarate, uint8_t coderate, uint16_t preambleLen, bool fixLen,
                      bool crcOn, bool freqHopOn, uint8_t hopPeriod, bool iqInverted,
                      uint32_t timeout);
  bool (*CheckRfFrequency)(uint32_t frequency);
  uint32_t (*TimeOnAir)(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate,
                        uint8_t coderate, uint16_t preambleLen, bool fixLen, uint8_t payloadLen,
                        bool crcOn);
  void (*Send)(uint8_t* buffer, uint8_t size);
  void (*Sleep)(void);
  void (*Standby)(void);
  // `timeout` in ms; 0 = no receive timer.
  void (*Rx)(uint32_t timeout);
  void (*StartCad)(void);
  // `time` in seconds.
  void (*SetTxContinuousWave)(uint32_t freq, int8_t power, uint16_t time);
  int16_t (*Rssi)(RadioModems_t modem);
  void (*Write)(uint32_t addr, uint8_t data);
  uint8_t (*Read)(uint32_t addr);
  void (*WriteBuffer)(uint32_t addr, uint8_t* buffer, uint8_t size);
  void (*ReadBuffer)(uint32_t addr, uint8_t* buffer, uint8_t size);
  void (*SetMaxPayloadLength)(RadioModems_t modem, uint8_t max);
  void (*SetPublicNetwork)(bool enable);
  uint32_t (*GetWakeupTime)(void);
  // Not provided by the SX1276 driver: these three slots are null, and a
  // caller must check a slot before calling through it.
  void (*IrqProcess)(void);
  void (*RxBoosted)(uint32_t timeout);
  void (*SetRxDutyCycle)(uint32_t rxTime, uint32_t sleepTime);
};

// The driver's operation table (Board/radio-table.cpp).
extern const struct Radio_s Radio;
