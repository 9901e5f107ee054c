// The driver's constant operation table: the only way the application
// reaches the SX1276 driver and the board's register access.
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"

// The last three slots are not provided by this driver and stay null; a
// caller checks a slot before calling through it.
const struct Radio_s Radio = {
    SX1276Init,
    SX1276GetStatus,
    SX1276SetModem,
    SX1276SetChannel,
    SX1276IsChannelFree,
    SX1276Random,
    SX1276SetRxConfig,
    SX1276SetTxConfig,
    SX1276CheckRfFrequency,
    SX1276GetTimeOnAir,
    SX1276Send,
    SX1276SetSleep,
    SX1276SetStby,
    SX1276SetRx,
    SX1276StartCad,
    SX1276SetTxContinuousWave,
    SX1276ReadRssi,
    SX1276Write,
    SX1276Read,
    SX1276WriteBuffer,
    SX1276ReadBuffer,
    SX1276SetMaxPayloadLength,
    SX1276SetPublicNetwork,
    SX1276GetWakeupTime,
    nullptr,  // IrqProcess
    nullptr,  // RxBoosted
    nullptr,  // SetRxDutyCycle
};

// Every slot is a pointer of the same size: 27 of them, none left out.
static_assert(sizeof(Radio_s) == 27 * sizeof(void (*)(void)));
