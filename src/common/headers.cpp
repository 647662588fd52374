#include "common/headers.h"

#include <algorithm>

namespace proxy {

namespace {
// Token characters (RFC 7230).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
}  // namespace

bool isHttpToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalHeaderName(std::string_view name) {
  if (!isHttpToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderMap::set(std::string_view name, std::string value) {
  std::string key = canonicalHeaderName(name);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(first + 1, entries_.end(), [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void HeaderMap::add(std::string_view name, std::string value) {
  entries_.emplace_back(canonicalHeaderName(name), std::move(value));
}

std::string HeaderMap::get(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  for (const auto& e : entries_)
    if (e.first == key) return e.second;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

std::vector<std::string> HeaderMap::values(std::string_view name) const {
  std::string key = canonicalHeaderName(name);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.first == key) out.push_back(e.second);
  return out;
}

bool isHopByHopHeader(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" || name == "Transfer-Encoding" ||
         name == "Te" || name == "Trailer" || name == "Upgrade";
}

}  // namespace proxy
