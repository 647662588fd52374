/*
 * Checks a request's signature headers by rebuilding the text that should have been signed and
 * verifying it with a public key. defaultResourcePath turns a request target into the escaped path
 * that goes into that text, with canonicalQuery ordering the parameters. checkSignature takes the
 * auth header first, because the message header is compared with the text rebuilt there, and
 * collects problems instead of stopping at the first. parseHttpDate and isUuidV4 are separate
 * strict format checks.
 */
#include "support/signature_check.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "support/encoding.h"

namespace zrstest {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad escape fails the whole string. With plusIsSpace, as used for queries, '+' becomes a
// space; in paths it stays.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string: "%41" gives 'A', while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void percentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Takes one path segment, without its slashes. A space becomes %20 here, but '+' in
// escapeQueryPart, which also keeps fewer characters.
std::string escapeSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~$&+:=@";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || kKeep.find(ch) != std::string_view::npos)
      out += ch;
    else
      percentByte(out, c);
  }
  return out;
}

std::string escapeQueryPart(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out += ch;
    else if (ch == ' ')
      out += '+';
    else
      percentByte(out, c);
  }
  return out;
}

// Decodes the pairs, sorts them by name and encodes them again: "b=2&a=x+y&b=1" becomes
// "a=x+y&b=2&b=1", and a bare "a" becomes "a=".
std::string canonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t parts = 0;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    ++parts;
    // Empty parts, parts with a ';' and parts with a bad escape are dropped, yet they still count
    // towards the limit below.
    if (!part.empty() && part.find(';') == std::string_view::npos) {
      size_t eq = part.find('=');
      auto name = percentDecode(part.substr(0, eq), true);
      auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
      if (name && value) pairs.emplace_back(*name, *value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (parts > 10000) return "";
  // Compares names only; being stable, it keeps repeated names in the order they were sent.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += escapeQueryPart(n) + "=" + escapeQueryPart(v);
  }
  return out;
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", so callers use headerCount
// to tell them apart.
std::string headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return "";
}

size_t headerCount(const HeaderList& headers, std::string_view name) {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); }));
}

std::string SignatureCheck::describe() const {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out.empty() ? "signature headers valid" : out;
}

// Five lines without a final newline. The content type is fixed text, not taken from the request,
// and changing a single byte here makes verification fail.
std::string signedMessage(std::string_view method, std::string_view date, std::string_view resourcePath,
                          std::string_view authMethod) {
  std::string m;
  m.append(method).append("\napplication/x-protobuf\n").append(date).append("\n");
  m.append(resourcePath).append("\n").append(authMethod);
  return m;
}

SignatureCheck checkSignature(const HeaderList& headers, std::string_view method, std::string_view resourcePath,
                              EVP_PKEY* publicKey, const SignatureNames& names) {
  SignatureCheck c;
  c.resourcePath = std::string(resourcePath);
  c.date = headerValue(headers, names.date);
  if (headerCount(headers, names.date) == 0) c.problems.push_back("no " + names.date + " header");

  // Auth header.
  c.authPresent = headerCount(headers, names.auth) > 0;
  if (!c.authPresent) {
    c.problems.push_back("no " + names.auth + " header");
  } else {
    std::string auth = headerValue(headers, names.auth);
    size_t dot = auth.find('.');
    // Exactly one dot is accepted: "a.b" passes, "a.b.c" does not.
    if (dot == std::string::npos || auth.find('.', dot + 1) != std::string::npos) {
      c.problems.push_back(names.auth + " is not <meta>.<signature>: " + auth);
    } else {
      auto meta = base64UrlDecode(std::string_view(auth).substr(0, dot));
      auto sig = base64UrlDecode(std::string_view(auth).substr(dot + 1));
      if (!meta) c.problems.push_back(names.auth + " metadata is not padded base64url");
      if (!sig) c.problems.push_back(names.auth + " signature is not padded base64url");
      if (meta && sig) {
        c.metaJson = *meta;
        auto members = parseFlatJsonObject(*meta);
        const JsonMember* id = members ? findMember(*members, "access_key_id") : nullptr;
        const JsonMember* am = members ? findMember(*members, "auth_method") : nullptr;
        if (!id || !am || !id->isString || !am->isString) {
          c.problems.push_back("metadata is not {\"access_key_id\",\"auth_method\"}: " + *meta);
        } else {
          c.accessKeyId = id->value;
          c.authMethod = am->value;
          // Stored before verification, so the message header can still match when the signature
          // fails. It stays empty if the metadata could not be read.
          c.expectedMessage = signedMessage(method, c.date, resourcePath, c.authMethod);
          c.authValid = verifyMessage(publicKey, c.expectedMessage, *sig);
          if (!c.authValid) c.problems.push_back("auth signature does not verify over: " + c.expectedMessage);
        }
      }
    }
  }

  // Message header.
  c.msgPresent = headerCount(headers, names.msg) > 0;
  // A missing message or token header is no problem in itself, unlike a missing auth or date
  // header.
  if (c.msgPresent) {
    auto msg = base64UrlDecode(headerValue(headers, names.msg));
    if (!msg) {
      c.problems.push_back(names.msg + " is not padded base64url");
    } else {
      c.msg = *msg;
      // Without a rebuilt message there is nothing to compare with, so an empty header must not
      // count as a match.
      c.msgMatches = !c.expectedMessage.empty() && c.msg == c.expectedMessage;
      if (!c.msgMatches) c.problems.push_back(names.msg + " differs from the rebuilt message: " + c.msg);
    }
  }

  // Token header.
  c.tokenPresent = headerCount(headers, names.token) > 0;
  if (c.tokenPresent) {
    auto json = base64UrlDecode(headerValue(headers, names.token));
    if (!json) {
      c.problems.push_back(names.token + " is not padded base64url");
    } else {
      c.tokenJson = *json;
      auto members = parseFlatJsonObject(*json);
      const JsonMember* id = members ? findMember(*members, "access_key_id") : nullptr;
      const JsonMember* exp = members ? findMember(*members, "expiredAt") : nullptr;
      const JsonMember* sig = members ? findMember(*members, "signedStr") : nullptr;
      if (!id || !exp || !sig || !id->isString || !exp->isString || !sig->isString) {
        c.problems.push_back("token is not {\"access_key_id\",\"expiredAt\",\"signedStr\"} of strings: " + *json);
      } else {
        c.tokenAccessKeyId = id->value;
        c.tokenExpiredAt = exp->value;
        auto raw = base64UrlDecode(sig->value);
        bool digits = !exp->value.empty() &&
                      std::all_of(exp->value.begin(), exp->value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!digits) c.problems.push_back("token expiredAt is not decimal digits: " + exp->value);
        if (!raw) c.problems.push_back("token signedStr is not padded base64url");
        // The signature covers the expiredAt text exactly as sent. Whether that time has passed is
        // not judged here. Testing raw first also keeps *raw from being read when decoding failed.
        c.tokenValid = digits && raw && verifyMessage(publicKey, exp->value, *raw);
        if (digits && raw && !c.tokenValid) c.problems.push_back("token signature does not verify over " + exp->value);
      }
    }
  }
  return c;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mmm YYYY HH:MM:SS GMT" is 29 characters.
  if (text.size() != 29) return std::nullopt;
  std::string t(text);
  int day, year, hh, mm, ss;
  // %3c writes no terminator; the zeroed fourth byte supplies it.
  char wd[4] = {}, mon[4] = {};
  // The count covers only the seven fields, so a wrong ending in place of GMT is caught by the
  // comparison further down.
  if (std::sscanf(t.c_str(), "%3c, %2d %3c %4d %2d:%2d:%2d GMT", wd, &day, mon, &year, &hh, &mm, &ss) != 7)
    return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) m = i;
  if (m < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // Reads the fields as UTC whatever the local time zone, and carries excess days over, so 31 Feb
  // turns into a day in March.
  time_t secs = timegm(&tm);
  // Write it back: catches a wrong weekday, missing zero padding, 31 Feb...
  std::tm back{};
  gmtime_r(&secs, &back);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[back.tm_wday], back.tm_mday,
                kMonths[back.tm_mon], back.tm_year + 1900, back.tm_hour, back.tm_min, back.tm_sec);
  if (t != buf) return std::nullopt;
  return static_cast<int64_t>(secs);
}

bool isUuidV4(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Dashes must stand at these four places and nowhere else; the other characters are lower-case
    // hex digits, so upper case is refused.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (t[i] == '-')) return false;
    if (!dash && !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
  }
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

// With base "/v1", the target "/a%20b?z=1&b=2" gives "/v1/a%20b?b=2&z=1".
std::string defaultResourcePath(std::string_view basePath, std::string_view target) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto decoded = percentDecode(path, false);
  // If the path has a bad escape it is used undecoded, and its '%' is then escaped: "/a%zz" ends
  // as "/a%25zz". The base path is not decoded.
  std::string joined = std::string(basePath) + (decoded ? *decoded : std::string(path));
  // One pass of "//" -> "/", not rescanned.
  std::string collapsed;
  for (size_t i = 0; i < joined.size(); ++i) {
    collapsed += joined[i];
    // Skips the second slash of a pair, so "///" becomes "//" and not "/".
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') ++i;
  }
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = collapsed.find('/', start);
    // The split comes after decoding, so a %2F in the target acts as a separator: "/a%2Fb" gives
    // "/a/b". For the last segment the length is larger than what is left, and substr cuts it to
    // the end.
    out += escapeSegment(std::string_view(collapsed).substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  std::string cq = canonicalQuery(query);
  if (!cq.empty()) out += "?" + cq;
  return out;
}

}  // namespace zrstest
