/*
 * Takes URLs apart and writes them back, and splits or joins hosts and ports. parse cuts from the
 * outside in: scheme, query, authority, then path; parseUrl takes the fragment off before that,
 * parseRequestUri does not look for one. Reading and writing share one rule for which characters
 * need an escape, escapedIn, laid out as a table per mode. A failure travels up as a Result, and
 * the two public parsers put the quoted input in front of its reason. On the way out, escapedPath
 * decides between the path as it was given and a fresh escaping.
 */
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/strings.h"

namespace proxy {

namespace {

// PathSegments is Path with each segment escaped on its own: ',' ';' and '?'
// are escaped, the slashes between segments kept.
enum class Mode { Path, PathSegments, Host, Zone, UserPassword, Fragment };

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Call it only after isHex has accepted c: any other character falls through to the last line and
// gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII letters and digits only, whatever the locale.
constexpr bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The sub-delimiters of a URL: ! $ & ' ( ) * + , ; =
constexpr bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// The tests narrow down in order: letters and digits, what a host may hold, the marks that stay in
// every mode, then the reserved characters, where the mode decides. Whatever reaches the end is
// escaped, which covers '%', the space and all bytes from 0x80 on. A comma, for example, stays in
// Path but becomes "%2C" in PathSegments.
constexpr bool escapedIn(char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, the port's colon and an IPv6 literal's brackets; the
    // quote and angle brackets are left as given too.
    if (isSubDelimiter(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegments:
          return c == ',' || c == ';' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The rule above as a table per mode: every byte of every path escaped or
// unescaped on each request is looked up here.
constexpr size_t kModes = static_cast<size_t>(Mode::Fragment) + 1;
// Filled at compile time. kModes counts on Fragment being the last enumerator: a mode added after
// it would index past the table.
constexpr std::array<std::array<bool, 256>, kModes> kEscaped = [] {
  std::array<std::array<bool, 256>, kModes> t{};
  for (size_t m = 0; m < kModes; ++m)
    for (int c = 0; c < 256; ++c) t[m][static_cast<size_t>(c)] = escapedIn(static_cast<char>(c), static_cast<Mode>(m));
  return t;
}();

// The cast to unsigned char matters: where char is signed, a byte from 0x80 on would otherwise be
// a negative index.
bool shouldEscape(char c, Mode mode) { return kEscaped[static_cast<size_t>(mode)][static_cast<unsigned char>(c)]; }

std::string escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Runs of bytes that stay as they are go over at once: paths are escaped on
  // every request and mostly need nothing.
  size_t kept = 0;
  // kept is the start of the run not yet copied. For "a b" in Path mode the space at 1 copies "a",
  // appends "%20" (0x20 gives the digits 2 and 0) and sets kept to 2; the "b" is copied after the
  // loop.
  for (size_t i = 0; i < s.size(); ++i) {
    if (!shouldEscape(s[i], mode)) continue;
    out.append(s.substr(kept, i - kept));
    const auto b = static_cast<unsigned char>(s[i]);
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    out.append(escaped, sizeof escaped);
    kept = i + 1;
  }
  out.append(s.substr(kept));
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again; '+' is left alone.
// The mode matters only for Host, which also checks the unescaped characters and therefore cannot
// take the shortcut for text without '%'.
Result<std::string> unescape(std::string_view s, Mode mode) {
  // Most paths hold no escape: taken over whole.
  if (mode != Mode::Host && s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. In "ab%4" the '%' is at 2 and 2 + 2 reaches the size 4, so
      // it is refused; the error shows what there is of the three characters.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string bad(s.substr(i, 3));
        return Error{formatString("invalid URL escape \"%s\"", bad.c_str())};
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
      continue;
    }
    // Raw bytes from 0x80 on are let through in a host, although the table marks them for
    // escaping.
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, Mode::Host)) {
      return Error{formatString("invalid character \"%c\" in host name", c)};
    }
    out.push_back(c);
  }
  return out;
}

// Whether s is a valid escaped form of some path (sub-delimiters allowed).
bool validEncoded(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // These are accepted although Path mode would escape some of them, such as '!' or '['. A '%'
    // passes without a look at its digits; escapedPath leaves that to unescape.
    if (isSubDelimiter(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (shouldEscape(c, Mode::Path)) return false;
  }
  return true;
}

// parseEndpoint cuts this prefix off again by looking for `parse "` and the closing `": `, so the
// two must change together.
Error parseError(std::string_view text, const std::string& why) {
  return Error{formatString("parse %s: %s", quoted(text).c_str(), why.c_str())};
}

// Scheme: a letter, then letters, digits, "+", "-", "." up to a colon.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      return std::pair<std::string, std::string_view>{toLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Accepts nothing at all, a bare colon, or a colon and digits. The number's range is not checked:
// ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Returns the host with its port still attached and, for an IPv6 literal, with its brackets. Only
// the part after the last colon is checked as a port, so "::1:9000" is accepted without brackets
// too.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return Error{formatString("invalid port %s after host", quoted(colonPort).c_str())};
    // Zone mode decodes without the host's character check, so a zone written "%25eth0" becomes
    // "%eth0"; requestUrl escapes the '%' again.
    auto h = unescape(host, Mode::Zone);
    if (!h) return Error{h.error()};
    return h.value();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return Error{formatString("invalid port %s after host", quoted(colonPort).c_str())};
  }
  return unescape(host, Mode::Host);
}

// viaRequest marks a request target: it must not be empty, and without a scheme it must start with
// '/' or be exactly "*".
Result<Url> parse(std::string_view raw, bool viaRequest) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Error{"net/url: invalid control character in URL"};
  }
  Url url;
  if (raw.empty() && viaRequest) return Error{"empty url"};
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  auto scheme = getScheme(raw);
  if (!scheme) return Error{scheme.error()};
  url.Scheme = scheme->first;
  std::string_view rest = scheme->second;

  // A single '?' at the very end is remembered in ForceQuery, since an empty RawQuery alone could
  // not tell "/p?" from "/p" when the URL is written back.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Only the first '?' divides: "/p?a?b" has the query "a?b".
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, a rest that does not start with '/' is opaque and ends the parse: "mailto:x"
  // keeps "x" in Opaque and leaves Host and Path empty.
  if (rest.empty() || rest[0] != '/') {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return url;
    }
    if (viaRequest) return Error{"invalid URI for request"};
    // A colon before the first slash would read as a scheme, as in "1a:b/c". requestUrl avoids
    // writing such a path by putting "./" in front.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Error{"first path segment in URL cannot contain colon"};
  }

  // After a scheme, "//" always opens an authority. Without one it does so only in parseUrl, and
  // not for "///"; a request target "//a/b" stays a path as a whole.
  if ((!url.Scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last '@' divides, so an earlier one belongs to the user information. That is checked but
    // stored undecoded, and requestUrl writes it back unchanged.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!isAlnum(c) && !isSubDelimiter(c) && std::string_view("-._:~%@").find(c) == std::string_view::npos)
          return Error{"net/url: invalid userinfo"};
      }
      url.User = std::string(user);
      url.HasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return Error{host.error()};
    url.Host = host.value();
    rest = after;
  }

  auto path = unescape(rest, Mode::Path);
  if (!path) return Error{path.error()};
  url.Path = path.value();
  // RawPath is kept only where escaping Path would not give the same text. "/a%20b" needs none;
  // "/a%2Fb" decodes to "/a/b" and would lose its "%2F" without it.
  if (escape(url.Path, Mode::Path) != rest) url.RawPath = std::string(rest);
  return url;
}

}  // namespace

std::string Url::escapedPath() const {
  // The fields are public, so Path may have changed since the parse. RawPath counts only while it
  // still decodes to Path.
  if (!RawPath.empty() && validEncoded(RawPath)) {
    auto decoded = unescape(RawPath, Mode::Path);
    if (decoded && decoded.value() == Path) return RawPath;
  }
  // "*" stands for itself as a request target; escape would turn it into "%2A".
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string Url::toString() const {
  std::string out = requestUrl();
  if (!Fragment.empty()) out += "#" + escape(Fragment, Mode::Fragment);
  return out;
}

std::string Url::requestUrl() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      // "//" is left out only when there is nothing to follow it, so a lone scheme is written as
      // "http:".
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      out += escape(Host, Mode::Host);
    }
    std::string path = escapedPath();
    // Keeps host and path apart: host "h" with path "p" gives "//h/p", not "//hp".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      size_t colon = path.find(':');
      size_t slash = path.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  std::string_view rest = text;
  std::string fragment;
  // The fragment goes first, because a '?' or '/' behind the '#' belongs to it and must not be
  // taken for a query or path.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(text.substr(hash + 1), Mode::Fragment);
    if (!frag) return parseError(text, frag.error());
    fragment = frag.value();
    rest = text.substr(0, hash);
  }
  auto url = parse(rest, false);
  if (!url) return parseError(text, url.error());
  url->Fragment = fragment;
  return url;
}

// A '#' is ordinary text here: "/a#b" has the path "/a#b", which escapedPath writes as "/a%23b".
Result<Url> parseRequestUri(std::string_view text) {
  auto url = parse(text, true);
  if (!url) return parseError(text, url.error());
  return url;
}

Result<std::string> unescapePath(std::string_view s) { return unescape(s, Mode::Path); }

std::string escapePathText(std::string_view s) { return escape(s, Mode::Path); }

std::string escapePathSegments(std::string_view path) { return escape(path, Mode::PathSegments); }

std::string HostPort::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The port is not checked for digits, and "h:" gives an empty one. For "[::1]:80" the bracket
// closes at 4 and the last colon is at 5, so the host is "::1" and the port "80".
Result<HostPort, HostPortError> splitHostPort(std::string_view s) {
  const size_t lastColon = s.rfind(':');
  if (lastColon == std::string_view::npos) return HostPortError::MissingPort;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return HostPortError::MissingBracket;
    if (close + 1 != lastColon) {
      // "[::1]" has no port; "[::1]:80:80" one colon too many.
      if (close + 1 < s.size() && s[close + 1] == ':') return HostPortError::TooManyColons;
      return HostPortError::MissingPort;
    }
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(lastColon + 1))};
  }
  std::string_view host = s.substr(0, lastColon);
  if (host.find(':') != std::string_view::npos) return HostPortError::TooManyColons;
  return HostPort{std::string(host), std::string(s.substr(lastColon + 1))};
}

HostPort hostAndPort(std::string_view hostport, std::string_view defaultPort) {
  // The port is what follows the last colon when that is digits (or nothing),
  // as the authority was parsed: so an IPv6 literal written without brackets
  // ("::1:9000") still ends in its port rather than being taken whole.
  std::string_view host = hostport;
  std::string_view port;
  if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = hostport.substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = hostport.substr(0, colon);
      port = after;
    }
  }
  // "[::1]" arrives here whole, since "1]" after its last colon is not all digits; it loses its
  // brackets and gets defaultPort.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(port.empty() ? defaultPort : port)};
}

}  // namespace proxy
