#pragma once
// A header map that keeps canonical names and insertion order. "set" replaces
// every value under a name, "add" appends.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy {

// True when s is a non-empty token in the HTTP sense (letters, digits and
// !#$%&'*+-.^_`|~): what a method or a header field name must be.
bool isHttpToken(std::string_view s);

// Whether a field value may go out as it is: visible characters, blanks and
// tabs, never line breaks or other control bytes (those would let a value
// smuggle in headers of its own).
bool isValidFieldValue(std::string_view s);

// Whether s holds a byte that would end a line of a message head early (CR,
// LF) or cut it (NUL).
bool breaksHead(std::string_view s);

// First letter and every letter after a hyphen upper case, the rest lower
// case. A name holding a byte not allowed in a header field name (space,
// colon, ...) is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The headers of one hop that never travel to the next: Connection and the
// ones it traditionally names, and the framing of the body.
bool isHopByHopHeader(std::string_view canonicalName);

// The elements of a comma-separated header value ("gzip, chunked"), blanks
// around each trimmed, empty ones skipped. Views into value.
std::vector<std::string_view> headerListElements(std::string_view value);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  // The same for a name that is canonical already (one taken from another
  // map, or made canonical once for many requests): no second pass over it.
  // The name must not be a view of one of this map's own entries.
  void setCanonical(std::string_view canonicalName, std::string value);
  void addCanonical(std::string canonicalName, std::string value);
  // First value under name, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // A map of entries whose names are canonical already, in their order.
  static HeaderMap ofCanonical(std::vector<Entry> entries) {
    HeaderMap m;
    m.entries_ = std::move(entries);
    return m;
  }
  // The entries, moved out; the map is empty after.
  std::vector<Entry> takeEntries() { return std::exchange(entries_, {}); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }

 private:
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace proxy
