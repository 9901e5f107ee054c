// The scripted peer transmitter of the runner.
#include "peer.h"

#include "channel.h"
#include "scheduler.h"

namespace runner {

namespace {

// LoRa modems turn on low-data-rate optimisation when a symbol lasts 16 ms
// or more (SF11 and SF12 at 125 kHz, SF12 at 250 kHz); the peer follows the
// same rule so that its packets match a receiver configured that way.
constexpr sim::Time kLowDataRateSymbol = 16 * sim::kMs;

}  // namespace

sim::Transmission to_transmission(const PeerPacket& p) {
  sim::Transmission t;
  t.source = sim::Channel::kInjector;
  t.start = p.at_ns;
  t.frequency_hz = p.frequency_hz;
  t.modem = sim::Modem::Lora;
  t.lora.sf = p.spreading_factor;
  t.lora.bandwidth = sim::lora_bandwidth_code(static_cast<double>(p.bandwidth_hz));
  t.lora.coding_rate = p.coding_rate;
  t.lora.implicit_header = p.implicit_header;
  t.lora.crc_on = p.crc_on;
  t.lora.low_data_rate_optimize =
      sim::lora_symbol_time(t.lora.sf, t.lora.bandwidth) >= kLowDataRateSymbol;
  t.lora.preamble = p.preamble_symbols;
  t.lora.sync_word = p.sync_word;
  t.lora.iq_inverted = p.iq_inverted;
  if (p.explicit_level) {
    t.rssi_dbm = p.rssi_dbm;
    t.snr_db = p.snr_db;
  } else {
    t.power_dbm = p.power_dbm;
    t.distance_m = p.distance_m;
  }
  t.corrupted = p.corrupt_crc;
  t.payload = p.payload;
  return t;
}

void schedule_peer(const Scenario& scenario, sim::Channel& channel) {
  for (const PeerPacket& packet : scenario.packets) channel.inject_at_start(to_transmission(packet));
}

}  // namespace runner
