#pragma once
// The choice of outbound proxy, made once at start-up from the configuration
// and the process environment and then only read: every request of the
// outbound client and the push client asks it which proxy to use, without
// looking at the environment again.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct Proxy;

class ProxySelector {
 public:
  // Gives an environment variable's value, or null when it is unset.
  using Lookup = std::function<const char*(const char* name)>;

  // Every request goes direct.
  ProxySelector() = default;

  // HTTPS_PROXY/https_proxy for https URLs, HTTP_PROXY/http_proxy for http
  // URLs, NO_PROXY/no_proxy for exceptions; upper case first, an empty value
  // counts as unset. The configuration's values win over the environment's
  // when a proxy is configured at all: each non-empty HttpsProxy, HttpProxy
  // and NoProxy then replaces its variables.
  static ProxySelector fromSettings(const Proxy& configured, const Lookup& env = defaultLookup());
  static ProxySelector fromEnvironment(const Lookup& env = defaultLookup());

  // The proxy URL for a request URL, or empty for a direct connection.
  // NO_PROXY entries: "*" (everything), host names matching themselves and
  // their sub-domains, ".name" only sub-domains, IP addresses, CIDR ranges,
  // each with an optional ":port". localhost and loopback addresses are
  // always reached directly.
  std::string select(std::string_view url) const;
  // True when no proxy is set at all: every request goes direct.
  bool direct() const { return httpsProxy_.empty() && httpProxy_.empty(); }

 private:
  struct Exception {
    enum class Kind { Everything, Range, Address, Name } kind = Kind::Name;
    std::array<uint8_t, 16> address{};  // IPv4 mapped into IPv6
    bool v4 = false;                    // Range only: the family it covers
    int prefixBits = 0;                 // Range only, counted in the mapped form
    std::string name;                   // ".suffix"; Name only
    bool matchesBare = false;           // the name itself matches too
    std::string port;                   // empty: any port
  };

  static Lookup defaultLookup();
  static ProxySelector build(std::string https, std::string http, std::string_view noProxy);
  bool bypasses(const std::string& host, const std::string& port) const;

  std::string httpsProxy_;
  std::string httpProxy_;
  std::vector<Exception> exceptions_;
};

}  // namespace proxy
