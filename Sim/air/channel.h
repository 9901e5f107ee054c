// The radio channel of the virtual board: a shared medium on which
// transmissions (frequency, modem parameters, power, duration, payload) are
// events in virtual time. Receivers tuned to the same frequency and
// parameters hear them; overlapping transmissions collide. Tests and the
// scripted peer inject packets and see what the board's chip transmitted.
//
// Every emitter and receiver is a node: node 0 is the injector (the scripted
// peer, tests), chips attach and get numbers from 1 on. The received level of
// a transmission at a node is the emitter's power less the path loss between
// the two (a log-distance model for nodes placed on a line and for injected
// packets given a distance, else a fixed figure per pair), unless the
// injector states RSSI and SNR itself.
//
// Time: the channel's events (a transmission's start and end as receivers
// hear them) run on its scheduler. Each chip may keep a clock of its own
// (several boards, each on its own scheduler, advancing in turns): so
// emitters and listeners pass their own time, never the channel's.
//
// Reception limits (LoRa): a packet is demodulated when its level reaches
// the sensitivity of the receiver's spreading factor and bandwidth and its
// SNR the demodulator's limit.
//
// Collisions: a wanted transmission survives what overlaps it on the same
// band while its signal-to-interference ratio stays at or above the
// threshold for each interferer; the powers of simultaneous interferers add
// up, each weighted by its own threshold. LoRa spreading factors are only
// quasi-orthogonal: another SF interferes below the measured thresholds of
// lora_sir_threshold_db. The same SF needs kSameSfCaptureDb when the wanted
// packet began first (the receiver is synchronised to it) and
// kCaptureMarginDb when the interferer was already on the air; a carrier or
// an FSK signal needs kCaptureMarginDb. A decision comes as a Verdict that
// names the cause, so that observers can report it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "observers.h"
#include "scheduler.h"

namespace sim {

enum class Modem : std::uint8_t { Fsk, Lora };

// LoRa bandwidths by the chip's code (RegModemConfig1 bits 7..4):
// 0 = 7.8 kHz, 1 = 10.4, 2 = 15.6, 3 = 20.8, 4 = 31.25, 5 = 41.7, 6 = 62.5,
// 7 = 125, 8 = 250, 9 = 500 kHz.
constexpr std::uint8_t kLoraBw125k = 7;
constexpr std::uint8_t kLoraBw250k = 8;
constexpr std::uint8_t kLoraBw500k = 9;
double lora_bandwidth_hz(std::uint8_t code);
// The code of a bandwidth given in Hz (nearest code), for injectors.
std::uint8_t lora_bandwidth_code(double hz);

struct LoraParams {
  std::uint8_t sf = 7;                   // spreading factor 6..12
  std::uint8_t bandwidth = kLoraBw125k;  // code 0..9
  std::uint8_t coding_rate = 1;          // 1..4 = 4/5..4/8
  bool implicit_header = false;
  bool crc_on = true;
  bool low_data_rate_optimize = false;
  std::uint16_t preamble = 8;  // programmed symbols; the air adds 4.25
  std::uint8_t sync_word = 0x12;
  bool iq_inverted = false;
};

// One LoRa symbol, exactly: 2^SF / bandwidth.
Time lora_symbol_time(std::uint8_t sf, std::uint8_t bandwidth_code);
// Air time of a LoRa packet, exactly (ns):
//   (preamble + 4.25) Tsym + (8 + max(ceil((8 PL - 4 SF + 28 + 16 CRC - 20 IH)
//   / (4 (SF - 2 DE))) (CR + 4), 0)) Tsym.
Time lora_time_on_air(const LoraParams& p, std::size_t payload_length);
// Demodulation floor of a spreading factor: the lowest SNR (dB) at which a
// packet is still received (-5 dB at SF6 down to -20 dB at SF12).
double lora_snr_limit_db(std::uint8_t sf);
// Sensitivity (dBm) of the LoRa receiver, LNA boost on: the chip's figures at
// 125 kHz (-118 dBm at SF6 ... -137 dBm at SF12), raised by
// 10 log10(bandwidth / 125 kHz) at other bandwidths (about 3 dB at 250 kHz,
// 6 dB at 500 kHz).
double lora_sensitivity_dbm(std::uint8_t sf, std::uint8_t bandwidth_code);
// Signal-to-interference ratio (dB) a wanted LoRa packet of SF `wanted`
// needs to survive an interferer of another SF (SF7..SF12 as measured on
// commercial chips; SF6, outside the measurements, counts as SF7, and
// against SF7 takes SF7's nearest cross-SF figure, -8 dB). For equal SFs
// it returns Channel::kSameSfCaptureDb.
double lora_sir_threshold_db(std::uint8_t wanted, std::uint8_t interferer);

struct FskParams {
  FskParams();              // defaults below; the sync word is C1 94 C1
  double bitrate = 4800.0;  // bit/s
  std::uint32_t deviation_hz = 5000;
  std::uint16_t preamble = 5;           // bytes
  std::vector<std::uint8_t> sync_word;  // empty: no sync word
  bool variable_length = true;          // a length byte leads the payload
  bool crc_on = true;                   // CCITT CRC over length byte and payload
  bool whitening = false;               // PN9 whitening of the bytes after the sync word
};

// CRC of the FSK packet engine: CCITT polynomial 0x1021, initial value
// 0x1D0F, result complemented.
std::uint16_t fsk_crc_ccitt(const std::uint8_t* data, std::size_t n);
// The PN9 whitening sequence byte for position `i` after the sync word.
std::uint8_t fsk_whitening_byte(std::size_t i);
// The bytes that follow the sync word (without whitening): [length] payload [CRC MSB, LSB].
std::vector<std::uint8_t> fsk_frame(const FskParams& p, const std::vector<std::uint8_t>& payload);
// Time of `bits` bits at `bitrate`.
Time fsk_bits_time(double bitrate, std::uint64_t bits);

struct Transmission {
  std::uint64_t id = 0;
  int source = 0;  // emitting node; 0 = the injector
  Time start = 0;
  Time end = kNever;  // kNever while an open carrier is still on
  std::uint32_t frequency_hz = 0;
  Modem modem = Modem::Lora;
  bool carrier = false;  // unmodulated continuous wave
  LoraParams lora;
  FskParams fsk;
  double power_dbm = 14.0;            // at the emitter
  std::optional<double> distance_m;   // injected: the path loss follows this distance
  std::optional<double> rssi_dbm;     // injected: level stated for every receiver
  std::optional<double> snr_db;       // injected: SNR stated for every receiver
  bool corrupted = false;             // receivers see a CRC error
  bool truncated = false;             // the emitter left transmit mode before the planned end
  std::vector<std::uint8_t> payload;  // LoRa payload; FSK payload without length byte and CRC
  // FSK: the bytes after the sync word, unwhitened, as they went out (filled
  // progressively while a chip transmits).
  std::vector<std::uint8_t> air;

  bool on_air(Time t) const { return t >= start && t < end; }
  Time duration() const { return end == kNever ? kNever : end - start; }
  // Occupied bandwidth in Hz (0 for a carrier).
  double bandwidth_hz() const;
};

// The channel's decision on one transmission at one receiver, with the
// figures behind it.
struct Verdict {
  enum class Outcome : std::uint8_t {
    Received,          // nothing keeps it from the receiver
    BelowSensitivity,  // level_dbm < limit_dbm (the receiver's sensitivity)
    BelowSnrLimit,     // level_dbm (the SNR, dB) < limit_dbm (the demodulator's limit)
    Interference,      // sir_db < threshold_db against `interferer`
  };
  Outcome outcome = Outcome::Received;
  double level_dbm = 0.0;
  double limit_dbm = 0.0;
  // Interference: the interferer that weighs most in the worst instant, its
  // modulation, the wanted level over the summed power of the interferers of
  // its kind (same SF or same modem) then, and that kind's threshold.
  std::uint64_t interferer = 0;
  Modem interferer_modem = Modem::Lora;
  std::uint8_t interferer_sf = 0;  // 0 unless a LoRa packet
  double sir_db = 0.0;
  double threshold_db = 0.0;

  bool received() const { return outcome == Outcome::Received; }
};

class Channel {
 public:
  static constexpr int kInjector = 0;
  // Co-channel capture: a carrier or FSK interferer, or a LoRa packet of
  // the same SF that was on the air before the wanted one.
  static constexpr double kCaptureMarginDb = 6.0;
  // Same SF, the wanted packet first: the receiver is synchronised to it.
  static constexpr double kSameSfCaptureDb = 1.0;
  static constexpr double kDefaultPathLossDb = 80.0;
  static constexpr double kNoiseFigureDb = 6.0;
  // A transmission that ended this long before the air's now is heard by no
  // receiver any more: the longest look back is a CAD's two symbols at SF12
  // on 7.8 kHz (about 1.05 s), and a board's clock never trails the air's by
  // more than a turn; see prune().
  static constexpr Time kRetention = 2 * kSec;

  class Receiver {
   public:
    virtual ~Receiver() = default;
    // A transmission begins / ends (the end also when it was cut short).
    // Called from scheduler events at the instant concerned; a receiver
    // hears its own transmissions too and ignores them.
    virtual void on_air_start(const Transmission& t) = 0;
    virtual void on_air_end(const Transmission& t) = 0;
  };

  Channel(Scheduler& scheduler, std::uint64_t seed);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Scheduler& scheduler() { return scheduler_; }

  // Nodes.
  int attach(Receiver* receiver);
  void detach(int node);

  // Path loss between two nodes (symmetric): from their distance when both
  // are placed on the line, else the pair's figure, else the default.
  void set_path_loss_db(double db);
  void set_path_loss_db(int a, int b, double db);
  double path_loss_db(int a, int b, std::uint32_t frequency_hz) const;
  // Puts a node at `x_m` metres on a line.
  void place(int node, double x_m);
  // Log-distance model used for injected packets given a distance:
  // free-space loss at 1 m for the frequency, then exponent 3.
  static double distance_path_loss_db(double distance_m, std::uint32_t frequency_hz);
  // Thermal noise plus the receiver's noise figure in a bandwidth.
  static double noise_floor_dbm(double bandwidth_hz);

  // Emitters. begin() starts a transmission at `t.start` (the emitter's
  // time; not before the channel's now) until `end` (the planned end or
  // kNever); finish() ends it at `at` (a carrier, or a packet cut short).
  // The returned record is the emitter's to keep; while the air is held its
  // id is 0 until release() puts it on the air.
  std::shared_ptr<Transmission> begin(Transmission t);
  void finish(std::uint64_t id, Time at);
  void finish(const std::shared_ptr<Transmission>& t, Time at);
  // An emitter's change to its own transmission while that is on the air
  // (the FSK bytes as they go out, the payload known at the end).
  void amend(const std::shared_ptr<Transmission>& t, std::function<void(Transmission&)> change);

  // Boards that run side by side between two synchronisation points must not
  // change the air under one another. While the air is held, what an emitter
  // does to it (begin, finish, amend) and what a chip reports to the air's
  // observers (post) waits in the queue of the emitter's node; release()
  // applies the queues node by node, each in the order it was filled, as if
  // the boards had run one after the other. Each node's queue is touched by
  // that node's board alone, so boards may fill theirs from several threads;
  // hold() and release() belong to the synchronisation point. Not held, a
  // change is made at once.
  void hold() { held_ = true; }
  void release();
  bool held() const { return held_; }
  void post(int node, std::function<void()> change);

  // Injection (tests, the scripted peer). LoRa and FSK packets: the duration
  // follows from the parameters and the payload (FSK: `air` is built here).
  // A carrier needs `end` (or kNever for an open one; see finish()).
  std::uint64_t inject(Transmission t);
  // The same at the transmission's start: injected then, as a sender would.
  void inject_at_start(Transmission t);

  // Queries.
  double received_power_dbm(const Transmission& t, int node) const;
  // SNR of `t` at `node` in a receiver of `bandwidth_hz`.
  double snr_db(const Transmission& t, int node, double bandwidth_hz) const;
  // Total power (noise included) at `node` in a band around `frequency_hz`, at `at`.
  double band_power_dbm(int node, double frequency_hz, double bandwidth_hz, Time at) const;
  // Whether a LoRa receiver of spreading factor `sf` and bandwidth code
  // `bandwidth` at `node` can demodulate `t` at all: its level against the
  // sensitivity, its SNR against the demodulator's limit.
  Verdict lora_reach(const Transmission& t, int node, std::uint8_t sf,
                     std::uint8_t bandwidth) const;
  // Whether the transmissions overlapping [from, to) on the band of `wanted`
  // let it through at `node` (the collision rules above).
  Verdict interference(const Transmission& wanted, int node, Time from, Time to) const;
  bool interfered(const Transmission& wanted, int node, Time from, Time to) const {
    return !interference(wanted, node, from, to).received();
  }
  // Transmissions on the air at `at`.
  std::vector<std::shared_ptr<const Transmission>> on_air(Time at) const;
  // Transmissions on the air at some instant of [from, to), in start order.
  std::vector<std::shared_ptr<const Transmission>> during(Time from, Time to) const;
  // A transmission that may still affect a receiver, by id (null once it
  // no longer can).
  std::shared_ptr<const Transmission> find(std::uint64_t id) const;

  // Transmissions that may still affect a receiver, in start order: the
  // queries above scan these. The channel keeps no other history: whoever
  // wants one (the air log, tests) listens (on_transmission).
  std::size_t live_count() const { return live_.size(); }

  std::mt19937_64& random() { return random_; }

  // Called when a transmission begins and when it ends (`ended`), after the
  // receivers heard it: what an air log records.
  // For the channel's life, or until the returned Subscription goes.
  using TransmissionListener = std::function<void(const Transmission&, bool ended)>;
  void on_transmission(TransmissionListener listener) { listeners_.add(std::move(listener)); }
  Subscription watch_transmissions(TransmissionListener listener) {
    return listeners_.attach(std::move(listener));
  }

 private:
  void add(const std::shared_ptr<Transmission>& record);
  void prune();
  void schedule_end(const std::shared_ptr<Transmission>& t);
  void notify_start(const std::shared_ptr<Transmission>& t);
  void notify_end(const std::shared_ptr<Transmission>& t);

  Scheduler& scheduler_;
  std::mt19937_64 random_;
  std::vector<Receiver*> receivers_;  // index = node - 1; null once detached
  std::vector<std::shared_ptr<Transmission>> live_;  // see live_count()
  EventSet events_;  // the starts and ends of transmissions
  // The end events of the transmissions whose end has not come yet, by id.
  std::unordered_map<std::uint64_t, EventSet::Ticket> end_events_;
  double default_loss_db_ = kDefaultPathLossDb;
  struct PairLoss {
    int a, b;
    double db;
  };
  std::vector<PairLoss> pair_loss_;
  std::vector<std::optional<double>> position_m_;  // by node
  std::uint64_t next_id_ = 1;
  Observers<const Transmission&, bool> listeners_;
  bool held_ = false;
  std::vector<std::vector<std::function<void()>>> outbox_;  // by node
};

}  // namespace sim
