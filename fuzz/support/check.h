#pragma once
// Helpers shared by the fuzz targets: a check that stops the run with a
// message, and an independent UTF-8 validator and JSON string reader used as
// oracles.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail) {
      // The backslash is escaped too, so a printed \x0a always stands for a raw byte and never for
      // four literal characters of the input.
      if (c >= 0x20 && c < 0x7f && c != '\\')
        std::fputc(c, stderr);
      else
        std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// The detail expression is evaluated only when the condition is false, so it may be costly or
// valid only on failure. The do/while wrapper makes the macro one statement, usable in an unbraced
// if.
#define FUZZ_CHECK(cond, detail)                \
  do {                                          \
    if (!(cond)) ::fuzz::fail(#cond, (detail)); \
  } while (0)

// Decodes one UTF-8 sequence at s[i] by the Unicode table of well-formed byte
// sequences; 0 when s[i] does not begin one.
inline size_t utf8Sequence(std::string_view s, size_t i, uint32_t& cp) {
  // The index is not checked here: i must be less than s.size(), and later bytes may be read only
  // after the length test below. cp is left unset when the result is 0.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // Only the second byte has a range that depends on the first. After E0 or F0 the raised lower
  // bound rejects overlong forms; after ED the lowered upper bound rejects surrogates; after F4 it
  // rejects values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Subtracting from the size cannot wrap because i lies inside the text.
  if (s.size() - i < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(k) & 0xc0) != 0x80) return 0;
  // The lead byte gives its low bits and each later byte adds six. For E2 82 AC the value goes
  // 0x2, 0x82, 0x20AC.
  cp = b0 & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (at(k) & 0x3f);
  return n;
}

// Empty text is valid. A nonzero length is at least 1, so the loop always advances.
inline bool validUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Encodes without checking, so the caller must rule out surrogates and values above U+10FFFF. For
// example, U+00E9 gives C3 A9.
inline void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Every byte that does not begin a well-formed sequence becomes U+FFFD.
inline std::string repairUtf8(std::string_view s) {
  std::string out;
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Sequence(s, i, cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Stepping a single byte means a cut-off sequence such as E2 82 at the end yields two
      // replacement characters, not one.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Reads one JSON string literal (RFC 8259) that must fill all of text; the
// decoded UTF-8, or nothing when the literal is not valid JSON.
inline std::optional<std::string> readJsonString(std::string_view text) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  auto hex4 = [&](size_t i) -> std::optional<uint32_t> {
    if (i + 4 > text.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  std::string out;
  const size_t end = text.size() - 1;
  for (size_t i = 1; i < end;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are copied as they are, so the result is valid UTF-8 only if the input
    // was.
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash just before the final quote would escape that quote and leave the literal
    // unclosed.
    if (i + 1 >= end) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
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
      case 'u': {
        auto u = hex4(i);
        if (!u || i + 4 > end) return std::nullopt;
        i += 4;
        uint32_t cp = *u;
        if (cp >= 0xdc00 && cp <= 0xdfff) return std::nullopt;  // lone low surrogate
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // The length test comes first so that the second escape is looked for only inside the
          // literal.
          if (i + 6 > end || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
          auto lo = hex4(i + 2);
          if (!lo || *lo < 0xdc00 || *lo > 0xdfff) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace fuzz
