/*
 * Small text conversions for formatting, trimming, letter case, quoting and boolean words. They
 * share no state between calls. Formatting goes through formatStringV, which formatString wraps;
 * printableCut and quoted come back to formatString for a byte they write as \xNN.
 */
#include "common/strings.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace proxy {

PieceWriter& PieceWriter::number(uint64_t n) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return *this << std::string_view(digits, static_cast<size_t>(end - digits));
}

std::string formatStringV(const char* fmt, va_list args) {
  // vsnprintf uses up the va_list it is given. The first try runs on a copy so that args is still
  // unread for the second.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the closing zero byte: 255 characters fit into small, while 256 do not and are
  // formatted again at full length.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string formatString(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = formatStringV(fmt, args);
  va_end(args);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string printableCut(std::string_view s, size_t maxBytes) {
  std::string out;
  for (char ch : s.substr(0, maxBytes)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += formatString("\\x%02x", c);
    } else {
      out += ch;
    }
  }
  if (s.size() > maxBytes) out += "...";
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      // Bytes from 0x80 on are kept here, so UTF-8 text stays readable, unlike in printableCut.
      out += formatString("\\x%02x", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace proxy
