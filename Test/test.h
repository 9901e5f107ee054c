// Radio test application: brings the transceiver up, proves the SPI link,
// configures LoRa with the build's radio settings (by default 470 MHz, SF9,
// 125 kHz, 4/5, 20 dBm) and runs the timed script of ten steps, reporting
// every step and every radio event on the console.
#pragma once

#include <stdint.h>

#include "timer.h"

// Size of both packet buffers: the largest LoRa payload.
constexpr uint16_t BUFFER_SIZE = 255;

extern TimerEvent_t TestTimer;               // paces the script, one step every step period (2000 ms)
extern uint8_t LoRa_TX_buffer[BUFFER_SIZE];  // payload handed to the transmitter
extern uint8_t LoRa_RX_buffer[BUFFER_SIZE];  // copy of the last received payload

// Registers the callbacks, initialises the driver, checks the SPI link and
// starts continuous LoRa reception. Never returns when the SPI check fails.
// Main loop, once.
void LoRa_Init(void);
// Waits one step period, starts the script's timer and services the timers forever.
// Main loop; never returns.
void LoRa_Test_Main(void);
// One step of the script, run on each expiry of TestTimer. Main loop.
void LoRa_Test_Handle(void* context);

// Radio event callbacks, registered with the driver.
void OnTxDone(void);     // interrupt (DIO0)
void OnTxTimeout(void);  // main loop (timer service)
void OnRxDone(uint8_t* payload, uint16_t size, int16_t rssi, int8_t snr);  // interrupt (DIO0)
void OnRxTimeout(void);  // interrupt (DIO1) or main loop (timer service)
void OnRxError(void);    // interrupt (DIO0)
