// The driver's constant operation table: the only way the application
// reaches the SX1276 driver and the board's register access.
#include "radio.h"
#include "sx1276-board.h"
#include "sx1276.h"

// Every slot is named, so the compiler checks each against the table's
// declaration; the last three are not provided by this driver and stay null
// (a caller checks a slot before calling through it).
const struct Radio_s Radio = {
    .Init = SX1276Init,
    .GetStatus = SX1276GetStatus,
    .SetModem = SX1276SetModem,
    .SetChannel = SX1276SetChannel,
    .IsChannelFree = SX1276IsChannelFree,
    .Random = SX1276Random,
    .SetRxConfig = SX1276SetRxConfig,
    .SetTxConfig = SX1276SetTxConfig,
    .CheckRfFrequency = SX1276CheckRfFrequency,
    .TimeOnAir = SX1276GetTimeOnAir,
    .Send = SX1276Send,
    .Sleep = SX1276SetSleep,
    .Standby = SX1276SetStby,
    .Rx = SX1276SetRx,
    .StartCad = SX1276StartCad,
    .SetTxContinuousWave = SX1276SetTxContinuousWave,
    .Rssi = SX1276ReadRssi,
    .Write = SX1276Write,
    .Read = SX1276Read,
    .WriteBuffer = SX1276WriteBuffer,
    .ReadBuffer = SX1276ReadBuffer,
    .SetMaxPayloadLength = SX1276SetMaxPayloadLength,
    .SetPublicNetwork = SX1276SetPublicNetwork,
    .GetWakeupTime = SX1276GetWakeupTime,
    .IrqProcess = nullptr,
    .RxBoosted = nullptr,
    .SetRxDutyCycle = nullptr,
};

// Every slot is a pointer of the same size: 27 of them, none left out.
static_assert(sizeof(Radio_s) == 27 * sizeof(void (*)(void)));
