// A small JSON reader for the records this board writes (the air log, the
// runner's --json lines): enough of JSON to read them back in the soak's
// checker and the tests. Numbers are doubles (exact for the log's integers,
// which stay below 2^53).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Parses one JSON text; nullopt if it is not valid JSON.
  static std::optional<JsonValue> parse(const std::string& text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  double number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<JsonValue>& array() const { return array_; }
  bool has(const std::string& key) const { return object_.count(key) != 0; }
  // The member `key`; a null value if there is none.
  const JsonValue& operator[](const std::string& key) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> array_;
  std::map<std::string, JsonValue> object_;
};

}  // namespace sim
