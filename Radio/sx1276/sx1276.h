// SX1276 driver: settings records, driver state and operations.
#pragma once

#include <stdint.h>

// Handler of one of the transceiver's DIO lines.
typedef void(DioIrqHandler)(void* context);
