/*
 * Models the air that the boards and an injector share: how long LoRa and FSK frames last, how
 * strong they arrive, and which are spoiled by others. Each transmission is a shared record in
 * live_, with scheduled events that tell the receivers and listeners of its start and end. Changes
 * from boards pass through post(), which queues them per node while held_ is set until release()
 * runs them; inject() enters the air directly. Levels, reach and interference are worked out from
 * live_ on request, and prune() drops records that can no longer matter.
 */
#include "channel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

// Bandwidth of each LoRa code as a divisor of 500 kHz.
constexpr std::array<std::uint32_t, 10> kLoraBwDivisor{64, 48, 32, 24, 16, 12, 8, 4, 2, 1};

// Codes above 9 count as 9 (500 kHz), which keeps the table index in range.
std::uint8_t clamp_bw_code(std::uint8_t code) { return code > 9 ? 9 : code; }

// Powers add up in milliwatts, not in dB: two signals of -100 dBm make about -97 dBm. It also
// turns a threshold in dB into a plain ratio.
double db_to_mw(double dbm) { return std::pow(10.0, dbm / 10.0); }
double mw_to_db(double mw) { return 10.0 * std::log10(mw); }

// Compares the distance of the centres with half the sum of the widths. The extra 1 Hz lets two
// carriers, whose width is 0, overlap on the same frequency.
bool bands_overlap(double f1, double bw1, double f2, double bw2) {
  return std::fabs(f1 - f2) < (bw1 + bw2) / 2.0 + 1.0;
}

}  // namespace

double lora_bandwidth_hz(std::uint8_t code) {
  return 500000.0 / kLoraBwDivisor[clamp_bw_code(code)];
}

// Picks the nearest bandwidth: 100000 Hz gives code 7 (125 kHz, 25 kHz off) rather than code 6
// (62.5 kHz, 37.5 kHz off). On a tie the lower code stays.
std::uint8_t lora_bandwidth_code(double hz) {
  std::uint8_t best = 0;
  for (std::size_t c = 1; c < kLoraBwDivisor.size(); ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    if (std::fabs(lora_bandwidth_hz(code) - hz) < std::fabs(lora_bandwidth_hz(best) - hz)) {
      best = code;
    }
  }
  return best;
}

Time lora_symbol_time(std::uint8_t sf, std::uint8_t bandwidth_code) {
  // 2^SF / (500 kHz / divisor) seconds = 2^SF * divisor * 2000 ns.
  return (Time{1} << sf) * kLoraBwDivisor[clamp_bw_code(bandwidth_code)] * 2000;
}

// Example: SF7, 125 kHz, coding rate 1, preamble 8, explicit header, CRC, 10 bytes. num = 80 - 28
// + 28 + 16 = 96, den = 28, so 4 groups and 8 + 4 * 5 = 28 symbols; 32 + 17 + 112 = 161 quarters
// of 256000 ns make 41.216 ms.
Time lora_time_on_air(const LoraParams& p, std::size_t payload_length) {
  const int sf = p.sf;
  const int de = p.low_data_rate_optimize ? 1 : 0;
  const int ih = p.implicit_header ? 1 : 0;
  const int crc = p.crc_on ? 1 : 0;
  const int cr = std::clamp<int>(p.coding_rate, 1, 4);
  const long num = 8L * static_cast<long>(payload_length) - 4L * sf + 28 + 16L * crc - 20L * ih;
  const long den = 4L * (sf - 2 * de);
  // Rounds up to whole groups. A short payload at a high SF can make num negative (SF12, empty,
  // implicit header, no CRC: -40); the 8 fixed symbols then hold everything.
  const long groups = num > 0 ? (num + den - 1) / den : 0;
  const std::uint64_t payload_symbols = 8 + static_cast<std::uint64_t>(groups) * (cr + 4);
  // Count in quarter symbols so that the 4.25 symbols of the sync stay exact.
  const std::uint64_t quarters = 4ULL * p.preamble + 17 + 4 * payload_symbols;
  return quarters * (lora_symbol_time(p.sf, p.bandwidth) / 4);
}

double lora_snr_limit_db(std::uint8_t sf) { return -5.0 - 2.5 * (static_cast<int>(sf) - 6); }

double lora_sensitivity_dbm(std::uint8_t sf, std::uint8_t bandwidth_code) {
  // SX1276 datasheet, LoRa sensitivity at 125 kHz with the LNA boost on, SF6..SF12.
  constexpr std::array<double, 7> kAt125kHz{-118.0, -123.0, -126.0, -129.0, -132.0, -134.5, -137.0};
  // An SF outside 6..12 uses the nearest row of the table. The bandwidth term then raises the
  // limit by about 3 dB per doubling: SF7 at 500 kHz gives about -117 dBm.
  const int row = std::clamp<int>(sf, 6, 12) - 6;
  return kAt125kHz[static_cast<std::size_t>(row)] +
         10.0 * std::log10(lora_bandwidth_hz(bandwidth_code) / 125000.0);
}

double lora_sir_threshold_db(std::uint8_t wanted, std::uint8_t interferer) {
  // Croce et al., "Impact of LoRa Imperfect Orthogonality: Analysis of
  // Link-Level Performance", IEEE Communications Letters 22(4), 2018: rows
  // the wanted SF7..SF12, columns the interferer's.
  constexpr std::array<std::array<double, 6>, 6> kSir{{
      {1, -8, -9, -9, -9, -9},
      {-11, 1, -11, -12, -13, -13},
      {-15, -13, 1, -13, -14, -15},
      {-19, -18, -17, 1, -17, -18},
      {-22, -22, -21, -20, 1, -20},
      {-25, -25, -25, -24, -23, 1},
  }};
  constexpr double kSf6AgainstSf7 = -8.0;  // SF7's nearest cross-SF figure
  // Must come before the clamping, so that SF6 against SF6 counts as the same SF.
  if (wanted == interferer) return Channel::kSameSfCaptureDb;
  const int w = std::clamp<int>(wanted, 7, 12);
  const int i = std::clamp<int>(interferer, 7, 12);
  // Unequal SFs that clamp to the same value, such as SF6 and SF7, would otherwise read the
  // diagonal, which stands for equal SFs.
  if (w == i) return kSf6AgainstSf7;
  // A negative figure means the wanted signal may be the weaker one: SF12 against SF7 gives -25,
  // so it survives up to 25 dB below.
  return kSir[static_cast<std::size_t>(w - 7)][static_cast<std::size_t>(i - 7)];
}

FskParams::FskParams() : sync_word{0xC1, 0x94, 0xC1} {}

// Works from the top bit down and returns the complement, so empty input gives 0xE2F0, not 0.
std::uint16_t fsk_crc_ccitt(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0x1D0F;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return static_cast<std::uint16_t>(~crc);
}

std::uint8_t fsk_whitening_byte(std::size_t i) {
  // PN9 (x^9 + x^5 + 1) from the all-ones seed, eight steps a byte.
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(4096);
    std::uint16_t lfsr = 0x1FF;
    for (auto& byte : t) {
      byte = static_cast<std::uint8_t>(lfsr & 0xFF);
      for (int b = 0; b < 8; ++b) {
        const std::uint16_t bit = ((lfsr >> 0) ^ (lfsr >> 5)) & 1;
        lfsr = static_cast<std::uint16_t>((lfsr >> 1) | (bit << 8));
      }
    }
    return t;
  }();
  return table[i % table.size()];
}

// Returns length byte, payload and CRC, without preamble, sync word or whitening. The length is a
// single byte, so a variable-length payload must stay within 255 bytes.
std::vector<std::uint8_t> fsk_frame(const FskParams& p, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  if (p.variable_length) frame.push_back(static_cast<std::uint8_t>(payload.size()));
  for (const auto b : payload) frame.push_back(b);
  if (p.crc_on) {
    // The CRC covers the length byte too, so it is taken after that byte is in and before its own
    // two bytes follow, high byte first.
    const std::uint16_t crc = fsk_crc_ccitt(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  }
  return frame;
}

// Rounds once for the whole count, so errors do not add up per bit: 80 bits at 4800 bit/s give
// 16666667 ns. The bitrate must be above zero.
Time fsk_bits_time(double bitrate, std::uint64_t bits) {
  return static_cast<Time>(std::llround(static_cast<double>(bits) * 1e9 / bitrate));
}

double Transmission::bandwidth_hz() const {
  if (carrier) return 0.0;
  if (modem == Modem::Lora) return lora_bandwidth_hz(lora.bandwidth);
  return 2.0 * fsk.deviation_hz + fsk.bitrate;  // Carson's rule
}

Channel::Channel(Scheduler& scheduler, std::uint64_t seed)
    : scheduler_(scheduler), random_(seed ^ 0xC4A77E1ULL), events_(scheduler) {}

Channel::~Channel() = default;

// Node numbers start at 1, so the outbox has one slot more than there are receivers and is indexed
// by node directly. The pointer is not owned: detach the receiver before it goes away.
int Channel::attach(Receiver* receiver) {
  receivers_.push_back(receiver);
  outbox_.resize(receivers_.size() + 1);
  return static_cast<int>(receivers_.size());
}

// Empties the slot instead of erasing it, so the other nodes keep their numbers.
void Channel::detach(int node) {
  if (node >= 1 && node <= static_cast<int>(receivers_.size())) receivers_[node - 1] = nullptr;
}

void Channel::set_path_loss_db(double db) { default_loss_db_ = db; }

void Channel::set_path_loss_db(int a, int b, double db) {
  for (auto& p : pair_loss_) {
    if ((p.a == a && p.b == b) || (p.a == b && p.b == a)) {
      p.db = db;
      return;
    }
  }
  pair_loss_.push_back({a, b, db});
}

void Channel::place(int node, double x_m) {
  if (node < 0) return;
  if (position_m_.size() <= static_cast<std::size_t>(node)) position_m_.resize(node + 1);
  position_m_[static_cast<std::size_t>(node)] = x_m;
}

// Positions win if both nodes have one; otherwise the loss set for the pair, in either order, and
// then the default.
double Channel::path_loss_db(int a, int b, std::uint32_t frequency_hz) const {
  const auto position = [this](int node) -> std::optional<double> {
    if (node < 0 || static_cast<std::size_t>(node) >= position_m_.size()) return std::nullopt;
    return position_m_[static_cast<std::size_t>(node)];
  };
  const auto xa = position(a);
  const auto xb = position(b);
  if (xa && xb) return distance_path_loss_db(std::fabs(*xa - *xb), frequency_hz);
  for (const auto& p : pair_loss_) {
    if ((p.a == a && p.b == b) || (p.a == b && p.b == a)) return p.db;
  }
  return default_loss_db_;
}

double Channel::distance_path_loss_db(double distance_m, std::uint32_t frequency_hz) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kLight = 299792458.0;
  // Below 1 m the loss stays that of 1 m, which also keeps two nodes at the same spot away from
  // log10(0).
  const double d = std::max(distance_m, 1.0);
  const double at_1m = 20.0 * std::log10(4.0 * kPi * frequency_hz / kLight);
  return at_1m + 30.0 * std::log10(d);
}

double Channel::noise_floor_dbm(double bandwidth_hz) {
  return -174.0 + 10.0 * std::log10(std::max(bandwidth_hz, 1.0)) + kNoiseFigureDb;
}

// The id is given inside the posted change, so while changes are held the returned record does not
// have its number yet.
std::shared_ptr<Transmission> Channel::begin(Transmission t) {
  t.start = std::max(t.start, scheduler_.now());
  auto record = std::make_shared<Transmission>(std::move(t));
  post(record->source, [this, record] {
    record->id = next_id_++;
    add(record);
  });
  return record;
}

void Channel::finish(const std::shared_ptr<Transmission>& t, Time at) {
  // t->id is read when the change runs, not now: a begin() still waiting in the same queue has to
  // number the record first.
  post(t->source, [this, t, at] { finish(t->id, at); });
}

void Channel::amend(const std::shared_ptr<Transmission>& t,
                    std::function<void(Transmission&)> change) {
  post(t->source, [t, change = std::move(change)] { change(*t); });
}

void Channel::post(int node, std::function<void()> change) {
  if (!held_ || node < 0 || static_cast<std::size_t>(node) >= outbox_.size()) {
    change();
    return;
  }
  outbox_[static_cast<std::size_t>(node)].push_back(std::move(change));
}

void Channel::release() {
  // Cleared before the queues run, so a change that posts another runs it at once instead of
  // growing the queue being walked. Changes run by node and then in posting order, which makes the
  // ids independent of the order in which nodes posted.
  held_ = false;
  for (auto& queue : outbox_) {
    for (auto& change : queue) change();
    queue.clear();
  }
}

void Channel::finish(std::uint64_t id, Time at) {
  if (id == 0) return;
  const auto it = std::find_if(live_.begin(), live_.end(),
                               [id](const std::shared_ptr<Transmission>& t) { return t->id == id; });
  if (it == live_.end()) return;  // long over
  const std::shared_ptr<Transmission> record = *it;
  at = std::max(at, scheduler_.now());
  if (record->end != kNever && record->end <= at) return;  // already over
  // An end that was already set and now moves earlier means the transmission is cut short; an
  // open-ended one merely gets its end.
  if (record->end != kNever) record->truncated = true;
  record->end = std::max(at, record->start);
  // The old end event must go, or receivers would hear of the end twice.
  if (const auto event = end_events_.find(id); event != end_events_.end()) {
    events_.cancel(event->second);
    end_events_.erase(event);
  }
  schedule_end(record);
}

std::uint64_t Channel::inject(Transmission t) {
  t.id = next_id_++;
  t.source = kInjector;
  if (t.start < scheduler_.now()) t.start = scheduler_.now();
  if (!t.carrier) {
    if (t.modem == Modem::Lora) {
      t.end = t.start + lora_time_on_air(t.lora, t.payload.size());
    } else {
      t.air = fsk_frame(t.fsk, t.payload);
      // Flips one bit of the last byte: with the CRC on this hits the CRC itself, so the
      // receiver's check fails.
      if (t.corrupted && !t.air.empty()) t.air.back() ^= 0x01;
      const std::uint64_t bytes = t.fsk.preamble + t.fsk.sync_word.size() + t.air.size();
      t.end = t.start + fsk_bits_time(t.fsk.bitrate, 8 * bytes);
    }
  }
  auto record = std::make_shared<Transmission>(std::move(t));
  add(record);
  return record->id;
}

void Channel::inject_at_start(Transmission t) {
  // Copied first because the capture moves `t`, and the order in which arguments are evaluated is
  // not fixed.
  const Time at = t.start;
  events_.at(at, [this, t = std::move(t)] { inject(t); });
}

void Channel::add(const std::shared_ptr<Transmission>& record) {
  prune();
  live_.push_back(record);
  events_.at(record->start, [this, record] { notify_start(record); });
  schedule_end(record);
}

// A receiver asks about a transmission it heard (the wanted one of
// interfered(), from its start on) or about the instant its clock shows, which
// is never before the air's now. A transmission that ended more than
// kRetention before now is no longer wanted by anyone, and an ended one
// overlaps no check if it ended before every transmission that may still be
// wanted began (carriers are never wanted: no receiver locks onto one). Such
// a transmission is dropped: a check costs what is on the air, however long
// the run.
void Channel::prune() {
  const Time now = scheduler_.now();
  // Nothing can be old enough yet, and the subtraction below would go past time zero.
  if (now < kRetention) return;
  const Time recent = now - kRetention;
  Time cutoff = recent;
  // The cutoff falls back to the earliest start among records still wanted. With `recent` at 100
  // and a frame from 60 to 110, the cutoff is 60: one that ended at 70 stays, one that ended at 55
  // goes.
  for (const auto& t : live_) {
    if (!t->carrier && (t->end == kNever || t->end > recent)) cutoff = std::min(cutoff, t->start);
  }
  std::erase_if(live_, [cutoff](const std::shared_ptr<Transmission>& t) {
    return t->end != kNever && t->end <= cutoff;
  });
}

void Channel::schedule_end(const std::shared_ptr<Transmission>& t) {
  if (t->end == kNever) return;
  end_events_[t->id] = events_.at(t->end, [this, t] { notify_end(t); });
}

void Channel::notify_start(const std::shared_ptr<Transmission>& t) {
  // Walks by index, so a receiver attached from within a callback does not invalidate the loop.
  for (std::size_t i = 0; i < receivers_.size(); ++i) {
    if (receivers_[i] != nullptr) receivers_[i]->on_air_start(*t);
  }
  listeners_.notify(*t, false);
}

void Channel::notify_end(const std::shared_ptr<Transmission>& t) {
  end_events_.erase(t->id);
  for (std::size_t i = 0; i < receivers_.size(); ++i) {
    if (receivers_[i] != nullptr) receivers_[i]->on_air_end(*t);
  }
  listeners_.notify(*t, true);
}

// A level fixed on the transmission overrides all path loss and is the same at each node; its own
// distance counts only for injected ones.
double Channel::received_power_dbm(const Transmission& t, int node) const {
  if (t.rssi_dbm) return *t.rssi_dbm;
  const double loss = (t.source == kInjector && t.distance_m)
                          ? distance_path_loss_db(*t.distance_m, t.frequency_hz)
                          : path_loss_db(t.source, node, t.frequency_hz);
  return t.power_dbm - loss;
}

double Channel::snr_db(const Transmission& t, int node, double bandwidth_hz) const {
  if (t.snr_db) return *t.snr_db;
  return received_power_dbm(t, node) - noise_floor_dbm(bandwidth_hz);
}

double Channel::band_power_dbm(int node, double frequency_hz, double bandwidth_hz, Time at) const {
  // Starting from the noise floor keeps the sum above zero, so the logarithm is defined on a
  // silent band. The node's own signal is left out.
  double mw = db_to_mw(noise_floor_dbm(bandwidth_hz));
  for (const auto& t : live_) {
    if (t->source == node || !t->on_air(at)) continue;
    if (!bands_overlap(frequency_hz, bandwidth_hz, t->frequency_hz, t->bandwidth_hz())) continue;
    mw += db_to_mw(received_power_dbm(*t, node));
  }
  return mw_to_db(mw);
}

// Sensitivity is tested before SNR, so a signal failing both is reported as too weak. In the SNR
// case level_dbm and limit_dbm carry SNR figures in dB.
Verdict Channel::lora_reach(const Transmission& t, int node, std::uint8_t sf,
                            std::uint8_t bandwidth) const {
  Verdict v;
  const double level = received_power_dbm(t, node);
  const double sensitivity = lora_sensitivity_dbm(sf, bandwidth);
  const double snr = snr_db(t, node, lora_bandwidth_hz(bandwidth));
  if (level < sensitivity) {
    v.outcome = Verdict::Outcome::BelowSensitivity;
    v.level_dbm = level;
    v.limit_dbm = sensitivity;
  } else if (snr < lora_snr_limit_db(sf)) {
    v.outcome = Verdict::Outcome::BelowSnrLimit;
    v.level_dbm = snr;
    v.limit_dbm = lora_snr_limit_db(sf);
  }
  return v;
}

Verdict Channel::interference(const Transmission& wanted, int node, Time from, Time to) const {
  struct Interferer {
    const Transmission* t;
    double mw;         // received power
    double weight;     // the threshold as a power ratio
    double threshold;  // dB
    Time from, to;     // overlap with [from, to)
  };
  const bool wanted_lora = wanted.modem == Modem::Lora && !wanted.carrier;
  std::vector<Interferer> others;
  for (const auto& t : live_) {
    if (t->id == wanted.id || t->source == node) continue;
    if (!(t->start < to && t->end > from)) continue;
    if (!bands_overlap(wanted.frequency_hz, wanted.bandwidth_hz(), t->frequency_hz,
                       t->bandwidth_hz())) {
      continue;
    }
    // The margin for anything but LoRa against LoRa, and also for a same-SF frame that was on the
    // air before the wanted one began.
    double threshold = kCaptureMarginDb;
    if (wanted_lora && t->modem == Modem::Lora && !t->carrier) {
      if (t->lora.sf != wanted.lora.sf) {
        threshold = lora_sir_threshold_db(wanted.lora.sf, t->lora.sf);
      } else if (t->start >= wanted.start) {
        threshold = kSameSfCaptureDb;
      }
    }
    others.push_back({t.get(), db_to_mw(received_power_dbm(*t, node)), db_to_mw(threshold),
                      threshold, std::max(t->start, from), std::min(t->end, to)});
  }
  Verdict v;
  if (others.empty()) return v;
  // The set of interferers on the air only grows at an interferer's start:
  // the worst instant is one of those.
  const double wanted_mw = db_to_mw(received_power_dbm(wanted, node));
  double worst_margin = 0.0;  // wanted over the weighted sum, as a ratio; < 1 loses
  // Interferers are summed, each weighted by its threshold. Wanted at -100 dBm against two at -103
  // dBm with 1 dB thresholds: each alone leaves a ratio of 1.58, together 0.79, so the frame is
  // lost.
  for (const Interferer& at : others) {
    double weighted = 0.0;
    const Interferer* dominant = nullptr;
    for (const Interferer& o : others) {
      if (o.from > at.from || o.to <= at.from) continue;
      weighted += o.mw * o.weight;
      if (dominant == nullptr || o.mw * o.weight > dominant->mw * dominant->weight) dominant = &o;
    }
    if (dominant == nullptr) continue;  // an overlap of no length
    const double margin = wanted_mw / weighted;
    // Only losing instants count, and of those the one with the smallest ratio is kept.
    if (margin >= 1.0 || (v.outcome == Verdict::Outcome::Interference && margin >= worst_margin)) {
      continue;
    }
    worst_margin = margin;
    // The dominant interferer's kind: its SF for LoRa, its modem otherwise.
    const auto same_kind = [&](const Transmission& o) {
      const Transmission& d = *dominant->t;
      if (o.modem != d.modem || o.carrier != d.carrier) return false;
      return d.modem != Modem::Lora || d.carrier || o.lora.sf == d.lora.sf;
    };
    // Unweighted, and only of the dominant kind, so sir_db can lie above threshold_db when other
    // kinds add to the loss.
    double kind_mw = 0.0;
    for (const Interferer& o : others) {
      if (o.from <= at.from && o.to > at.from && same_kind(*o.t)) kind_mw += o.mw;
    }
    const Transmission& d = *dominant->t;
    v.outcome = Verdict::Outcome::Interference;
    v.interferer = d.id;
    v.interferer_modem = d.modem;
    v.interferer_sf = d.modem == Modem::Lora && !d.carrier ? d.lora.sf : 0;
    v.sir_db = mw_to_db(wanted_mw) - mw_to_db(kind_mw);
    v.threshold_db = dominant->threshold;
  }
  return v;
}

std::vector<std::shared_ptr<const Transmission>> Channel::on_air(Time at) const {
  std::vector<std::shared_ptr<const Transmission>> result;
  for (const auto& t : live_) {
    if (t->on_air(at)) result.push_back(t);
  }
  return result;
}

// Both spans are half-open: a transmission that ends exactly at `from` or starts at `to` is not
// included.
std::vector<std::shared_ptr<const Transmission>> Channel::during(Time from, Time to) const {
  std::vector<std::shared_ptr<const Transmission>> result;
  for (const auto& t : live_) {
    if (t->start < to && t->end > from) result.push_back(t);
  }
  return result;
}

// Also finds a transmission that has not started yet; null means an unknown id or a record already
// pruned.
std::shared_ptr<const Transmission> Channel::find(std::uint64_t id) const {
  for (const auto& t : live_) {
    if (t->id == id) return t;
  }
  return nullptr;
}

}  // namespace sim
