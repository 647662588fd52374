#pragma once
// Small codecs the test helpers use to look at what the program sends:
// Base64 in both alphabets, hex, SHA-256, and a reader for flat JSON objects.
// Written independently of the program's own code so that the tests do not
// share its mistakes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrstest {

std::string base64StdEncode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), "=" padding kept.
std::string base64UrlEncode(std::string_view bytes);
// Strict: URL-safe alphabet only, length a multiple of 4, "=" only as final
// padding. nullopt when the text is not exactly that.
std::optional<std::string> base64UrlDecode(std::string_view text);
// Strict standard alphabet with padding.
std::optional<std::string> base64StdDecode(std::string_view text);

std::string hexLower(std::string_view bytes);
// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);

// One member of a flat JSON object. isString tells a quoted string from a bare
// number / true / false / null (kept as written).
struct JsonMember {
  std::string key{};
  std::string value{};
  bool isString = false;
};

// Parses one JSON object whose members are all scalars (no nesting), keeping
// member order and decoding string escapes (\uXXXX to UTF-8). Surrounding
// white space is allowed; nullopt on anything else.
std::optional<std::vector<JsonMember>> parseFlatJsonObject(std::string_view text);

// The member named key, or nullptr.
const JsonMember* findMember(const std::vector<JsonMember>& members, std::string_view key);

// Case-insensitive ASCII comparison, for header names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zrstest
