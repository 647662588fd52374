#include "common/headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/strings.h"

namespace proxy {

namespace {
// Token characters (RFC 7230), as a table.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Each byte in lower case ([0]) and in upper case ([1]); others unchanged.
constexpr std::array<std::array<char, 256>, 2> kCaseOf = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    t[0][c] = static_cast<char>(upper ? c - 'A' + 'a' : c);
    t[1][c] = static_cast<char>(lower ? c - 'a' + 'A' : c);
  }
  return t;
}();

// Whether a stored (canonical) name is the one asked for, without building
// the canonical form of the question. Case folding keeps a token a token, so
// for a token a case-blind match against a canonical name is exact; any other
// name was stored as it was given. The same bytes match under either rule,
// so whether the name asked is a token is only worked out for a match that
// differs in case (names are mostly asked for as they are stored).
bool sameName(std::string_view stored, std::string_view asked) {
  if (stored.size() != asked.size()) return false;
  if (stored == asked) return true;
  const auto& lower = kCaseOf[0];
  for (size_t i = 0; i < stored.size(); ++i) {
    if (lower[static_cast<unsigned char>(stored[i])] != lower[static_cast<unsigned char>(asked[i])]) return false;
  }
  return isHttpToken(asked);
}

}  // namespace

namespace {

// Names and values are checked sixteen bytes at a time with the compiler's
// vector types (SSE2, NEON): every header of every request passes here. The
// tail goes through the same test, padded with a byte that passes it.
using Block = uint8_t __attribute__((vector_size(16)));
// What comparing blocks gives: all ones in a lane where it holds.
using Lanes = int8_t __attribute__((vector_size(16)));

// Whether any lane is set.
bool anyLane(const Lanes& lanes) {
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// True when no block of s holds a byte bad() flags.
template <class Bad>
bool noBlockHolds(std::string_view s, char pad, Bad bad) {
  Block v;
  size_t i = 0;
  for (; i + sizeof v <= s.size(); i += sizeof v) {
    std::memcpy(&v, s.data() + i, sizeof v);
    if (anyLane(bad(v))) return false;
  }
  if (i == s.size()) return true;
  std::memset(&v, pad, sizeof v);
  std::memcpy(&v, s.data() + i, s.size() - i);
  return !anyLane(bad(v));
}

}  // namespace

bool isValidFieldValue(std::string_view s) {
  // Control bytes but tab, and DEL, are never in a header value.
  return noBlockHolds(s, ' ', [](const Block& v) { return ((v < 0x20) & (v != '\t')) | (v == 0x7f); });
}

bool isHttpToken(std::string_view s) {
  // By table: a block test of the token set costs more than it saves on
  // names this short.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

bool breaksHead(std::string_view s) {
  return !noBlockHolds(s, ' ', [](const Block& v) { return (v == '\r') | (v == '\n') | (v == 0); });
}

std::string canonicalHeaderName(std::string_view name) {
  // One pass without a branch per byte: names go through here many times per
  // request.
  std::string out(name.size(), '\0');
  char* const o = out.data();
  bool token = true;
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    token &= kTokenChars[c];
    o[i] = kCaseOf[upper ? 1 : 0][c];
    upper = c == '-';
  }
  if (!token) out.assign(name);
  return out;
}

void HeaderMap::set(std::string_view name, std::string value) {
  // Stored names are canonical, so the canonical form of name matches its own
  // entries exactly.
  setCanonical(canonicalHeaderName(name), std::move(value));
}

void HeaderMap::setCanonical(std::string_view canonicalName, std::string value) {
  auto matches = [&](const Entry& e) { return e.first == canonicalName; };
  auto first = std::find_if(entries_.begin(), entries_.end(), matches);
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(canonicalName), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(first + 1, entries_.end(), matches), entries_.end());
}

void HeaderMap::add(std::string_view name, std::string value) {
  entries_.emplace_back(canonicalHeaderName(name), std::move(value));
}

void HeaderMap::addCanonical(std::string canonicalName, std::string value) {
  entries_.emplace_back(std::move(canonicalName), std::move(value));
}

const HeaderMap::Entry* HeaderMap::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (sameName(e.first, name)) return &e;
  return nullptr;
}

std::string HeaderMap::get(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->second : std::string();
}

bool HeaderMap::has(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> HeaderMap::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (sameName(e.first, name)) out.push_back(e.second);
  return out;
}

std::vector<std::string_view> headerListElements(std::string_view value) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start <= value.size();) {
    const size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view element = trimSpace(value.substr(start, comma - start));
    if (!element.empty()) out.push_back(element);
    start = comma + 1;
  }
  return out;
}

bool isHopByHopHeader(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" || name == "Transfer-Encoding" ||
         name == "Te" || name == "Trailer" || name == "Upgrade";
}

}  // namespace proxy
