/*
 * Turns a JSON text into a tree of JsonValue by recursive descent and looks up members in the
 * result. One cursor into the text is shared by all the parsing steps: each moves it past what it
 * accepted, and value() picks the step from the next character. A false return from a nested step
 * ends the whole parse, so callers get a complete tree or nullopt.
 */
#include "json_value.h"

#include <cstdlib>

namespace sim {

// Keeps only a reference to the text, which must therefore outlive the parser; parse() meets this
// by using a temporary within one expression.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}

  std::optional<JsonValue> document() {
    JsonValue v;
    if (!value(v, 0)) return std::nullopt;
    space();
    // Only white space may follow the value, so "1 2" is refused.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion, and so the stack, on deeply nested input: the outermost value has depth
  // 0, so 65 nested arrays parse and a 66th fails.
  static constexpr int kMaxDepth = 64;

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(const char* word) {
    std::size_t n = 0;
    while (word[n] != '\0') ++n;
    // compare() clips at the end of the text, so a cut-off "nul" simply differs. The cursor moves
    // only on a match, which lets value() try the next word from the same place.
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  // Expects a freshly constructed `v`: null and false rely on its default kind and flag.
  bool value(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind_ = JsonValue::Kind::String;
      return string(v.string_);
    }
    if (literal("null")) return true;
    if (literal("true")) {
      v.kind_ = JsonValue::Kind::Bool;
      v.bool_ = true;
      return true;
    }
    if (literal("false")) {
      v.kind_ = JsonValue::Kind::Bool;
      return true;
    }
    return number(v);
  }
  bool number(JsonValue& v) {
    const char* begin = s_.c_str() + i_;
    // Keeps out forms strtod would take but JSON does not, such as a leading plus sign or point.
    if (*begin != '-' && (*begin < '0' || *begin > '9')) return false;
    char* end = nullptr;
    v.number_ = std::strtod(begin, &end);
    if (end == begin) return false;
    i_ += static_cast<std::size_t>(end - begin);
    v.kind_ = JsonValue::Kind::Number;
    return true;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = hex_digit(s_[i_++]);
            if (d < 0) return false;
            code = code * 16 + static_cast<unsigned>(d);
          }
          // The log escapes single bytes this way; others as UTF-8.
          if (code < 0x100) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            // For example, 20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool array(JsonValue& v, int depth) {
    v.kind_ = JsonValue::Kind::Array;
    ++i_;
    space();
    // The empty array is settled here because the loop demands a value first; that also refuses a
    // trailing comma.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.array_.push_back(std::move(item));
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }
  bool object(JsonValue& v, int depth) {
    v.kind_ = JsonValue::Kind::Object;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      space();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      // A repeated key overwrites the earlier value, so the last one wins.
      v.object_[key] = std::move(item);
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_++] != ',') return false;
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

std::optional<JsonValue> JsonValue::parse(const std::string& text) {
  return JsonParser(text).document();
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // One shared null outlives every call, so the returned reference stays valid and lookups can be
  // chained through absent members or values that are not objects.
  static const JsonValue kNull;
  const auto it = object_.find(key);
  return it == object_.end() ? kNull : it->second;
}

}  // namespace sim
