// Parser of the peer's scenario files.
#include "scenario.h"

#include "outputs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>

namespace runner {

namespace {

// Turns the text of a scenario into a list of packets sorted by start time. parse_scenario cuts
// the text into lines, tokenize cuts a line into tokens, and parse_line picks a value parser by
// key, which writes its result through a reference. The parsers of times and values return an
// empty optional on success and a LineError otherwise; its message has no line number, which
// parse_scenario adds. The first bad line ends the parse, so a result holds either a scenario or
// an error.
struct LineError {
  std::string message;
};

// ---------------------------------------------------------------- tokens

// Splits a line into whitespace-separated tokens; a double-quoted part keeps
// its spaces (the quotes stay in the token, the value parser removes them).
// A '#' outside quotes starts a comment.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
  std::string token;
  bool in_quotes = false;
  bool have_token = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_quotes) {
      token += c;
      // A backslash takes the next character with it, so that \" does not end the quoted part.
      // Both characters stay in the token for parse_text to decode.
      if (c == '\\' && i + 1 < line.size()) {
        token += line[++i];
      } else if (c == '"') {
        in_quotes = false;
      }
      continue;
    }
    if (c == '#') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (have_token) tokens.push_back(token);
      token.clear();
      have_token = false;
      continue;
    }
    if (c == '"') in_quotes = true;
    token += c;
    have_token = true;
  }
  if (in_quotes) {
    error = "unterminated quoted text";
    return false;
  }
  if (have_token) tokens.push_back(token);
  return true;
}

// ---------------------------------------------------------------- numbers

bool parse_double(const std::string& s, double& value) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character it cannot use, so "3.5x" is caught by the pointer
  // test. It also accepts "inf" and "nan", which isfinite turns away.
  return ec == std::errc() && ptr == last && std::isfinite(value);
}

// Reads decimal, or hex after 0x; a leading zero does not mean octal, so "010" is 10. A minus
// sign, trailing characters or a number beyond 64 bits make it fail.
bool parse_unsigned(const std::string& s, std::uint64_t& value) {
  if (s.empty()) return false;
  int base = 10;
  std::size_t start = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    start = 2;
  }
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value, base);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Ignores the case of `s`, but `suffix` must be given in lower case. A string that is nothing but
// the suffix does not match, and `stem` is written only on a match.
bool ends_with(const std::string& s, const std::string& suffix, std::string& stem) {
  if (s.size() <= suffix.size()) return false;
  std::string tail = s.substr(s.size() - suffix.size());
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (tail != suffix) return false;
  stem = s.substr(0, s.size() - suffix.size());
  return true;
}

// ---------------------------------------------------------------- values

std::optional<LineError> parse_time(const std::string& s, std::uint64_t& at_ns) {
  double scale = 1e9;
  std::string stem = s;
  std::string tmp;
  // "ms" has to be tried before "s": "3500ms" ends in both, and taking off only the "s" would
  // leave "3500m", which is no number.
  if (ends_with(s, "ms", tmp)) {
    scale = 1e6;
    stem = tmp;
  } else if (ends_with(s, "s", tmp)) {
    stem = tmp;
  }
  double value = 0;
  if (!parse_double(stem, value) || value < 0) {
    return LineError{"bad time '" + s + "' (seconds from reset, e.g. 3.5 or 3500ms)"};
  }
  // "3.5" gives 3.5 * 1e9 and "3500ms" gives 3500 * 1e6, both 3500000000 ns. The limit of 1e18
  // below keeps the cast within 64 bits.
  const double ns = std::round(value * scale);
  if (ns > 1e18) return LineError{"time '" + s + "' is too far away"};
  at_ns = static_cast<std::uint64_t>(ns);
  return std::nullopt;
}

std::optional<LineError> parse_frequency(const std::string& s, std::uint32_t& hz) {
  double scale = 1;
  std::string stem = s;
  std::string tmp;
  // The bare "hz" comes last because the other two suffixes end in it as well.
  if (ends_with(s, "mhz", tmp)) {
    scale = 1e6;
    stem = tmp;
  } else if (ends_with(s, "khz", tmp)) {
    scale = 1e3;
    stem = tmp;
  } else if (ends_with(s, "hz", tmp)) {
    stem = tmp;
  }
  double value = 0;
  if (!parse_double(stem, value) || value * scale < 137e6 || value * scale > 1020e6) {
    return LineError{"bad frequency '" + s +
                     "' (Hz within 137..1020 MHz, e.g. 470000000 or 470MHz)"};
  }
  // Rounds instead of truncating, since a product such as 470.1 * 1e6 may land just below the
  // whole number. The range check above ensures that the result fits 32 bits.
  hz = static_cast<std::uint32_t>(std::llround(value * scale));
  return std::nullopt;
}

// The number is in kHz with or without the suffix, so "125000" is refused. The result comes from
// the table and not from a multiplication, which makes it exact.
std::optional<LineError> parse_bandwidth(const std::string& s, std::uint32_t& hz) {
  static constexpr struct {
    double khz;
    std::uint32_t hz;
  } kBandwidths[] = {{7.8, 7800},   {10.4, 10400}, {15.6, 15600}, {20.8, 20800}, {31.25, 31250},
                     {41.7, 41700}, {62.5, 62500}, {125, 125000}, {250, 250000}, {500, 500000}};
  std::string stem = s;
  std::string tmp;
  if (ends_with(s, "khz", tmp)) stem = tmp;
  double value = 0;
  if (parse_double(stem, value)) {
    for (const auto& b : kBandwidths) {
      // Compares numbers and not text, so "7.80" and "125.0" match too.
      if (std::fabs(b.khz - value) < 1e-6) {
        hz = b.hz;
        return std::nullopt;
      }
    }
  }
  return LineError{"bad bandwidth '" + s +
                   "' (kHz: 7.8 10.4 15.6 20.8 31.25 41.7 62.5 125 250 500)"};
}

// Stores the position in the list plus one: "4/7" and "3" both give 3.
std::optional<LineError> parse_coding_rate(const std::string& s, std::uint8_t& cr) {
  static constexpr const char* kNames[] = {"4/5", "4/6", "4/7", "4/8"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (s == kNames[i] || s == std::to_string(i + 1)) {
      cr = static_cast<std::uint8_t>(i + 1);
      return std::nullopt;
    }
  }
  return LineError{"bad coding rate '" + s + "' (4/5, 4/6, 4/7 or 4/8)"};
}

// `value` may already hold an out-of-range number when this returns an error, so callers must use
// it only on success.
std::optional<LineError> parse_ranged_int(const std::string& key, const std::string& s,
                                          std::uint64_t low, std::uint64_t high,
                                          std::uint64_t& value) {
  if (!parse_unsigned(s, value) || value < low || value > high) {
    return LineError{"bad " + key + " '" + s + "' (" + std::to_string(low) + ".." +
                     std::to_string(high) + ")"};
  }
  return std::nullopt;
}

std::optional<LineError> parse_ranged_double(const std::string& key, const std::string& s,
                                             double low, double high, double& value) {
  if (!parse_double(s, value) || value < low || value > high) {
    // A stream prints the limits in short form, -150 where std::to_string would give -150.000000.
    std::ostringstream out;
    out << "bad " << key << " '" << s << "' (" << low << ".." << high << ")";
    return LineError{out.str()};
  }
  return std::nullopt;
}

// The first word is the one that sets `value` to true, so the order of the two arguments matters.
// The match is exact, including case.
std::optional<LineError> parse_choice(const std::string& key, const std::string& s, const char* yes,
                                      const char* no, bool& value) {
  if (s == yes) {
    value = true;
  } else if (s == no) {
    value = false;
  } else {
    return LineError{"bad " + key + " '" + s + "' (" + yes + " or " + no + ")"};
  }
  return std::nullopt;
}

// Returns -1 for anything but a hex digit; callers test for that before they compute with the
// result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes the surrounding quotes, if any.
std::optional<LineError> unquote(const std::string& s, std::string& out, bool& quoted) {
  quoted = !s.empty() && s.front() == '"';
  if (!quoted) {
    out = s;
    return std::nullopt;
  }
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.back() != '"') return LineError{"text after closing quote in '" + s + "'"};
  out = s.substr(1, s.size() - 2);
  return std::nullopt;
}

// Escapes are decoded in unquoted text too. For example, a\x41\n becomes the three bytes 0x61 0x41
// 0x0A.
std::optional<LineError> parse_text(const std::string& s, std::vector<std::uint8_t>& payload) {
  std::string body;
  bool quoted = false;
  if (auto e = unquote(s, body, quoted)) return e;
  payload.clear();
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      payload.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    if (++i >= body.size()) return LineError{"text ends in a lone backslash"};
    switch (body[i]) {
      case '\\':
        payload.push_back('\\');
        break;
      case '"':
        payload.push_back('"');
        break;
      case 'r':
        payload.push_back('\r');
        break;
      case 'n':
        payload.push_back('\n');
        break;
      case 't':
        payload.push_back('\t');
        break;
      case '0':
        payload.push_back(0);
        break;
      case 'x': {
        // A digit beyond the end counts as bad, so the body is never read out of bounds. Exactly
        // two digits are used: \x414 gives 4 * 16 + 1 = 65 and then the character '4'.
        const int hi = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        const int lo = i + 2 < body.size() ? hex_digit(body[i + 2]) : -1;
        if (hi < 0 || lo < 0) return LineError{"bad \\x escape in text (two hex digits)"};
        payload.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        return LineError{std::string("unknown escape '\\") + body[i] + "' in text"};
    }
  }
  return std::nullopt;
}

// Spaces are dropped before the digits are paired, so "6 86 5" gives the same two bytes as "6865".
std::optional<LineError> parse_hex(const std::string& s, std::vector<std::uint8_t>& payload) {
  std::string body;
  bool quoted = false;
  if (auto e = unquote(s, body, quoted)) return e;
  std::string digits;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (hex_digit(c) < 0) return LineError{std::string("bad hex digit '") + c + "' in payload"};
    digits += c;
  }
  // Must come before the loop below, which reads the digits two at a time.
  if (digits.size() % 2 != 0) return LineError{"odd number of hex digits in payload"};
  payload.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    payload.push_back(
        static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- one line

std::optional<LineError> parse_line(const std::vector<std::string>& tokens, PeerPacket& p) {
  // The time is the one token without a key. It is there because parse_scenario skips lines
  // without tokens.
  if (auto e = parse_time(tokens[0], p.at_ns)) return e;
  bool have_payload = false;
  bool have_level = false;
  bool have_power = false;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos || eq == 0) {
      return LineError{"expected key=value, got '" + token + "'"};
    }
    // Splits at the first '=', so a value may contain more of them: text=a=b has the value a=b.
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    std::uint64_t n = 0;
    std::optional<LineError> e;
    if (key == "freq") {
      e = parse_frequency(value, p.frequency_hz);
    } else if (key == "sf") {
      // The number goes through `n` and reaches the field only after the range check, so the
      // narrowing cast loses nothing. The preamble and sync word work the same way.
      if (!(e = parse_ranged_int(key, value, 6, 12, n)))
        p.spreading_factor = static_cast<std::uint8_t>(n);
    } else if (key == "bw") {
      e = parse_bandwidth(value, p.bandwidth_hz);
    } else if (key == "cr") {
      e = parse_coding_rate(value, p.coding_rate);
    } else if (key == "preamble") {
      if (!(e = parse_ranged_int(key, value, 6, 65535, n)))
        p.preamble_symbols = static_cast<std::uint16_t>(n);
    } else if (key == "header") {
      e = parse_choice(key, value, "implicit", "explicit", p.implicit_header);
    } else if (key == "crc") {
      e = parse_choice(key, value, "on", "off", p.crc_on);
    } else if (key == "iq") {
      e = parse_choice(key, value, "inverted", "normal", p.iq_inverted);
    } else if (key == "sync") {
      if (!(e = parse_ranged_int(key, value, 0, 255, n)))
        p.sync_word = static_cast<std::uint8_t>(n);
    } else if (key == "rssi") {
      e = parse_ranged_double(key, value, -150, 0, p.rssi_dbm);
      // One key of a pair is enough, the other figure keeps its default: power=20 alone goes with
      // a distance of 100 m.
      have_level = true;
    } else if (key == "snr") {
      e = parse_ranged_double(key, value, -30, 30, p.snr_db);
      have_level = true;
    } else if (key == "power") {
      e = parse_ranged_double(key, value, -20, 30, p.power_dbm);
      have_power = true;
    } else if (key == "distance") {
      e = parse_ranged_double(key, value, 0.1, 1e6, p.distance_m);
      have_power = true;
    } else if (key == "text" || key == "hex") {
      // Only the payload is refused when given twice; for the other keys the last value wins.
      if (have_payload) return LineError{"more than one payload (text= or hex=)"};
      have_payload = true;
      e = key == "text" ? parse_text(value, p.payload) : parse_hex(value, p.payload);
    } else if (key == "corrupt") {
      if (value == "crc") {
        p.corrupt_crc = true;
      } else if (value == "none") {
        p.corrupt_crc = false;
      } else {
        e = LineError{"bad corrupt '" + value + "' (crc or none)"};
      }
    } else {
      return LineError{"unknown key '" + key + "'"};
    }
    if (e) return e;
  }
  // Checks that involve several keys wait until all are read, because keys may come in any order,
  // such as corrupt=crc before crc=on.
  if (have_level && have_power) {
    return LineError{"give either rssi=/snr= or power=/distance=, not both"};
  }
  // With neither pair given this stays true, and the default RSSI and SNR apply.
  p.explicit_level = !have_power;
  if (p.payload.size() > 255) {
    return LineError{"payload of " + std::to_string(p.payload.size()) + " bytes (at most 255)"};
  }
  if (p.implicit_header && p.payload.empty()) {
    return LineError{"an implicit-header packet needs a payload"};
  }
  if (p.corrupt_crc && !p.crc_on) return LineError{"corrupt=crc needs crc=on"};
  return std::nullopt;
}

}  // namespace

// Looks at all packets instead of taking the last one, so it does not depend on their order.
std::uint64_t Scenario::last_start_ns() const {
  std::uint64_t last = 0;
  for (const auto& p : packets) last = std::max(last, p.at_ns);
  return last;
}

// A last start at 9 s gives max(30, 17) = 30 s, one at 25 s gives 33 s; the script's end decides
// up to a start at 22 s.
double Scenario::default_run_s() const {
  constexpr double kScriptEndS = 30.0;
  constexpr double kAfterLastPacketS = 8.0;
  if (packets.empty()) return kScriptEndS;
  return std::max(kScriptEndS, static_cast<double>(last_start_ns()) / 1e9 + kAfterLastPacketS);
}

ParseResult parse_scenario(const std::string& text) {
  ParseResult result;
  Scenario scenario;
  // A UTF-8 byte-order mark, which some editors put at the start of a file,
  // is not part of the first line.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // On a text shorter than the mark, even an empty one, compare simply finds no match.
  const bool marked = text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0;
  std::istringstream in(marked ? text.substr(kByteOrderMark.size()) : text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number agrees with what an editor shows.
    ++number;
    // getline removes only the newline, which leaves a carriage return in files with CRLF line
    // ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> tokens;
    std::string error;
    if (!tokenize(line, tokens, error)) {
      result.error = ParseError{number, printable(error)};
      return result;
    }
    if (tokens.empty()) continue;
    PeerPacket packet;
    // Kept in the packet because sorting loses the file's order.
    packet.line = number;
    if (auto e = parse_line(tokens, packet)) {
      // The line's own bytes, quoted in the message, as text a terminal shows.
      result.error = ParseError{number, printable(e->message)};
      return result;
    }
    scenario.packets.push_back(std::move(packet));
  }
  // Lines may be written in any order of time, while Scenario::packets has to be in time order.
  std::stable_sort(scenario.packets.begin(), scenario.packets.end(),
                   [](const PeerPacket& a, const PeerPacket& b) { return a.at_ns < b.at_ns; });
  result.scenario = std::move(scenario);
  return result;
}

Scenario demo_scenario() {
  // The board listens from the end of its initialisation (well before 1 s)
  // until its first send about 4 s later, and again during its five listening
  // steps (about 8 s to 18 s after reset).
  const auto parsed = parse_scenario(
      "1.5 text=\"ping from peer\" rssi=-57 snr=8\n"
      "9.0 text=\"garbled\" rssi=-95 snr=-3 corrupt=crc\n");
  // The result is used without a test, so the text above must stay a valid scenario when it is
  // changed.
  return *parsed.scenario;
}

}  // namespace runner
