// SX1276 model: the LoRa modem (FIFO, transmission, reception, CAD, FHSS,
// RSSI registers).
#include <algorithm>
#include <cmath>

#include "sx1276_model.h"

namespace sim {

using namespace sx1276;

namespace {

std::uint8_t clamp_u8(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The packet SNR the modem estimates saturates well below the register's
// +31.75 dB: on SX127x chips strong packets read about +10 dB (40 quarter dB)
// whatever their real SNR.
constexpr double kPacketSnrCeilingDb = 10.0;

// End of an explicit header: the preamble with its sync (preamble + 4.25
// symbols), then the eight symbols that carry the header.
Time lora_header_end(const Transmission& t) {
  const Time tsym = lora_symbol_time(t.lora.sf, t.lora.bandwidth);
  return t.start + (4ULL * t.lora.preamble + 17) * (tsym / 4) + 8 * tsym;
}

}  // namespace

LoraParams Sx1276::lora_params() const {
  LoraParams p;
  const std::uint8_t c1 = lr(kRegLrModemConfig1);
  const std::uint8_t c2 = lr(kRegLrModemConfig2);
  p.sf = static_cast<std::uint8_t>(std::clamp(c2 >> 4, 6, 12));
  p.bandwidth = static_cast<std::uint8_t>(std::min(c1 >> 4, 9));
  p.coding_rate = static_cast<std::uint8_t>(std::clamp((c1 >> 1) & 0x07, 1, 4));
  p.implicit_header = (c1 & 0x01) != 0;
  p.crc_on = (c2 & 0x04) != 0;
  p.low_data_rate_optimize = (lr(kRegLrModemConfig3) & 0x08) != 0;
  p.preamble = static_cast<std::uint16_t>((lr(kRegLrPreambleMsb) << 8) | lr(kRegLrPreambleLsb));
  p.sync_word = lr(kRegLrSyncWord);
  // RegInvertIQ bit 0 set means the transmitted I/Q are not inverted.
  p.iq_inverted = (lr(kRegLrInvertIq) & 0x01) == 0;
  return p;
}

bool Sx1276::lora_rx_iq_inverted() const { return (lr(kRegLrInvertIq) & 0x40) != 0; }

void Sx1276::lora_raise(std::uint8_t flags) {
  // A masked interrupt does not appear in RegIrqFlags at all.
  lora_regs_[kRegLrIrqFlags] |= static_cast<std::uint8_t>(flags & ~lora_regs_[kRegLrIrqFlagsMask]);
}

std::uint8_t Sx1276::lora_fifo_read() {
  if (mode() == kSleep) return 0x00;  // the LoRa FIFO is not accessible in sleep
  std::uint8_t& ptr = lora_regs_[kRegLrFifoAddrPtr];
  const std::uint8_t v = lora_fifo_[ptr];
  ++ptr;
  return v;
}

void Sx1276::lora_fifo_write(std::uint8_t value) {
  if (mode() == kSleep) return;
  std::uint8_t& ptr = lora_regs_[kRegLrFifoAddrPtr];
  lora_fifo_[ptr] = value;
  ++ptr;
}

// ---------------------------------------------------------------------------
// Transmission

void Sx1276::lora_start_tx() {
  Transmission t = emission(Modem::Lora);
  t.lora = lora_params();
  // The modem sends RegPayloadLength bytes starting at RegFifoTxBaseAddr.
  const std::size_t length = lr(kRegLrPayloadLength);
  std::uint8_t addr = lr(kRegLrFifoTxBaseAddr);
  for (std::size_t i = 0; i < length; ++i) t.payload.push_back(lora_fifo_[addr++]);
  const Time now = scheduler_.now();
  t.end = now + lora_time_on_air(t.lora, length);
  tx_ = channel_.begin(std::move(t));
  ++counters_.lora_tx_packets;
  lora_regs_[kRegLrHopChannel] &= 0xC0;
  lora_schedule_hops(now, tx_->end);
  schedule(tx_->end, [this] { lora_tx_done(); });
}

void Sx1276::lora_tx_done() {
  tx_.reset();  // the channel ends it at its planned end
  lora_raise(kIrqTxDone);
  go_standby();
}

// ---------------------------------------------------------------------------
// Reception

void Sx1276::lora_start_rx() {
  listening_ = true;
  rx_single_ = mode() == kRxSingle;
  lora_rx_ptr_ = lr(kRegLrFifoRxBaseAddr);
  if (rx_single_) lora_arm_symbol_timeout();
  lora_scan();
}

void Sx1276::lora_arm_symbol_timeout() {
  const LoraParams p = lora_params();
  const unsigned symbols = ((lr(kRegLrModemConfig2) & 0x03) << 8) | lr(kRegLrSymbTimeoutLsb);
  rx_timeout_event_.at(scheduler_.now() + symbols * lora_symbol_time(p.sf, p.bandwidth));
}

void Sx1276::lora_scan() {
  for (const auto& t : channel_.on_air(scheduler_.now())) {
    if (lora_try_lock(*t)) return;
  }
}

bool Sx1276::lora_try_lock(const Transmission& t) {
  if (t.source == node_ || t.carrier) return false;  // decided at its start
  if (!listening_ || !mode_ready_ || !lora()) return refuse(t, idle_reason());
  if (t.modem != Modem::Lora) return refuse(t, Reason::OtherModem);
  if (locked_) return refuse_captured(t, *locked_);
  const LoraParams p = lora_params();
  const double bw = lora_bandwidth_hz(p.bandwidth);
  if (std::fabs(t.frequency_hz - frequency()) > bw / 4) return refuse(t, Reason::OtherFrequency);
  if (t.lora.sf != p.sf) return refuse(t, Reason::OtherSf);
  if (t.lora.bandwidth != p.bandwidth) return refuse(t, Reason::OtherBandwidth);
  if (t.lora.sync_word != p.sync_word) return refuse(t, Reason::OtherSyncWord);
  if (t.lora.iq_inverted != lora_rx_iq_inverted()) return refuse(t, Reason::OtherIq);
  if (t.lora.implicit_header != p.implicit_header) return refuse(t, Reason::OtherHeaderMode);
  // The receiver needs the last four preamble symbols and the sync to lock.
  const Time tsym = lora_symbol_time(p.sf, p.bandwidth);
  const Time latest = t.start + static_cast<Time>(std::max(0, t.lora.preamble - 4)) * tsym;
  if (scheduler_.now() > latest) return refuse(t, Reason::PreambleMissed);
  const Verdict reach = channel_.lora_reach(t, node_, p.sf, p.bandwidth);
  if (!reach.received()) {
    return refuse_below_sensitivity(t, reach.level_dbm, reach.limit_dbm,
                                    reach.outcome == Verdict::Outcome::BelowSnrLimit
                                        ? Reason::BelowSnrLimit
                                        : Reason::BelowSensitivity);
  }

  Heard& h = heard(t);
  h.held = false;
  h.reception.reason = Reason::Undecided;
  locked_ = channel_.find(t.id);
  header_valid_ = false;
  rx_timeout_event_.cancel();
  lora_regs_[kRegLrHopChannel] &= 0xC0;
  lora_schedule_hops(t.start, t.end);
  if (!p.implicit_header) schedule(lora_header_end(t), [this] { lora_header(); });
  return true;
}

void Sx1276::lora_header() {
  if (!locked_) return;
  // Interference over the preamble and header spoils the header (its own
  // checksum fails), as does a length above the maximum.
  const Verdict verdict = channel_.interference(*locked_, node_, locked_->start, scheduler_.now());
  if (!verdict.received() || locked_->payload.size() > lr(kRegLrMaxPayloadLength)) {
    // Header error: the packet is dropped without an interrupt and the
    // search goes on.
    ++counters_.header_errors;
    Heard& h = heard(*locked_);
    h.reception.reason = Reason::HeaderError;
    if (!verdict.received()) note_interference(h.reception, verdict, *locked_);
    h.held = true;
    locked_.reset();
    hop_events_.cancel_all();
    if (rx_single_) lora_arm_symbol_timeout();
    lora_scan();
    return;
  }
  header_valid_ = true;
  std::uint8_t& hop = lora_regs_[kRegLrHopChannel];
  hop = static_cast<std::uint8_t>((hop & ~0x40) | (locked_->lora.crc_on ? 0x40 : 0));
  std::uint16_t count =
      static_cast<std::uint16_t>((lr(kRegLrRxHeaderCntMsb) << 8) | lr(kRegLrRxHeaderCntLsb));
  ++count;
  lora_regs_[kRegLrRxHeaderCntMsb] = static_cast<std::uint8_t>(count >> 8);
  lora_regs_[kRegLrRxHeaderCntLsb] = static_cast<std::uint8_t>(count & 0xFF);
  lora_raise(kIrqValidHeader);
}

void Sx1276::lora_packet_end() {
  const auto t = locked_;
  locked_.reset();
  header_valid_ = false;
  hop_events_.cancel_all();
  if (t->truncated) {
    // The emitter stopped half-way: nothing to deliver.
    Reception r;
    r.reason = Reason::Truncated;
    decide(t->id, r);
    if (rx_single_) lora_arm_symbol_timeout();
    lora_scan();
    return;
  }
  const LoraParams p = lora_params();
  std::vector<std::uint8_t> payload = t->payload;
  // Interference over the payload (over the whole packet without a header)
  // loses it with a payload CRC error or, without a CRC, a damaged payload,
  // as a corrupted transmission does.
  const Time payload_from = p.implicit_header ? t->start : lora_header_end(*t);
  const Verdict verdict = channel_.interference(*t, node_, payload_from, t->end);
  bool bad = t->corrupted || !verdict.received();
  if (p.implicit_header) {
    const std::size_t expected = lr(kRegLrPayloadLength);
    if (payload.size() != expected) bad = true;
    payload.resize(expected, 0x00);
  }
  const bool crc_present = p.implicit_header ? p.crc_on : t->lora.crc_on;
  if (bad && !crc_present && !payload.empty()) {
    // Without a CRC a damaged packet is delivered damaged.
    payload[random_() % payload.size()] ^= static_cast<std::uint8_t>(1u << (random_() % 8));
  }

  // The payload lands at the receiver's write position, one packet after
  // the other in continuous mode.
  const std::uint8_t start = lora_rx_ptr_;
  for (const auto b : payload) lora_fifo_[lora_rx_ptr_++] = b;
  lora_regs_[kRegLrFifoRxCurrentAddr] = start;
  lora_regs_[kRegLrRxNbBytes] = static_cast<std::uint8_t>(payload.size());
  lora_regs_[kRegLrFifoRxByteAddr] = static_cast<std::uint8_t>(lora_rx_ptr_ - 1);

  const double bw = lora_bandwidth_hz(p.bandwidth);
  const double snr = std::min(channel_.snr_db(*t, node_, bw), kPacketSnrCeilingDb);
  const double signal = channel_.received_power_dbm(*t, node_);
  const double offset = rf_offset_dbm();
  const auto snr_quarters = static_cast<std::int8_t>(std::clamp(std::lround(snr * 4), -128L, 127L));
  lora_regs_[kRegLrPktSnrValue] = static_cast<std::uint8_t>(snr_quarters);
  // Packet strength = offset + 16/15 PacketRssi (SNR >= 0), or
  // offset + PacketRssi + PacketSnr / 4 (SNR < 0).
  lora_regs_[kRegLrPktRssiValue] = snr >= 0 ? clamp_u8((signal - offset) * 15.0 / 16.0)
                                            : clamp_u8(signal - offset - snr_quarters / 4.0);

  ++counters_.rx_packets;
  lora_raise(kIrqRxDone);
  Reception r;
  if (!verdict.received()) {
    note_interference(r, verdict, *t);
  } else {
    r.reason = bad ? Reason::CrcError : Reason::Received;
  }
  if (bad && !crc_present) {
    r.reason = Reason::Received;  // delivered, damaged
    r.damaged = true;
  }
  r.signalled = bad && crc_present ? Signalled::CrcError : Signalled::RxDone;
  // What the host reads back: SNR in quarter dB, strength by the rule above.
  const auto snr_reg = static_cast<std::int8_t>(lora_regs_[kRegLrPktSnrValue]);
  r.snr_db = snr_reg / 4.0;
  r.has_snr = true;
  const double rssi_reg = lora_regs_[kRegLrPktRssiValue];
  r.rssi_dbm = r.snr_db < 0 ? offset + rssi_reg + r.snr_db : offset + rssi_reg * 16.0 / 15.0;
  decide(t->id, r);
  if (bad && crc_present) {
    ++counters_.crc_errors;
    lora_raise(kIrqPayloadCrcError);
  } else {
    std::uint16_t count =
        static_cast<std::uint16_t>((lr(kRegLrRxPacketCntMsb) << 8) | lr(kRegLrRxPacketCntLsb));
    ++count;
    lora_regs_[kRegLrRxPacketCntMsb] = static_cast<std::uint8_t>(count >> 8);
    lora_regs_[kRegLrRxPacketCntLsb] = static_cast<std::uint8_t>(count & 0xFF);
  }
  if (rx_single_) {
    go_standby();
  } else {
    lora_scan();
  }
}

void Sx1276::lora_rx_timeout() {
  if (locked_) return;
  ++counters_.rx_timeouts;
  lora_raise(kIrqRxTimeout);
  go_standby();
  standby_after_timeout_ = true;
}

std::uint8_t Sx1276::lora_modem_status() const {
  std::uint8_t s = 0;
  if (locked_) s |= 0x01 | 0x02 | 0x04;  // signal detected, synchronised, RX on-going
  if (header_valid_) s |= 0x08;
  if (!locked_) s |= 0x10;  // modem clear
  s |= static_cast<std::uint8_t>((lr(kRegLrModemConfig1) >> 1 & 0x07) << 5);
  return s;
}

std::uint8_t Sx1276::lora_rssi_register() {
  const std::uint8_t m = mode();
  if ((m == kRx || m == kRxSingle || m == kCad) && mode_ready_) {
    const double bw = lora_bandwidth_hz(lora_params().bandwidth);
    const double power =
        channel_.band_power_dbm(node_, frequency(), bw, scheduler_.now()) + noise_jitter_db();
    lora_regs_[kRegLrRssiValue] = clamp_u8(power - rf_offset_dbm());
  }
  return lora_regs_[kRegLrRssiValue];
}

// ---------------------------------------------------------------------------
// Channel activity detection

void Sx1276::lora_start_cad() {
  cad_start_ = scheduler_.now();
  ++counters_.cad_runs;
  const LoraParams p = lora_params();
  schedule(cad_start_ + kCadSymbols * lora_symbol_time(p.sf, p.bandwidth),
           [this] { lora_cad_done(); });
}

void Sx1276::lora_cad_done() {
  const LoraParams p = lora_params();
  const double bw = lora_bandwidth_hz(p.bandwidth);
  const Time now = scheduler_.now();
  bool detected = false;
  for (const auto& t : channel_.during(cad_start_, now)) {
    if (t->source == node_ || t->modem != Modem::Lora || t->carrier) continue;
    if (t->lora.sf != p.sf || t->lora.bandwidth != p.bandwidth) continue;
    if (std::fabs(t->frequency_hz - frequency()) > bw / 4) continue;
    if (!channel_.lora_reach(*t, node_, p.sf, p.bandwidth).received()) continue;
    detected = true;
    break;
  }
  lora_raise(kIrqCadDone);
  if (detected) {
    ++counters_.cad_detections;
    lora_raise(kIrqCadDetected);
  }
  go_standby();
}

// ---------------------------------------------------------------------------
// Frequency hopping: every RegHopPeriod symbols of a packet the modem raises
// FhssChangeChannel and moves to the next channel number; the host is
// expected to program the new frequency.

void Sx1276::lora_schedule_hops(Time from, Time until) {
  const unsigned period = lr(kRegLrHopPeriod);
  if (period == 0 || until == kNever) return;
  const LoraParams p = lora_params();
  const Time step = period * lora_symbol_time(p.sf, p.bandwidth);
  for (Time at = from + step; at < until; at += step) {
    if (at < scheduler_.now()) continue;
    hop_events_.at(at, [this] {
      lora_hop();
      update_dio();
    });
  }
}

void Sx1276::lora_hop() {
  std::uint8_t& hop = lora_regs_[kRegLrHopChannel];
  hop = static_cast<std::uint8_t>((hop & 0xC0) | ((hop + 1) & 0x3F));
  lora_raise(kIrqFhssChangeChannel);
}

}  // namespace sim
