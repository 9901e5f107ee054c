// Build switches of the board support.
#pragma once

// The radio debug indicator pins (high while the transceiver transmits or
// receives) are driven.
#define USE_RADIO_DEBUG
