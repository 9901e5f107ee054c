// Random air scenarios for the soak: scenario files for the runner's peer
// (tools/runner/scenario.h) with many packets over every parameter the format
// has (frequency, spreading factor, bandwidth, coding rate, preamble, header,
// CRC, IQ, sync word, RSSI and SNR or power and distance, payloads of 0 to
// 255 bytes as text or hex, corrupted ones), overlapping ones, and packets
// aimed at the moments the board's reception begins or ends.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "checker.h"

namespace soak {

// The text of one scenario. `moments` come from a run of the board without a
// peer; the packets aimed at them straddle each moment by a little.
std::string generate_scenario(std::mt19937_64& random, const RadioMoments& moments);

}  // namespace soak
