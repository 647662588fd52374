#pragma once
// Compact JSON writing with the escaping our log lines and signature headers
// use: '<', '>' and '&' as \u003c, \u003e, \u0026; control characters
// escaped; U+2028 and U+2029 escaped; bytes that are not valid UTF-8 written
// as U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Builds one compact object, members in the order they are added:
//   json::Object o; o.add("a", "x").add("n", 3); o.str() == R"({"a":"x","n":3})"
class Object {
 public:
  Object& add(std::string_view key, std::string_view value);
  Object& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  Object& add(std::string_view key, bool value);
  Object& add(std::string_view key, int64_t value);
  Object& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
  // value is already JSON (a nested object or an array).
  Object& addRaw(std::string_view key, std::string_view json);
  std::string str() const { return buf_ + "}"; }

 private:
  void key(std::string_view k);
  std::string buf_ = "{";
};

}  // namespace proxy::json
