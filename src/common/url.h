#pragma once
// A small URL parser with the rules the proxy needs: the endpoint is parsed
// once at start-up, inbound request targets are parsed per request, and the
// joined outbound URL is parsed again before it is sent. Paths are kept both
// decoded (for signing and routing) and in their original escaped form (so a
// URL is written back the way it was given when that form is valid).
#include <string>
#include <string_view>

#include "common/result.h"

namespace proxy {

struct Url {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x" style URLs
  std::string User;    // raw user information, empty when none
  bool HasUser = false;
  std::string Host;     // host[:port], IPv6 literals with brackets
  std::string Path;     // decoded
  std::string RawPath;  // original escaped path when it differs from the default escaping
  bool ForceQuery = false;
  std::string RawQuery;  // without "?"
  std::string Fragment;  // decoded

  // The path in escaped form: RawPath when it is a valid encoding of Path,
  // else Path escaped.
  std::string escapedPath() const;
  // The whole URL as text.
  std::string toString() const;
  // Scheme, authority, escaped path and query, without the fragment: what is
  // put on the wire.
  std::string requestUrl() const;
};

// Parses an absolute or relative URL. Errors read `parse "<text>": <why>`.
Result<Url> parseUrl(std::string_view text);
// Parses an HTTP request target (origin form "/p?q", absolute form, or "*").
Result<Url> parseRequestUri(std::string_view text);

// Percent-decoding of a path ("+" stays). Error on a broken escape.
Result<std::string> unescapePath(std::string_view s);
// Percent-encoding of a path: unreserved characters and $&+,/:;=@ stay.
std::string escapePathText(std::string_view s);
// Percent-encoding of each segment of a path, the slashes between them kept:
// unreserved characters and $&+:=@ stay, so ',' ';' and '?' are escaped.
// What is signed and what is sent name a path this way.
std::string escapePathSegments(std::string_view path);

// A host and port as an address or a URL's authority names them.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written, not checked; empty after a bare colon

  // "host:port", the host in brackets when it holds a colon.
  std::string text() const;
};

enum class HostPortError { MissingPort, MissingBracket, TooManyColons };

// Splits "host:port" or "[host]:port". A host with a colon needs brackets;
// the port must be there, even if empty.
Result<HostPort, HostPortError> splitHostPort(std::string_view s);
// A URL's host[:port] with defaultPort where none (or an empty one) is
// given: the digits after the last colon are the port, the rest the host
// without its brackets.
HostPort hostAndPort(std::string_view hostport, std::string_view defaultPort);

}  // namespace proxy
