/*
 * Decides for each request URL whether it goes out directly or through a proxy. Both factories
 * reduce their input to an https proxy, an http proxy and an exception list, and build() parses
 * that list once into typed exceptions. select() then picks the proxy by scheme and asks
 * bypasses() whether the target is exempt. IPv4 addresses are held in the same 16 bytes as IPv6
 * ones, so equality and prefix checks need only one form.
 */
#include "upstream/proxy_selector.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/strings.h"
#include "common/url.h"
#include "config/models.h"

namespace proxy {

namespace {

struct IpAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 mapped into IPv6
  bool v4 = false;
};

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddress ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// The value is copied into a string, so the result does not depend on the environment staying
// unchanged.
std::string firstSet(const ProxySelector::Lookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = env(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

ProxySelector::Lookup ProxySelector::defaultLookup() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

ProxySelector ProxySelector::fromEnvironment(const Lookup& env) {
  return build(firstSet(env, "HTTPS_PROXY", "https_proxy"), firstSet(env, "HTTP_PROXY", "http_proxy"),
               firstSet(env, "NO_PROXY", "no_proxy"));
}

ProxySelector ProxySelector::fromSettings(const Proxy& configured, const Lookup& env) {
  std::string https = firstSet(env, "HTTPS_PROXY", "https_proxy");
  std::string http = firstSet(env, "HTTP_PROXY", "http_proxy");
  std::string noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  // An exception list alone changes nothing: it says where a configured proxy
  // is not used, and the environment's own list stays in force without one.
  if (!configured.HttpsProxy.empty() || !configured.HttpProxy.empty()) {
    if (!configured.HttpsProxy.empty()) https = configured.HttpsProxy;
    if (!configured.HttpProxy.empty()) http = configured.HttpProxy;
    if (!configured.NoProxy.empty()) noProxy = configured.NoProxy;
  }
  return build(std::move(https), std::move(http), noProxy);
}

ProxySelector ProxySelector::build(std::string https, std::string http, std::string_view noProxy) {
  ProxySelector s;
  s.httpsProxy_ = std::move(https);
  s.httpProxy_ = std::move(http);
  size_t start = 0;
  // The last entry sets start to one past the size, which ends the loop; an empty list makes one
  // pass and adds nothing.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = toLower(trimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    Exception e;
    if (entry == "*") {
      e.kind = Exception::Kind::Everything;
      s.exceptions_.push_back(std::move(e));
      continue;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      std::string bits = entry.substr(slash + 1);
      // A malformed range is dropped without affecting the other entries. Limiting the prefix to
      // three digits also keeps std::stoi from throwing.
      if (!net || bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      int prefix = std::stoi(bits);
      if (prefix > (net->v4 ? 32 : 128)) continue;
      e.kind = Exception::Kind::Range;
      e.address = net->bytes;
      e.prefixBits = net->v4 ? prefix + 96 : prefix;
      e.v4 = net->v4;
      s.exceptions_.push_back(std::move(e));
      continue;
    }
    std::string host = entry;
    if (auto split = splitHostPort(entry)) {
      host = std::move(split->host);
      e.port = std::move(split->port);
    }
    if (auto ip = parseIp(host)) {
      e.kind = Exception::Kind::Address;
      e.address = ip->bytes;
      s.exceptions_.push_back(std::move(e));
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com" and matches sub-domains only; plain "example.com" is
    // stored the same way but with matchesBare set.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    e.matchesBare = host[0] != '.';
    if (e.matchesBare) host.insert(0, ".");
    e.name = std::move(host);
    s.exceptions_.push_back(std::move(e));
  }
  return s;
}

// host: lower case, without brackets.
bool ProxySelector::bypasses(const std::string& host, const std::string& port) const {
  if (host == "localhost") return true;
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return true;
  for (const Exception& e : exceptions_) {
    switch (e.kind) {
      case Exception::Kind::Everything:
        return true;
      case Exception::Kind::Range:
        // The family must agree, or an IPv6 range as wide as ::/0 would also cover every IPv4
        // address in its mapped form.
        if (ip && ip->v4 == e.v4 && samePrefix(ip->bytes, e.address, e.prefixBits)) return true;
        break;
      case Exception::Kind::Address:
        if ((e.port.empty() || e.port == port) && ip && ip->bytes == e.address) return true;
        break;
      case Exception::Kind::Name: {
        if (!e.port.empty() && e.port != port) break;
        if (e.matchesBare && std::string_view(host) == std::string_view(e.name).substr(1)) return true;
        // The stored leading dot makes "a.example.com" match but not "badexample.com". The strict
        // size check comes first so that the subtraction cannot wrap.
        if (host.size() > e.name.size() && host.compare(host.size() - e.name.size(), e.name.size(), e.name) == 0)
          return true;
        break;
      }
    }
  }
  return false;
}

std::string ProxySelector::select(std::string_view url) const {
  auto parsed = parseUrl(url);
  if (!parsed) return {};
  // The mixed conditional yields a temporary copy, which the reference keeps alive until the
  // function returns.
  const std::string& proxy =
      parsed->Scheme == "https" ? httpsProxy_ : (parsed->Scheme == "http" ? httpProxy_ : std::string());
  if (proxy.empty()) return {};
  const HostPort target = hostAndPort(toLower(parsed->Host), parsed->Scheme == "https" ? "443" : "80");
  if (bypasses(target.host, target.port)) return {};
  return proxy;
}

}  // namespace proxy
