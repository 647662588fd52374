// The canonical query that is signed: any raw query gives text made only of
// query-escaped pairs, sorted by name, that is its own canonical form.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signing/api_key.h"
#include "support/check.h"

namespace {

// Returns -1 for lower-case digits as well, so an escape such as "%2f" in the canonical text fails
// the check in decode; unescapeQuery has its own lambda because raw queries may use either case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the writer uses upper case only
}

// Decodes one escaped name or value of the canonical form; fails the run on
// anything the writer must not produce.
std::string decode(std::string_view s, std::string_view whole) {
  // The caller has already split on '&' and '=', so either character left bare in s fails in the
  // last branch. whole is passed along only to be shown on failure.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: for "%4" at i = 0 the test is 2 < 2, which
      // fails before s[i + 2] is read.
      FUZZ_CHECK(i + 2 < s.size(), whole);
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, whole);
      char byte = static_cast<char>(hi * 16 + lo);
      // Unreserved bytes and the space are never escaped.
      FUZZ_CHECK(std::string_view("-._~ ").find(byte) == std::string_view::npos, whole);
      // An escaped letter or digit would give one name two spellings. "%41" gives 4 * 16 + 1 = 65,
      // 'A', and fails.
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

// The canonical query built the plain way: split, decode, keep what decodes,
// sort by name keeping the order of values, encode.
std::optional<std::string> unescapeQuery(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A cut-off or non-hex escape rejects the whole string, and referenceCanonical then drops
      // the pair it belongs to. The subtraction cannot wrap because i < s.size().
      if (s.size() - i < 3 || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and c >> 4
  // must stay within 0 to 15 as an index. Byte 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string referenceCanonical(std::string_view raw) {
  std::vector<std::string_view> parts;
  // Empty parts are kept here, so the count is the number of '&' plus one, even for empty input.
  // That is how rawParts is counted in the fuzz entry point.
  for (size_t start = 0;;) {
    size_t amp = raw.find('&', start);
    parts.push_back(raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // The limit applies before empty or undecodable parts are dropped: 10000 parts are still
  // processed, 10001 give an empty result.
  if (parts.size() > 10000) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view part : parts) {
    // The semicolon is looked for before decoding, so "a;b=1" is dropped while "a%3Bb=1" stays.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto name = unescapeQuery(part.substr(0, eq));
    // Only the first '=' splits: "a=b=c" becomes "a=b%3Dc". Without one the whole part is the name
    // and the value is empty, so "a" becomes "a=".
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
  }
  // Sorting compares decoded names, which can differ from the order of the escaped text: "{" sorts
  // after "a", though "%7B" would sort before it. Stability keeps repeated names in input order:
  // "b=2&a=1&b=1" gives "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += escapeQuery(name) + "=" + escapeQuery(value);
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
  // The condition never changes inside the loop; it only keeps an empty result from being read as
  // one pair without '='. The loop ends at the last pair, and a trailing '&' leaves an empty pair
  // that fails the next check.
  while (!canonical.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos && pair.find('=', eq + 1) == std::string_view::npos, canonical);
    std::string name = decode(pair.substr(0, eq), canonical);
    // Called only for its checks; the order of values is left to the comparison with
    // referenceCanonical.
    decode(pair.substr(eq + 1), canonical);
    // Equal neighbours are allowed because repeated names are kept.
    FUZZ_CHECK(first || previous <= name, canonical);
    previous = std::move(name);
    first = false;
    ++pairs;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  FUZZ_CHECK(pairs <= rawParts, canonical);
  FUZZ_CHECK(proxy::canonicalQuery(canonical) == canonical, canonical);
  // The checks above would still pass if a valid pair were lost or two values of one name swapped;
  // only this comparison notices.
  if (canonical != referenceCanonical(raw)) fuzz::fail("differs from the plain construction", raw);
  return 0;
}
