// The canonical query that is signed: any raw query gives text made only of
// query-escaped pairs, sorted by name, that is its own canonical form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/api_key.h"
#include "support/check.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the writer uses upper case only
}

// Decodes one escaped name or value of the canonical form; fails the run on
// anything the writer must not produce.
std::string decode(std::string_view s, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < s.size(), whole);
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, whole);
      char byte = static_cast<char>(hi * 16 + lo);
      // Unreserved bytes and the space are never escaped.
      FUZZ_CHECK(std::string_view("-._~ ").find(byte) == std::string_view::npos, whole);
      FUZZ_CHECK(!(byte >= 'A' && byte <= 'Z') && !(byte >= 'a' && byte <= 'z') && !(byte >= '0' && byte <= '9'),
                 whole);
      out += byte;
      i += 2;
    } else {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                     c == '_' || c == '~',
                 whole);
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string canonical = proxy::canonicalQuery(raw);

  size_t rawParts = 1;
  for (char c : raw) rawParts += c == '&';
  if (rawParts > 10000) FUZZ_CHECK(canonical.empty(), canonical);

  std::string previous;
  bool first = true;
  size_t pairs = 0;
  std::string_view rest = canonical;
  while (!canonical.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos && pair.find('=', eq + 1) == std::string_view::npos, canonical);
    std::string name = decode(pair.substr(0, eq), canonical);
    decode(pair.substr(eq + 1), canonical);
    FUZZ_CHECK(first || previous <= name, canonical);
    previous = std::move(name);
    first = false;
    ++pairs;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  FUZZ_CHECK(pairs <= rawParts, canonical);
  FUZZ_CHECK(proxy::canonicalQuery(canonical) == canonical, canonical);
  return 0;
}
