// The soak's checks of one run (see checker.h).
#include "checker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <regex>

#include "channel.h"
#include "json_value.h"
#include "peer.h"
#include "sx1276_model.h"

namespace soak {

namespace {

// ---------------------------------------------------------------- the board

// The board's radio settings, as the test application configures them
// (Test/test.cpp): 470 MHz, SF9, 125 kHz, explicit header, normal IQ, the
// private sync word; every coding rate and either CRC setting is received in
// explicit-header mode, and payloads up to 255 bytes (its maximum length).
constexpr std::uint32_t kBoardFrequencyHz = 470000000;
constexpr std::uint8_t kBoardSf = 9;
constexpr std::uint32_t kBoardBandwidthHz = 125000;
constexpr std::uint8_t kBoardSyncWord = 0x12;
// What the board sends at each "lora send" step: five bytes, preamble 8.
constexpr std::size_t kSentWordBytes = 5;
constexpr std::uint16_t kBoardPreamble = 8;

// ---------------------------------------------------------------- margins

// Reception begins with a step's Radio.Rx, whose RegOpMode write comes before
// the first character of the line the step prints; the chip then listens
// after at most its oscillator start (from sleep) and its synthesiser lock:
// 250 + 60 us. So the board surely listens from the line's time plus that.
constexpr std::uint64_t kRxReadyNs =
    sim::Sx1276::kOscillatorStartTime + sim::Sx1276::kSynthesizerTime;

// Reception ends with a step's RegOpMode write (send, sleep, carrier), which
// comes before the step's line by the register accesses between the two:
// measured on a run without a peer (the SPI trace against the console), 40 us
// natively and 117 us on the emulated core for the sends, 3 us and 8 us for
// the sleep, 97 us and 302 us for the carrier, whose set-up writes the FSK
// configuration first. The line's first character can also wait for one
// still leaving USART1: 86.8 us at 115200 baud, 8N1. 1 ms covers the sum
// (389 us) with room; a packet that ends closer to a step than that may go
// either way and is not counted.
constexpr std::uint64_t kLeaveMarginNs = 1'000'000;

// The receiver locks on a packet while at least the last four symbols of its
// preamble are still to come (the chip model, Sim/sx1276/sx1276_lora.cpp).
constexpr int kLockSymbolsLeft = 4;

// The chip locks on packets within a quarter of its bandwidth of its
// frequency, down to the SNR floor and the sensitivity of its spreading
// factor (the guard applies to both, in dB). A packet
// within these guards of either limit may go either way and is not counted.
constexpr double kFrequencyGuardHz = 100.0;
constexpr double kSnrGuardDb = 0.1;

// At the end of the run a packet is counted only if it ended this long
// before: its report (a few hundred microseconds after its end, or after a
// dump still printing, at most about 115 ms for 255 bytes) must be complete.
constexpr std::uint64_t kRunEndMarginNs = 1'000'000'000;

// ---------------------------------------------------------------- line shapes

// What a line tells of the board's radio from then on.
enum class Effect : std::uint8_t {
  None,
  Listen,   // the step or event puts the chip in reception
  Restart,  // an event re-requests reception (no break if it was receiving)
  Leave,    // a step ends reception: send, sleep, carrier
  Send,     // a send (ends reception too) whose TxDone must follow
  TxDone,
  Step,    // a step that leaves the radio as it is
  Report,  // RxDone header: a dump of the payload follows
  Dump,
  RxError,
};

struct LineShape {
  const char* name;
  const char* pattern;
  Effect effect;
};

// Every line the firmware prints (Src/main.cpp, Test/test.cpp), without its
// "\r\n".
constexpr LineShape kLineShapes[] = {
    {"banner", R"(system start\.)", Effect::None},
    {"chip version", R"(chip version = 0x[0-9A-F]{2})", Effect::None},
    {"test register", R"(test_reg = 0x[0-9A-F]{2})", Effect::None},
    {"link test", R"(spi read/write test (passed|failed))", Effect::None},
    {"link reminder", R"(please check spi connect or your software\.)", Effect::None},
    {"init finish", R"(lora init finish\.)", Effect::Listen},
    {"send", R"(lora send :(hello|world))", Effect::Send},
    {"wait", R"(lora waiting to receive)", Effect::Step},
    {"sleep", R"(lora sleep)", Effect::Leave},
    {"wake up", R"(lora wake up)", Effect::Listen},
    {"carrier", R"(lora tx continuous wave)", Effect::Leave},
    {"TxDone", R"(TxDone)", Effect::TxDone},
    {"TxTimeout", R"(TxTimeout)", Effect::Listen},
    {"RxTimeout", R"(RxTimeout)", Effect::Restart},
    {"RxError", R"(RxError)", Effect::RxError},
    {"RxDone", R"(RxDone,size=(0|[1-9][0-9]*),rssi=-?[0-9]+,snr=-?[0-9]+,data=)", Effect::Report},
    {"dump", R"((\[[0-9A-F]{2}\] )*)", Effect::Dump},
};

struct CompiledShape {
  const LineShape* shape;
  std::regex regex;
};

const std::vector<CompiledShape>& compiled_shapes() {
  static const std::vector<CompiledShape> shapes = [] {
    std::vector<CompiledShape> v;
    for (const LineShape& s : kLineShapes) v.push_back({&s, std::regex(s.pattern)});
    return v;
  }();
  return shapes;
}

const LineShape* find_shape(const std::string& text) {
  for (const CompiledShape& c : compiled_shapes()) {
    if (std::regex_match(text, c.regex)) return c.shape;
  }
  return nullptr;
}

// ---------------------------------------------------------------- packets

std::string seconds(std::uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(ns) / 1e9);
  return buf;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", bytes[i]);
    s += buf;
  }
  if (bytes.size() > 16) s += " ...";
  return s;
}

// One transmission of the scenario, with what the checks need of it.
struct Packet {
  const runner::PeerPacket* line;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t lock_deadline = 0;  // the receiver can still lock until then
  bool on_settings = false;         // the board receives it, with the guards
  bool possible = false;            // the board might receive it, guards aside
  bool overlapped = false;          // another transmission overlaps it in time
  bool used = false;                // a report was matched to it
};

double packet_level_dbm(const runner::PeerPacket& p) {
  if (p.explicit_level) return p.rssi_dbm;
  return p.power_dbm - sim::Channel::distance_path_loss_db(p.distance_m, p.frequency_hz);
}

double packet_snr_db(const runner::PeerPacket& p) {
  if (p.explicit_level) return p.snr_db;
  return packet_level_dbm(p) -
         sim::Channel::noise_floor_dbm(static_cast<double>(kBoardBandwidthHz));
}

// Whether the board's receiver can lock on `p`, with `guard_scale` times the
// guards of room on the frequency and SNR limits (1: surely; -1: possibly).
bool receivable(const runner::PeerPacket& p, double guard_scale) {
  if (p.spreading_factor != kBoardSf || p.bandwidth_hz != kBoardBandwidthHz) return false;
  if (p.sync_word != kBoardSyncWord || p.iq_inverted || p.implicit_header) return false;
  const double offset = std::fabs(static_cast<double>(p.frequency_hz) - kBoardFrequencyHz);
  if (offset > kBoardBandwidthHz / 4.0 - guard_scale * kFrequencyGuardHz) return false;
  const double sensitivity = sim::lora_sensitivity_dbm(
      kBoardSf, sim::lora_bandwidth_code(static_cast<double>(kBoardBandwidthHz)));
  return packet_snr_db(p) >= sim::lora_snr_limit_db(kBoardSf) + guard_scale * kSnrGuardDb &&
         packet_level_dbm(p) >= sensitivity + guard_scale * kSnrGuardDb;
}

std::vector<Packet> packets_of(const runner::Scenario& scenario) {
  std::vector<Packet> packets;
  for (const runner::PeerPacket& p : scenario.packets) {
    const sim::Transmission t = runner::to_transmission(p);
    Packet k;
    k.line = &p;
    k.start = p.at_ns;
    k.end = k.start + sim::lora_time_on_air(t.lora, p.payload.size());
    const sim::Time symbol = sim::lora_symbol_time(t.lora.sf, t.lora.bandwidth);
    k.lock_deadline =
        k.start +
        static_cast<std::uint64_t>(std::max(0, p.preamble_symbols - kLockSymbolsLeft)) * symbol;
    k.on_settings = receivable(p, 1.0);
    k.possible = receivable(p, -1.0);
    packets.push_back(k);
  }
  for (Packet& a : packets) {
    for (const Packet& b : packets) {
      if (&a != &b && b.start < a.end && b.end > a.start) a.overlapped = true;
    }
  }
  return packets;
}

std::string describe(const Packet& p) {
  return "the packet of line " + std::to_string(p.line->line) + " (" + seconds(p.start) + " to " +
         seconds(p.end) + ", " + std::to_string(p.line->payload.size()) + " bytes " +
         hex(p.line->payload) + ")";
}

// ---------------------------------------------------------------- the console

// A stretch in which the board surely listens: from `from` on, and still
// before `until`.
struct Window {
  std::uint64_t from;
  std::uint64_t until;
};

struct Report {
  std::uint64_t time;
  std::vector<std::uint8_t> bytes;
};

struct Console {
  std::vector<Window> windows;
  std::vector<Report> reports;
  std::vector<std::uint64_t> errors;  // RxError times
};

// The bytes of a dump line: "[XX] " each.
std::vector<std::uint8_t> dump_bytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 5 <= text.size(); i += 5) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i + 1, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads the console: its shapes, the stretches of listening, the reports;
// and the sends and their TxDone.
Console read_console(const RunOutput& run, std::uint64_t end_ns,
                     std::vector<std::string>& failures) {
  Console c;
  bool listening = false;
  std::uint64_t listening_from = 0;
  std::optional<std::uint64_t> send_at;  // a send still waiting for its TxDone
  bool send_done = false;
  // The size of the report whose dump comes next (none: kNoReport). A plain
  // number rather than an optional, which GCC's flow analysis misreads.
  constexpr std::size_t kNoReport = std::numeric_limits<std::size_t>::max();
  std::size_t announced = kNoReport;
  std::uint64_t announced_at = 0;
  const sim::Time word_air = [] {
    sim::LoraParams p;
    p.sf = kBoardSf;
    p.bandwidth = sim::lora_bandwidth_code(kBoardBandwidthHz);
    p.preamble = kBoardPreamble;
    return sim::lora_time_on_air(p, kSentWordBytes);
  }();

  auto listen = [&](std::uint64_t at) {
    if (listening) return;
    listening = true;
    listening_from = at + kRxReadyNs;
  };
  auto leave = [&](std::uint64_t at) {
    if (listening && at > kLeaveMarginNs)
      c.windows.push_back({listening_from, at - kLeaveMarginNs});
    listening = false;
  };
  auto step_boundary = [&](const Line& line) {
    if (send_at && !send_done) {
      failures.push_back("no TxDone between the send at " + seconds(*send_at) +
                         " and the next step at " + seconds(line.time_ns));
    }
    send_at.reset();
  };

  for (std::size_t i = 0; i < run.console.size(); ++i) {
    const Line& line = run.console[i];
    const bool complete = line.text.size() >= 2 && line.text.ends_with("\r\n");
    if (!complete) {
      // Only the last line may be cut, by the end of the run.
      if (i + 1 != run.console.size()) {
        failures.push_back("console line at " + seconds(line.time_ns) + " does not end in \\r\\n");
      }
      continue;
    }
    const std::string text = line.text.substr(0, line.text.size() - 2);
    const LineShape* shape = find_shape(text);
    if (shape == nullptr) {
      failures.push_back("console line at " + seconds(line.time_ns) + " has no known shape: \"" +
                         text + "\"");
      continue;
    }
    if (announced != kNoReport && shape->effect != Effect::Dump) {
      failures.push_back("the report at " + seconds(announced_at) + " has no dump line");
      announced = kNoReport;
    }
    switch (shape->effect) {
      case Effect::None:
        break;
      case Effect::Listen:
        leave(line.time_ns);  // an interrupted reception counts as ended
        listen(line.time_ns);
        break;
      case Effect::Restart:
        listen(line.time_ns);
        break;
      case Effect::Leave:
        step_boundary(line);
        leave(line.time_ns);
        break;
      case Effect::Send:
        step_boundary(line);
        leave(line.time_ns);
        send_at = line.time_ns;
        send_done = false;
        break;
      case Effect::Step:
        step_boundary(line);
        break;
      case Effect::TxDone:
        if (!send_at || send_done) {
          failures.push_back("TxDone at " + seconds(line.time_ns) + " without a send before it");
        } else if (line.time_ns + kLeaveMarginNs < *send_at + word_air) {
          failures.push_back("TxDone at " + seconds(line.time_ns) + " only " +
                             seconds(line.time_ns - *send_at) + " after the send, whose packet " +
                             "lasts " + seconds(word_air));
        }
        send_done = true;
        listen(line.time_ns);
        break;
      case Effect::RxError:
        c.errors.push_back(line.time_ns);
        listen(line.time_ns);
        break;
      case Effect::Report: {
        const std::size_t comma = text.find(',');
        announced = std::stoul(text.substr(12, comma - 12));
        announced_at = line.time_ns;
        break;
      }
      case Effect::Dump: {
        if (announced == kNoReport) {
          failures.push_back("dump line at " + seconds(line.time_ns) + " without a report");
          break;
        }
        std::vector<std::uint8_t> bytes = dump_bytes(text);
        if (bytes.size() != announced) {
          failures.push_back("the report at " + seconds(announced_at) + " announces " +
                             std::to_string(announced) + " bytes and dumps " +
                             std::to_string(bytes.size()));
        }
        c.reports.push_back({announced_at, std::move(bytes)});
        announced = kNoReport;
        break;
      }
    }
  }
  if (end_ns > kRunEndMarginNs) leave(end_ns - kRunEndMarginNs + kLeaveMarginNs);
  return c;
}

bool heard(const Packet& p, const std::vector<Window>& windows) {
  return std::any_of(windows.begin(), windows.end(), [&p](const Window& w) {
    return w.from <= p.lock_deadline && p.end < w.until;
  });
}

// The packet a report stands for: of those that ended before it and could
// give it, not yet taken, the one that ended last.
Packet* match(std::vector<Packet>& packets, std::uint64_t time,
              const std::function<bool(const Packet&)>& gives_it) {
  Packet* best = nullptr;
  for (Packet& p : packets) {
    if (p.used || !p.possible || p.end > time || !gives_it(p)) continue;
    if (best == nullptr || p.end >= best->end) best = &p;
  }
  if (best != nullptr) best->used = true;
  return best;
}

// ---------------------------------------------------------------- the air log

// What the board's chip decided for one transmission of the peer.
struct Logged {
  std::uint64_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t decided = 0;  // when the chip decided (its clock)
  std::string reason;
  std::string signalled;  // rx_done, crc_error or none
  bool damaged = false;
  std::vector<std::uint8_t> payload;
  bool used = false;
};

std::vector<std::uint8_t> hex_bytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 2 <= text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads the log: the peer's transmissions with the board's outcome; a log
// that is not whole (a record that does not parse, a transmission without
// one outcome for the board, no end) is a failure.
std::vector<Logged> read_air_log(const RunOutput& run, std::vector<std::string>& failures) {
  std::vector<Logged> logged;
  bool header = false, end = false;
  for (const std::string& text : run.air) {
    const auto record = sim::JsonValue::parse(text);
    if (!record) {
      failures.push_back("air log record is not JSON: " + text);
      continue;
    }
    const std::string type = (*record)["type"].string();
    if (type == "header") header = true;
    if (type == "end") end = true;
    if (type != "transmission") continue;
    const auto& outcomes = (*record)["outcomes"].array();
    if (outcomes.size() != 1 || outcomes[0]["board"].string() != "A") {
      failures.push_back("air log transmission without one outcome for the board: " + text);
      continue;
    }
    const sim::JsonValue& o = outcomes[0];
    if (o["reason"].string() == "undecided") continue;  // cut by the end of the run
    if ((*record)["source"].string() != "peer") continue;
    Logged l;
    l.id = static_cast<std::uint64_t>((*record)["id"].number());
    l.start = static_cast<std::uint64_t>((*record)["start_ns"].number());
    l.decided = static_cast<std::uint64_t>(o["time_ns"].number());
    l.reason = o["reason"].string();
    l.signalled = o["signalled"].string();
    l.damaged = o["damaged"].boolean();
    l.payload = hex_bytes((*record)["payload"].string());
    logged.push_back(std::move(l));
  }
  if (!header || !end) failures.push_back("the air log lacks its header or its end");
  return logged;
}

// The decision a report stands for: not yet taken, decided by the report's
// time and giving it; the earliest such.
Logged* match_logged(std::vector<Logged>& logged, std::uint64_t time,
                     const std::function<bool(const Logged&)>& gives_it) {
  for (Logged& l : logged) {
    if (!l.used && l.decided <= time && gives_it(l)) {
      l.used = true;
      return &l;
    }
  }
  return nullptr;
}

std::string describe(const Logged& l) {
  return "transmission " + std::to_string(l.id) + " of the air log (" + seconds(l.start) + ", " +
         std::to_string(l.payload.size()) + " bytes " + hex(l.payload) + ", " + l.reason + ")";
}

// The console against the log: each report stands for one decision of the
// chip, and each decision made in time is reported.
void check_against_log(const Console& console, std::vector<Logged>& logged, std::uint64_t end_ns,
                       Verdict& v) {
  for (const Report& r : console.reports) {
    const Logged* l = match_logged(logged, r.time, [&r](const Logged& k) {
      return k.signalled == "rx_done" &&
             (k.damaged ? k.payload.size() == r.bytes.size() : k.payload == r.bytes);
    });
    if (l == nullptr) {
      v.failures.push_back("RxDone at " + seconds(r.time) + " with " + hex(r.bytes) +
                           " stands for no packet the air log says was received");
    }
  }
  for (const std::uint64_t at : console.errors) {
    if (match_logged(logged, at, [](const Logged& k) { return k.signalled == "crc_error"; }) ==
        nullptr) {
      v.failures.push_back("RxError at " + seconds(at) + " stands for no CRC error in the air log");
    }
  }
  for (const Logged& l : logged) {
    if (l.signalled == "rx_done") ++v.logged_received;
    if (l.signalled == "crc_error") ++v.logged_errors;
    // The firmware handles what the chip raised while it listens; a decision
    // within a step's margin (the step's radio operation may clear the flags
    // first) or near the end of the run (not printed yet) may go either way.
    const bool listening =
        std::any_of(console.windows.begin(), console.windows.end(),
                    [&l](const Window& w) { return w.from <= l.decided && l.decided < w.until; });
    if (l.used || l.signalled == "none" || !listening || l.decided + kRunEndMarginNs > end_ns) {
      continue;
    }
    v.failures.push_back(describe(l) + (l.signalled == "rx_done" ? " was not reported as RxDone"
                                                                 : " was not reported as RxError"));
  }
}

}  // namespace

std::string line_shape(const std::string& text) {
  const LineShape* shape = find_shape(text);
  return shape == nullptr ? "" : shape->name;
}

RadioMoments radio_moments(const RunOutput& run) {
  RadioMoments m;
  for (const Line& line : run.console) {
    const LineShape* shape = find_shape(line.text.substr(0, line.text.find('\r')));
    if (shape == nullptr) continue;
    if (shape->effect == Effect::Listen || shape->effect == Effect::TxDone) {
      m.begins.push_back(line.time_ns);
    } else if (shape->effect == Effect::Leave || shape->effect == Effect::Send) {
      m.ends.push_back(line.time_ns);
    }
  }
  return m;
}

Verdict check_run(const runner::Scenario& scenario, const RunOutput& run, std::uint64_t end_ns) {
  Verdict v;
  if (!run.stop.empty()) v.failures.push_back("the firmware stopped: " + run.stop);
  const Console console = read_console(run, end_ns, v.failures);
  std::vector<Packet> packets = packets_of(scenario);
  v.packets = static_cast<int>(packets.size());
  v.reports = static_cast<int>(console.reports.size());

  std::vector<const Packet*> expected, expected_errors;
  for (const Packet& p : packets) {
    if (!p.on_settings || p.overlapped || !heard(p, console.windows)) continue;
    (p.line->corrupt_crc ? expected_errors : expected).push_back(&p);
  }
  v.expected = static_cast<int>(expected.size());
  v.expected_errors = static_cast<int>(expected_errors.size());

  for (const Report& r : console.reports) {
    const Packet* p = match(packets, r.time, [&r](const Packet& k) {
      if (k.line->corrupt_crc) return false;
      if (k.line->payload == r.bytes) return true;
      // A collided packet without CRC is delivered with its errors.
      return !k.line->crc_on && k.overlapped && k.line->payload.size() == r.bytes.size();
    });
    if (p == nullptr) {
      v.failures.push_back("RxDone at " + seconds(r.time) + " with " +
                           std::to_string(r.bytes.size()) + " bytes " + hex(r.bytes) +
                           " stands for no packet sent (or repeats one)");
    }
  }
  for (const Packet* p : expected) {
    if (p->used) {
      ++v.received;
    } else {
      v.failures.push_back(describe(*p) + ", sent while the board listened, was not reported");
    }
  }
  for (Packet& p : packets) p.used = false;
  for (const std::uint64_t at : console.errors) {
    const Packet* p = match(packets, at, [](const Packet& k) {
      return k.line->corrupt_crc || (k.line->crc_on && k.overlapped);
    });
    if (p == nullptr) {
      v.failures.push_back("RxError at " + seconds(at) + " with no corrupted or collided packet");
    }
  }
  for (const Packet* p : expected_errors) {
    if (!p->used) {
      v.failures.push_back(describe(*p) +
                           ", sent corrupted while the board listened, was not reported");
    }
  }

  std::vector<Logged> logged = read_air_log(run, v.failures);
  check_against_log(console, logged, end_ns, v);
  // What the console's timing says must be heard, the log must say the chip
  // received (or refused on its CRC, if sent corrupted): the reason otherwise.
  for (const Packet& p : packets) {
    const std::vector<const Packet*>& list = p.line->corrupt_crc ? expected_errors : expected;
    if (std::find(list.begin(), list.end(), &p) == list.end()) continue;
    const std::string wanted = p.line->corrupt_crc ? "crc_error" : "received";
    const Logged* l = nullptr;
    for (std::size_t i = 0; i < logged.size(); ++i) {
      if (logged[i].start == p.start && logged[i].payload == p.line->payload) l = &logged[i];
    }
    if (l == nullptr) {
      v.failures.push_back(describe(p) + " is not in the air log");
    } else if (l->reason != wanted) {
      v.failures.push_back(describe(p) + ", sent while the board listened, is logged as " +
                           l->reason + " instead of " + wanted);
    }
  }
  return v;
}

}  // namespace soak
