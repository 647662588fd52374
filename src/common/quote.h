#pragma once
// The one loop behind the double-quoted strings of JSON and of the protobuf
// text format. Both escape a quote, a backslash, a line feed, a carriage
// return and a tab the same way; the rest (which bytes to escape, and how)
// is each format's own rule, handed in.
#include <cstddef>
#include <string>
#include <string_view>

namespace proxy {

// The two-character escape both formats give c, or nullptr.
constexpr const char* sharedEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Appends s in double quotes. Where s[i] has no shared escape,
// rest(out, s, i) appends what the format makes of the bytes from i on and
// returns how many it took (at least one).
template <class Rest>
void appendQuoted(std::string& out, std::string_view s, Rest&& rest) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    if (const char* escape = sharedEscape(static_cast<unsigned char>(s[i]))) {
      out += escape;
      ++i;
    } else {
      i += rest(out, s, i);
    }
  }
  out.push_back('"');
}

}  // namespace proxy
