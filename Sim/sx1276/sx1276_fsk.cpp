// SX1276 model: the FSK modem (64-byte FIFO, packet engine for transmission
// and reception, continuous-mode carrier, RSSI register).
#include <algorithm>
#include <cmath>

#include "sx1276_model.h"

namespace sim {

using namespace sx1276;

namespace {

constexpr double kFskSnrFloorDb = 8.0;      // below this the demodulator loses the packet
// Relative to the receiver's own rate: a receiver set to 4800 bit/s accepts 4560 to 5040.
constexpr double kBitrateTolerance = 0.05;  // relative

}  // namespace

// Decoded afresh from the registers on each call, so a register write shows at the next call; a
// packet being sent keeps the copy stored in its Transmission.
FskParams Sx1276::fsk_params() const {
  FskParams p;
  const unsigned divider = (fsk(kRegBitrateMsb) << 8) | fsk(kRegBitrateLsb);
  const unsigned frac = fsk(kRegBitRateFrac) & 0x0F;
  // The divider is counted in sixteenths so that the fractional register adds directly: divider
  // 0x1A0B (6667) with fraction 0 gives 106672 sixteenths, about 4799.8 bit/s. The floor of 1
  // keeps an all-zero divider from dividing by zero.
  const double sixteenths = std::max(1.0, 16.0 * divider + frac);
  p.bitrate = 32e6 * 16.0 / sixteenths;
  // One step is 15625/256, about 61.035 Hz: a register value of 82 gives 5005 Hz.
  p.deviation_hz = static_cast<std::uint32_t>(
      std::lround((((fsk(kRegFdevMsb) & 0x3F) << 8) | fsk(kRegFdevLsb)) * 15625.0 / 256.0));
  p.preamble = static_cast<std::uint16_t>((fsk(kRegPreambleMsb) << 8) | fsk(kRegPreambleLsb));
  p.sync_word.clear();
  const std::uint8_t sync = fsk(kRegSyncConfig);
  if (sync & 0x10) {
    // The size field holds the length less one, hence the inclusive bound: 3 means four bytes.
    // With sync switched off the word stays empty, and fsk_try_lock then refuses every FSK packet
    // that gets as far as the sync check.
    for (int i = 0; i <= (sync & 0x07); ++i) {
      p.sync_word.push_back(fsk(static_cast<std::uint8_t>(kRegSyncValue1 + i)));
    }
  }
  const std::uint8_t pc1 = fsk(kRegPacketConfig1);
  p.variable_length = (pc1 & 0x80) != 0;
  p.whitening = ((pc1 >> 5) & 0x03) == 0x02;
  p.crc_on = (pc1 & 0x10) != 0;
  return p;
}

double Sx1276::fsk_rx_bandwidth_hz() const {
  const std::uint8_t bw = fsk(kRegRxBw);
  static constexpr int kMant[4] = {16, 20, 24, 24};
  // Mantissa code 2 (24) with exponent 5 gives 32e6 / (24 * 128), about 10.4 kHz. Callers treat
  // the result as one side of the channel and double it for noise and power.
  return 32e6 / (kMant[(bw >> 3) & 0x03] * std::pow(2.0, (bw & 0x07) + 2));
}

std::size_t Sx1276::fsk_payload_length() const {
  // Eleven bits, so up to 2047 bytes. A packet may be longer than the FIFO, and the host then has
  // to refill or drain it while the packet is on the air.
  return (static_cast<std::size_t>(fsk(kRegPacketConfig2) & 0x07) << 8) | fsk(kRegPayloadLength);
}

std::uint8_t Sx1276::fsk_irq_flags1() const {
  // Events stay latched in irq1_latched_; the mode-dependent flags are worked out at each read and
  // so can't go stale.
  std::uint8_t f = irq1_latched_;
  const std::uint8_t m = mode();
  if (mode_ready_) {
    f |= kIrq1ModeReady;
    if (m == kRx) f |= kIrq1RxReady;
    if (m == kTx) f |= kIrq1TxReady;
    if (m >= kFsTx && m <= kRx) f |= kIrq1PllLock;
  }
  return f;
}

std::uint8_t Sx1276::fsk_irq_flags2() const {
  std::uint8_t f = irq2_latched_;
  const std::size_t n = fsk_fifo_.size();
  if (n == kFskFifoSize) f |= kIrq2FifoFull;
  if (n == 0) f |= kIrq2FifoEmpty;
  // Strictly above the threshold: with 15 set, the flag appears at the sixteenth byte.
  if (n > (fsk(kRegFifoThresh) & 0x3Fu)) f |= kIrq2FifoLevel;
  return f;
}

std::uint8_t Sx1276::fsk_fifo_read() {
  if (fsk_fifo_.empty()) return 0x00;
  const std::uint8_t v = fsk_fifo_.front();
  fsk_fifo_.pop_front();
  if (fsk_fifo_.empty()) {
    // PayloadReady and CrcOk last until the FIFO has been read empty.
    irq2_latched_ &= static_cast<std::uint8_t>(~(kIrq2PayloadReady | kIrq2CrcOk));
    // The Done test matters because the host may also drain the FIFO in the middle of a packet,
    // and a restart then would cut the reception off. When the transmitter empties the FIFO,
    // fsk_rx_restart returns at once because the mode is not receive.
    if (fsk_rx_ == FskRx::Done && (fsk(kRegSyncConfig) & 0xC0) != 0) fsk_rx_restart();
  }
  return v;
}

void Sx1276::fsk_fifo_write(std::uint8_t value) {
  // On overflow the new byte is lost and the queued ones stay. Received bytes don't pass through
  // here: fsk_rx_byte has its own overflow check.
  if (fsk_fifo_.size() >= kFskFifoSize) {
    irq2_latched_ |= kIrq2FifoOverrun;
    ++counters_.fifo_overruns;
    return;
  }
  fsk_fifo_.push_back(value);
  fsk_check_tx_start();
}

void Sx1276::fsk_fifo_clear() {
  fsk_fifo_.clear();
  irq2_latched_ &= static_cast<std::uint8_t>(~(kIrq2PayloadReady | kIrq2CrcOk));
}

// ---------------------------------------------------------------------------
// Transmission

void Sx1276::fsk_start_tx() {
  if (!(fsk(kRegPacketConfig2) & 0x40)) {
    // Continuous data mode with no data: the bare carrier, until the mode changes.
    Transmission t = emission(Modem::Fsk);
    t.carrier = true;
    t.fsk = fsk_params();
    t.end = kNever;
    tx_ = channel_.begin(std::move(t));
    ++counters_.carriers;
    return;
  }
  // The state must be set before the check, which acts only in WaitStart. A FIFO filled beforehand
  // starts the packet at once; otherwise a later fsk_fifo_write does.
  fsk_tx_ = FskTx::WaitStart;
  fsk_check_tx_start();
}

void Sx1276::fsk_check_tx_start() {
  // This runs after every accepted FIFO write, so writes made in other modes, or to refill a
  // packet already being sent, must fall through here.
  if (fsk_tx_ != FskTx::WaitStart || !mode_ready_ || mode() != kTx || lora()) return;
  const std::uint8_t thresh = fsk(kRegFifoThresh);
  // TxStartCondition: FIFO not empty (bit 7 set) or FIFO level above the threshold.
  const bool start = (thresh & 0x80) ? !fsk_fifo_.empty() : fsk_fifo_.size() > (thresh & 0x3Fu);
  if (start) fsk_begin_packet();
}

void Sx1276::fsk_begin_packet() {
  Transmission t = emission(Modem::Fsk);
  t.fsk = fsk_params();
  // The length byte is only peeked at, since it also goes on the air as the first data byte. Both
  // start conditions guarantee a non-empty FIFO here.
  const std::size_t length = t.fsk.variable_length ? fsk_fifo_.front() : fsk_payload_length();
  fsk_tx_data_ = (t.fsk.variable_length ? 1 : 0) + length;
  fsk_tx_frame_ = fsk_tx_data_ + (t.fsk.crc_on ? 2 : 0);
  // Lengths are in bytes. A length byte of 10 with CRC gives 11 data and 13 frame bytes; with 5 of
  // preamble and 4 of sync the packet takes 22 bytes, or 176 bits.
  fsk_tx_header_ = t.fsk.preamble + t.fsk.sync_word.size();
  // Kept for the whole packet, so that writes to the bitrate registers don't shift the remaining
  // byte slots.
  fsk_tx_bitrate_ = t.fsk.bitrate;
  fsk_tx_index_ = 0;
  fsk_tx_air_.clear();
  const Time now = scheduler_.now();
  t.end = now + fsk_bits_time(fsk_tx_bitrate_, 8 * (fsk_tx_header_ + fsk_tx_frame_));
  tx_ = channel_.begin(std::move(t));
  fsk_tx_ = FskTx::Sending;
  // The first byte is taken from the FIFO only after preamble and sync, which leaves the host that
  // time to go on filling it.
  fsk_tx_slot_at_ = now + fsk_bits_time(fsk_tx_bitrate_, 8 * fsk_tx_header_);
  schedule(fsk_tx_slot_at_, [this] { fsk_tx_slot(); });
}

void Sx1276::fsk_tx_slot() {
  if (!tx_) return;
  const std::size_t sent = fsk_tx_air_.size();
  if (fsk_tx_index_ < fsk_tx_data_) {
    // Each byte leaves the FIFO when its turn on the air begins.
    std::uint8_t b = 0x00;
    if (fsk_fifo_.empty()) {
      // An underrun doesn't stop the packet: a zero goes out in place of the missing byte and is
      // covered by the CRC like any other.
      ++counters_.fifo_underruns;
    } else {
      b = fsk_fifo_read();
    }
    fsk_tx_air_.push_back(b);
    ++fsk_tx_index_;
  } else {
    const std::uint16_t crc = fsk_crc_ccitt(fsk_tx_air_.data(), fsk_tx_air_.size());
    fsk_tx_air_.push_back(static_cast<std::uint8_t>(crc >> 8));
    fsk_tx_air_.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    fsk_tx_index_ += 2;
  }
  // The bytes reach the air's record, which receivers read, as they go out.
  channel_.amend(tx_, [from = sent, bytes = std::vector<std::uint8_t>(
                                         fsk_tx_air_.begin() + static_cast<long>(sent),
                                         fsk_tx_air_.end())](Transmission& t) {
    // Cutting the record to this slot's position first puts the bytes at their own index, whatever
    // followed it before.
    t.air.resize(from);
    t.air.insert(t.air.end(), bytes.begin(), bytes.end());
  });
  if (fsk_tx_index_ < fsk_tx_frame_) {
    // Measured from the start of the transmission and not from the previous slot, so rounding
    // can't add up over a long packet.
    fsk_tx_slot_at_ =
        tx_->start + fsk_bits_time(fsk_tx_bitrate_, 8 * (fsk_tx_header_ + fsk_tx_index_));
    schedule(fsk_tx_slot_at_, [this] { fsk_tx_slot(); });
  } else {
    fsk_tx_slot_at_ = kNever;
    schedule(tx_->end, [this] { fsk_tx_end(); });
  }
}

void Sx1276::fsk_tx_end() {
  if (!tx_) return;
  // The recorded payload leaves out the length byte and the CRC, unlike the air record, which
  // holds both.
  const std::size_t skip = tx_->fsk.variable_length ? 1 : 0;
  channel_.amend(tx_, [payload = std::vector<std::uint8_t>(
                           fsk_tx_air_.begin() + static_cast<long>(skip),
                           fsk_tx_air_.begin() + static_cast<long>(fsk_tx_data_))](
                          Transmission& t) { t.payload = payload; });
  tx_.reset();
  ++counters_.fsk_tx_packets;
  irq2_latched_ |= kIrq2PacketSent;
  fsk_tx_ = FskTx::Done;  // the transmitter stays on until the mode changes
}

// ---------------------------------------------------------------------------
// Reception

void Sx1276::fsk_start_rx() {
  fsk_rx_ = FskRx::Search;
  fsk_scan();
}

void Sx1276::fsk_scan() {
  for (const auto& t : channel_.on_air(scheduler_.now())) {
    if (fsk_try_lock(*t)) return;
  }
}

// Returns true only when the receiver locks on. The checks run in a fixed order and the first that
// fails gives the recorded reason, so reordering them changes what is reported.
bool Sx1276::fsk_try_lock(const Transmission& t) {
  if (t.source == node_ || t.carrier) return false;  // decided at its start
  if (!mode_ready_ || mode() != kRx || lora()) return refuse(t, idle_reason());
  if (t.modem != Modem::Fsk) return refuse(t, Reason::OtherModem);
  if (fsk_rx_ == FskRx::Receiving && fsk_locked_) return refuse_captured(t, *fsk_locked_);
  // A packet engine that holds a packet waits for a restart.
  if (fsk_rx_ != FskRx::Search) return refuse(t, Reason::Captured);
  const FskParams p = fsk_params();
  const double rx_bw = fsk_rx_bandwidth_hz();
  if (std::fabs(t.frequency_hz - frequency()) > rx_bw) return refuse(t, Reason::OtherFrequency);
  if (std::fabs(t.fsk.bitrate - p.bitrate) > kBitrateTolerance * p.bitrate) {
    return refuse(t, Reason::OtherBitrate);
  }
  if (p.sync_word.empty() || t.fsk.sync_word != p.sync_word) {
    return refuse(t, Reason::OtherSyncWord);
  }
  const std::uint8_t detect = fsk(kRegPreambleDetect);
  const unsigned detector_bytes = ((detect >> 5) & 0x03) + 1;
  // Whole preamble bytes that may pass before the receiver starts listening. With 5 sent and a
  // 2-byte detector, 3 are usable: 24 bits, or 5 ms at 4800 bit/s. The comparison keeps the
  // unsigned subtraction from wrapping for short preambles.
  const unsigned usable = t.fsk.preamble > detector_bytes ? t.fsk.preamble - detector_bytes : 0;
  const Time now = scheduler_.now();
  if (now > t.start + fsk_bits_time(t.fsk.bitrate, 8ULL * usable)) {
    return refuse(t, Reason::PreambleMissed);
  }
  if (channel_.snr_db(t, node_, 2 * rx_bw) < kFskSnrFloorDb) {
    const double level = channel_.received_power_dbm(t, node_);
    // Level minus SNR is the noise, so the limit is noise plus the floor: -120 dBm at 3 dB SNR
    // means noise at -123 and a limit of -115 dBm.
    const double limit = level - channel_.snr_db(t, node_, 2 * rx_bw) + kFskSnrFloorDb;
    return refuse_below_sensitivity(t, level, limit);
  }
  Heard& h = heard(t);
  h.held = false;
  h.reception.reason = Reason::Undecided;
  fsk_rx_overrun_ = false;
  fsk_rx_interference_ = {};

  fsk_locked_ = channel_.find(t.id);
  fsk_rx_ = FskRx::Receiving;
  fsk_rx_index_ = 0;
  // Format and CRC setting are fixed at lock for the whole packet. With variable length the data
  // count stays 0 until fsk_rx_byte has the length byte.
  fsk_rx_variable_ = p.variable_length;
  fsk_rx_crc_ = p.crc_on;
  fsk_rx_data_ = p.variable_length ? 0 : fsk_payload_length();
  fsk_rx_bytes_.clear();

  const double level = channel_.received_power_dbm(t, node_);
  if (level > -fsk(kRegRssiThresh) / 2.0) irq1_latched_ |= kIrq1Rssi;
  const double bit_rate = t.fsk.bitrate;
  if (detect & 0x80) {
    // After a late lock the detection time may already have passed, so the event is never set
    // earlier than now.
    const Time at = std::max(now, t.start + fsk_bits_time(bit_rate, 8ULL * detector_bytes));
    schedule(at, [this] { irq1_latched_ |= kIrq1PreambleDetect; });
  }
  const std::size_t header = t.fsk.preamble + t.fsk.sync_word.size();
  const double offset_hz = t.frequency_hz - frequency();
  schedule(t.start + fsk_bits_time(bit_rate, 8ULL * header), [this, offset_hz] {
    irq1_latched_ |= kIrq1SyncAddressMatch;
    if (fsk(kRegRxConfig) & 0x10) {  // AfcAutoOn: the measured offset in synthesizer steps
      // An offset of 6103.5 Hz is 100 steps, stored as 0x0064; -100 steps is stored in two's
      // complement as 0xFF9C.
      const auto steps = static_cast<std::int16_t>(std::lround(offset_hz * 256.0 / 15625.0));
      fsk_regs_[kRegAfcMsb] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(steps) >> 8);
      fsk_regs_[kRegAfcLsb] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(steps) & 0xFF);
      fsk_regs_[kRegFeiMsb] = fsk_regs_[kRegAfcMsb];
      fsk_regs_[kRegFeiLsb] = fsk_regs_[kRegAfcLsb];
    }
  });
  // A byte is read when its time on the air is over. The sender records it at the start of that
  // time, so a missing byte means the sender stopped.
  schedule(t.start + fsk_bits_time(bit_rate, 8ULL * (header + 1)), [this] { fsk_rx_byte(); });
  return true;
}

void Sx1276::fsk_rx_byte() {
  const auto t = fsk_locked_;
  if (!t || fsk_rx_ != FskRx::Receiving) return;
  const std::size_t i = fsk_rx_index_;
  if (i >= t->air.size()) {
    // The emitter stopped before this byte: the packet is lost.
    Reception r;
    r.reason = Reason::Truncated;
    decide(t->id, r);
    fsk_locked_.reset();
    fsk_rx_ = FskRx::Search;
    fsk_scan();
    return;
  }
  const std::size_t header = t->fsk.preamble + t->fsk.sync_word.size();
  const Time from = t->start + fsk_bits_time(t->fsk.bitrate, 8ULL * (header + i));
  const Time to = t->start + fsk_bits_time(t->fsk.bitrate, 8ULL * (header + i + 1));
  std::uint8_t b = t->air[i];
  const bool whitening = fsk_params().whitening;
  // The air record holds bytes without whitening. When both sides agree it cancels out; only a
  // mismatch garbles the data.
  if (t->fsk.whitening != whitening) b ^= fsk_whitening_byte(i);
  // Interference is judged for each byte's own time span, so only the bytes it overlaps get a
  // flipped bit. The first such verdict is kept for the final report.
  if (const Verdict interference = channel_.interference(*t, node_, from, to);
      !interference.received()) {
    b ^= static_cast<std::uint8_t>(1u << (random_() % 8));
    if (fsk_rx_interference_.received()) fsk_rx_interference_ = interference;
  }
  fsk_rx_bytes_.push_back(b);
  ++fsk_rx_index_;

  if (fsk_rx_variable_ && i == 0) {
    // The length byte may itself have been damaged just above; the altered value is then the one
    // checked and used.
    if (b > fsk(kRegPayloadLength)) {
      // Longer than the receiver accepts: the packet is dropped.
      Heard& h = heard(*t);
      h.reception.reason = Reason::HeaderError;
      h.held = true;
      if (t->end <= scheduler_.now()) decide_pending(t->id);
      fsk_locked_.reset();
      fsk_rx_ = FskRx::Search;
      irq1_latched_ &= static_cast<std::uint8_t>(~(kIrq1PreambleDetect | kIrq1SyncAddressMatch));
      fsk_scan();
      return;
    }
    // The count includes the length byte: a value of 10 makes 11 data bytes, and 13 in all with
    // CRC.
    fsk_rx_data_ = 1 + static_cast<std::size_t>(b);
  }
  if (i < fsk_rx_data_) {
    // Length byte and payload go to the FIFO; the CRC does not.
    if (fsk_fifo_.size() >= kFskFifoSize) {
      irq2_latched_ |= kIrq2FifoOverrun;
      ++counters_.fifo_overruns;
      // The byte is missing from the FIFO but remains in fsk_rx_bytes_, so the CRC can still pass;
      // this flag is what lets fsk_rx_complete report the loss.
      fsk_rx_overrun_ = true;
    } else {
      fsk_fifo_.push_back(b);
    }
  }
  const std::size_t total = fsk_rx_data_ + (fsk_rx_crc_ ? 2 : 0);
  if (fsk_rx_index_ >= total) {
    fsk_rx_complete();
    return;
  }
  schedule(t->start + fsk_bits_time(t->fsk.bitrate, 8ULL * (header + fsk_rx_index_ + 1)),
           [this] { fsk_rx_byte(); });
}

void Sx1276::fsk_rx_complete() {
  const auto t = fsk_locked_;
  fsk_locked_.reset();
  // Stays true without a CRC, so such packets count as good; CrcOk is therefore raised only after
  // testing fsk_rx_crc_ as well.
  bool crc_ok = true;
  if (fsk_rx_crc_) {
    const std::uint16_t crc = fsk_crc_ccitt(fsk_rx_bytes_.data(), fsk_rx_data_);
    const std::uint16_t got = static_cast<std::uint16_t>((fsk_rx_bytes_[fsk_rx_data_] << 8) |
                                                         fsk_rx_bytes_[fsk_rx_data_ + 1]);
    crc_ok = crc == got;
  }
  ++counters_.rx_packets;
  if (!crc_ok) ++counters_.crc_errors;
  const bool auto_clear = !(fsk(kRegPacketConfig1) & 0x08);
  Reception r;
  r.reason = Reason::Received;
  // Interference is looked at before a plain CRC failure or an overrun. If the CRC still passes or
  // is off, the packet counts as received but damaged.
  if (!fsk_rx_interference_.received()) {
    note_interference(r, fsk_rx_interference_, *t);
    if (crc_ok || !fsk_rx_crc_) {
      r.reason = Reason::Received;  // delivered, damaged
      r.damaged = true;
    }
  } else if (!crc_ok) {
    r.reason = Reason::CrcError;
  } else if (fsk_rx_overrun_) {
    r.reason = Reason::FifoOverrun;
  }
  r.signalled =
      !crc_ok ? (auto_clear ? Signalled::Nothing : Signalled::CrcError) : Signalled::RxDone;
  // The RSSI register's figure: half-dB steps.
  r.rssi_dbm = std::round(2.0 * channel_.received_power_dbm(*t, node_)) / 2.0;
  decide(t->id, r);
  if (!crc_ok && auto_clear) {
    // CrcAutoClearOff = 0: the FIFO is cleared and a new packet is awaited,
    // without PayloadReady.
    fsk_fifo_clear();
    fsk_rx_ = FskRx::Search;
    irq1_latched_ &= static_cast<std::uint8_t>(~(kIrq1PreambleDetect | kIrq1SyncAddressMatch));
    fsk_scan();
    return;
  }
  irq2_latched_ |= kIrq2PayloadReady;
  if (fsk_rx_crc_ && crc_ok) irq2_latched_ |= kIrq2CrcOk;
  // The packet engine now waits for a restart (RegRxConfig) or, with
  // AutoRestartRxMode, for the FIFO to be read empty.
  fsk_rx_ = FskRx::Done;
}

void Sx1276::fsk_rx_restart() {
  if (lora() || mode() != kRx || !mode_ready_) return;
  // The locked packet gets its outcome before the lock is dropped. The cancelled events include
  // its pending byte and sync steps, which would otherwise run into the new search. The FIFO is
  // left as it is.
  release_locked(Reason::PreambleMissed);
  events_.cancel_all();
  rx_timeout_event_.cancel();
  fsk_locked_.reset();
  irq1_latched_ &= static_cast<std::uint8_t>(
      ~(kIrq1Rssi | kIrq1PreambleDetect | kIrq1SyncAddressMatch | kIrq1Timeout));
  fsk_rx_ = FskRx::Search;
  fsk_scan();
}

std::uint8_t Sx1276::fsk_rssi_register() {
  if (!lora() && mode() == kRx && mode_ready_) {
    // RssiOffset: signed five-bit correction in dB (RegRssiConfig bits 7..3).
    int offset = fsk(kRegRssiConfig) >> 3;
    // Sign extension: a field of 31 becomes -1 dB.
    if (offset & 0x10) offset -= 32;
    const double power =
        channel_.band_power_dbm(node_, frequency(), 2 * fsk_rx_bandwidth_hz(), scheduler_.now()) +
        noise_jitter_db() + offset;
    // Stored as minus twice the power: -100 dBm reads 200, and anything below -127.5 dBm stays at
    // 255. Outside receive mode the last value is returned.
    fsk_regs_[kRegRssiValue] =
        static_cast<std::uint8_t>(std::clamp(std::lround(-2.0 * power), 0L, 255L));
  }
  return fsk_regs_[kRegRssiValue];
}

}  // namespace sim
