/*
 * Collects what the channel and the chips report about each transmission and turns it into lines
 * of JSON for the sinks. Reports meet in a map keyed by transmission id, since a chip may decide
 * before the channel announces the transmission or after it ends. A record goes out once the
 * transmission has ended and each board has an outcome, so records follow completion, not start
 * time. Sinks have to be added before attach(), which sends the header at once, and finish()
 * writes what is still waiting and silences later reports. LineFile is a separate buffered line
 * writer that remembers a failed write until the next open().
 */
#include "air_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "sx1276_model.h"

namespace sim {

namespace {

// A number as JSON: integers as they are, others to 0.01 (levels in dB and
// dBm); never NaN or infinity, which JSON cannot carry.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[48];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // 125000.0 becomes 125000, while -97.256 takes the other branch and becomes -97.26.
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    // High nibble first, so 0x3F gives "3f"; an empty vector gives an empty string.
    s += kDigits[b >> 4];
    s += kDigits[b & 0x0F];
  }
  return s;
}

std::string time_field(Time t) { return t == kNever ? "null" : std::to_string(t); }

// Indexed by a bool, so "false" has to come first.
const char* kBool[] = {"false", "true"};

}  // namespace

std::string json_string(const std::string& text) {
  std::string s = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          // Control characters, and bytes outside ASCII that the console may
          // carry (not necessarily UTF-8), as \u00XX: the line stays valid JSON.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          s += buf;
        } else {
          s += c;
        }
    }
  }
  return s + "\"";
}

std::string reception_json(const Reception& r, const std::string& board) {
  std::string s = "{\"board\":" + json_string(board);
  s += ",\"received\":";
  // The comparison yields 0 or 1 and picks the word from kBool.
  s += kBool[r.reason == Reason::Received];
  s += ",\"reason\":" + json_string(std::string(reason_name(r.reason)));
  s += ",\"time_ns\":" + std::to_string(r.time);
  s += ",\"signalled\":" + json_string(std::string(signalled_name(r.signalled)));
  // Without any signal from the chip there are no readings to report, so the two fields are left
  // out rather than written as null.
  if (r.signalled != Signalled::Nothing) {
    s += ",\"rssi_dbm\":" + number(r.rssi_dbm);
    s += ",\"snr_db\":" + (r.has_snr ? number(r.snr_db) : std::string("null"));
  }
  if (r.damaged) s += ",\"damaged\":true";
  switch (r.reason) {
    case Reason::BelowSensitivity:
      s += ",\"level_dbm\":" + number(r.level_dbm) + ",\"limit_dbm\":" + number(r.limit_dbm);
      break;
    case Reason::BelowSnrLimit:
      // For this reason level_dbm and limit_dbm hold ratios in dB, hence the different JSON keys.
      s += ",\"level_db\":" + number(r.level_dbm) + ",\"limit_db\":" + number(r.limit_dbm);
      break;
    case Reason::Collision:
    case Reason::SfInterference:
      s += ",\"interferer\":" + std::to_string(r.other) + ",\"margin_db\":" + number(r.margin_db);
      s += ",\"threshold_db\":" + number(r.threshold_db);
      if (r.other_sf != 0) s += ",\"interferer_sf\":" + std::to_string(r.other_sf);
      break;
    case Reason::Captured:
      // Id 0 stands for no other transmission; the record then names the reason alone.
      if (r.other != 0) {
        s += ",\"by\":" + std::to_string(r.other) + ",\"margin_db\":" + number(r.margin_db);
      }
      break;
    default:
      // Reached by a reception that was damaged but not given one of the reasons above, so the
      // interferer is still named.
      if (r.damaged && r.other != 0) {
        s += ",\"interferer\":" + std::to_string(r.other) + ",\"margin_db\":" + number(r.margin_db);
      }
      break;
  }
  return s + "}";
}

std::string transmission_json(const Transmission& t, const std::vector<std::string>& outcomes,
                              const std::string& source_name) {
  std::string s = "{\"type\":\"transmission\",\"id\":" + std::to_string(t.id);
  s += ",\"source\":" + json_string(source_name);
  s += ",\"start_ns\":" + time_field(t.start) + ",\"end_ns\":" + time_field(t.end);
  s += ",\"modem\":\"";
  // Appended on its own because + binds tighter than ?: and would otherwise join the strings
  // before the choice is made. The quotes around the word come from the neighbouring pieces.
  s += t.modem == Modem::Lora ? "lora" : "fsk";
  s += "\",\"frequency_hz\":" + std::to_string(t.frequency_hz);
  s += ",\"carrier\":";
  s += kBool[t.carrier];
  if (t.modem == Modem::Lora) {
    const LoraParams& p = t.lora;
    char sync[8];
    std::snprintf(sync, sizeof sync, "0x%02x", p.sync_word);
    s += ",\"lora\":{\"sf\":" + std::to_string(p.sf);
    s += ",\"bandwidth_hz\":" + number(lora_bandwidth_hz(p.bandwidth));
    // The stored rate is the number of redundant bits: 1 gives "4/5" and 4 gives "4/8".
    s += ",\"coding_rate\":\"4/" + std::to_string(p.coding_rate + 4) + "\"";
    s += ",\"preamble\":" + std::to_string(p.preamble);
    s += ",\"header\":\"";
    s += p.implicit_header ? "implicit" : "explicit";
    s += "\",\"crc\":";
    s += kBool[p.crc_on];
    s += ",\"iq\":\"";
    s += p.iq_inverted ? "inverted" : "normal";
    s += "\",\"sync_word\":\"";
    s += sync;
    s += "\",\"low_data_rate_optimize\":";
    s += kBool[p.low_data_rate_optimize];
    s += "}";
  } else {
    const FskParams& p = t.fsk;
    s += ",\"fsk\":{\"bitrate\":" + number(p.bitrate);
    s += ",\"deviation_hz\":" + std::to_string(p.deviation_hz);
    s += ",\"preamble\":" + std::to_string(p.preamble);
    s += ",\"sync_word\":\"" + hex(p.sync_word) + "\"";
    s += ",\"length\":\"";
    s += p.variable_length ? "variable" : "fixed";
    s += "\",\"crc\":";
    s += kBool[p.crc_on];
    s += ",\"whitening\":";
    s += kBool[p.whitening];
    s += "}";
  }
  s += ",\"power_dbm\":" + number(t.power_dbm);
  s += ",\"payload\":\"" + hex(t.payload) + "\"";
  s += ",\"corrupted\":";
  s += kBool[t.corrupted];
  s += ",\"truncated\":";
  s += kBool[t.truncated];
  s += ",\"outcomes\":[";
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i != 0) s += ",";
    // Each outcome is already a JSON object, so it goes in unquoted and unescaped.
    s += outcomes[i];
  }
  return s + "]}";
}

// ---------------------------------------------------------------------------

void AirLog::attach(Channel& channel, const std::vector<Sx1276*>& chips, const Run& run) {
  // The channel and chips are kept as plain pointers, and the listeners below capture this log, so
  // all of them have to stay alive while events can arrive.
  channel_ = &channel;
  chips_ = chips;
  std::string header = "{\"type\":\"header\",\"schema\":" + std::to_string(kAirLogSchema);
  header += ",\"boards\":[";
  for (std::size_t k = 0; k < chips.size(); ++k) {
    if (k != 0) header += ",";
    header += json_string(board_name(static_cast<int>(k)));
  }
  header += "],\"options\":[";
  for (std::size_t i = 0; i < run.options.size(); ++i) {
    if (i != 0) header += ",";
    header += json_string(run.options[i]);
  }
  header += "],\"seed\":" + std::to_string(run.seed) + "}";
  // Sent before any listener is registered, so that no state or transmission record can precede
  // the header.
  emit(header);

  channel.on_transmission([this](const Transmission& t, bool ended) { on_transmission(t, ended); });
  for (std::size_t k = 0; k < chips.size(); ++k) {
    // Captured by value: each chip's listeners keep their own board index after the loop has moved
    // on.
    const int board = static_cast<int>(k);
    chips[k]->on_reception([this, board](const Reception& r) { on_reception(board, r); });
    chips[k]->on_radio_state([this, board](Time at, RadioState state) {
      if (finished_) return;
      emit("{\"type\":\"state\",\"time_ns\":" + std::to_string(at) +
           ",\"board\":" + json_string(board_name(board)) + ",\"state\":\"" +
           std::string(radio_state_name(state)) + "\"}");
    });
  }
}

std::string AirLog::source_name(int node) const {
  if (node == Channel::kInjector) return "peer";
  for (std::size_t k = 0; k < chips_.size(); ++k) {
    // Channel node numbers need not equal board indexes, so the board is found by asking each chip
    // for its node.
    if (chips_[k]->node() == node) return board_name(static_cast<int>(k));
  }
  return "node " + std::to_string(node);
}

void AirLog::emit(const std::string& line) {
  for (const auto& sink : sinks_) sink(line);
}

void AirLog::on_transmission(const Transmission& t, bool ended) {
  if (finished_) return;
  // Creates the entry on the first report. If a chip's decision came earlier, the entry is already
  // filled and the block below is skipped, which preserves that outcome.
  Pending& p = pending_[t.id];
  if (!p.transmission) {
    // Shared ownership keeps the transmission's data available until its record is written, which
    // may be after its end.
    p.transmission = channel_->find(t.id);
    p.outcomes.resize(chips_.size());
  }
  // Once set, the flag stays set, whatever a later call passes.
  p.ended = p.ended || ended;
  write_if_complete(t.id);
}

void AirLog::on_reception(int board, const Reception& r) {
  if (finished_) return;
  auto it = pending_.find(r.transmission);
  if (it == pending_.end()) {
    // The chip decided at the very start (its own transmission, a carrier),
    // before the channel's listeners heard of it.
    Pending& p = pending_[r.transmission];
    p.transmission = channel_->find(r.transmission);
    p.outcomes.resize(chips_.size());
    it = pending_.find(r.transmission);
  }
  // A second decision by the same board before the record is written replaces the first.
  it->second.outcomes[static_cast<std::size_t>(board)] = r;
  write_if_complete(r.transmission);
}

void AirLog::write_if_complete(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  if (!p.ended) return;
  for (const auto& o : p.outcomes) {
    // One undecided board holds back the whole record; the next report for this id checks again.
    if (!o) return;
  }
  // The time is not used here, because each outcome is present.
  write(p, 0);
  // Erasing ends the life of p, so it has to come after the write.
  pending_.erase(it);
}

void AirLog::write(Pending& p, Time end) {
  std::vector<std::string> outcomes;
  for (std::size_t k = 0; k < p.outcomes.size(); ++k) {
    Reception r;
    if (p.outcomes[k]) {
      r = *p.outcomes[k];
    } else {
      r.transmission = p.transmission->id;
      for (const auto& pending : chips_[k]->pending_receptions()) {
        // Takes the chip's provisional decision for this transmission; without one, r keeps its
        // default values and the id set above.
        if (pending.transmission == r.transmission) r = pending;
      }
      r.time = end;  // provisional: as decided when the log ends
    }
    outcomes.push_back(reception_json(r, board_name(static_cast<int>(k))));
  }
  emit(transmission_json(*p.transmission, outcomes, source_name(p.transmission->source)));
}

void AirLog::finish(Time end) {
  if (finished_) return;
  // Goes through the map in ascending id and includes transmissions still on the air. Nothing is
  // erased inside the loop, which keeps the iteration valid.
  for (auto& [id, p] : pending_) write(p, end);
  pending_.clear();
  emit("{\"type\":\"end\",\"time_ns\":" + std::to_string(end) + "}");
  // From here the listeners return at once, so the end record stays last even if the simulation
  // runs on.
  finished_ = true;
}

// ---------------------------------------------------------------------------

namespace {
constexpr std::size_t kLineFileBuffer = std::size_t{64} * 1024;
}

// The result is lost here; a caller who needs to know whether the last lines were written calls
// close() first.
LineFile::~LineFile() { close(); }

bool LineFile::open(const std::string& path) {
  // A file still open is flushed and closed first, so its buffered lines cannot end up in the new
  // one.
  close();
  path_ = path;
  ok_ = true;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void LineFile::add(const std::string& line) {
  if (fd_ < 0) return;
  buffer_ += line;
  buffer_ += '\n';
  // Tested after a whole line has been added, so each flush ends on a line boundary. The buffer
  // may exceed 65536 bytes by part of a line.
  if (buffer_.size() >= kLineFileBuffer) flush();
}

void LineFile::flush() {
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (ok_ && done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    // Interrupted by a signal before anything was written: try the same bytes again. A short write
    // is handled by advancing done below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok_ = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Emptied after a failure as well, so memory does not grow; with ok_ false later lines are
  // dropped without another write.
  buffer_.clear();
}

bool LineFile::close() {
  // A repeated close, or one without an open file, only returns the result so far.
  if (fd_ < 0) return ok_;
  flush();
  // Some file systems report a failed write only at this point, so it counts as one.
  if (::close(fd_) != 0) ok_ = false;
  fd_ = -1;
  return ok_;
}

}  // namespace sim
