#include "upstream/proxy_selector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/models.h"

namespace proxy {
namespace {

using Env = std::map<std::string, std::string>;

ProxySelector::Lookup lookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxySelector, ChoosesFromTheEnvironment) {
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing set", {}, "http://a.example/", ""},
      {"http uses http proxy", {{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1"},
      {"http proxy in lower case", {{"http_proxy", "http://p:1"}}, "http://a.example/", "http://p:1"},
      {"https uses https proxy only", {{"HTTP_PROXY", "http://p:1"}}, "https://a.example/", ""},
      {"https proxy", {{"https_proxy", "http://s:2"}}, "https://a.example/", "http://s:2"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:2"}},
       "https://a.example/",
       "http://u:1"},
      {"empty upper case is unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:2"}},
       "https://a.example/",
       "http://l:2"},
      {"other schemes go direct", {{"HTTP_PROXY", "http://p:1"}}, "ftp://a.example/", ""},
      {"no_proxy star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.example/", ""},
      {"upper-case no_proxy wins",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.example"}, {"no_proxy", "*"}},
       "http://a.example/",
       "http://p:1"},
      {"no_proxy domain and sub-domains",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "other.example, a.example"}},
       "http://x.a.example/",
       ""},
      {"no_proxy domain itself", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}}, "http://a.example/", ""},
      {"no_proxy ignores letter case",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "A.Example"}},
       "http://X.a.EXAMPLE/",
       ""},
      {"no_proxy leading dot spares the domain itself",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".a.example"}},
       "http://a.example/",
       "http://p:1"},
      {"no_proxy leading dot takes sub-domains",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".a.example"}},
       "http://x.a.example/",
       ""},
      {"no_proxy star-dot is a leading dot",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.a.example"}},
       "http://a.example/",
       "http://p:1"},
      {"no_proxy suffix is not a domain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}},
       "http://ba.example/",
       "http://p:1"},
      {"no_proxy with port",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example:8080/",
       ""},
      {"no_proxy other port",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example/",
       "http://p:1"},
      {"no_proxy port against the scheme's default",
       {{"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "a.example:443"}},
       "https://a.example/",
       ""},
      {"no_proxy cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy cidr miss",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {"no_proxy v6 cidr", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db8::5]/", ""},
      {"no_proxy v4 cidr spares v6",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "0.0.0.0/0"}},
       "http://[2001:db8::5]/",
       "http://p:1"},
      {"no_proxy bad cidr is ignored",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/33"}},
       "http://10.1.2.3/",
       "http://p:1"},
      {"no_proxy ip", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.0.2.7"}}, "http://192.0.2.7:81/", ""},
      {"localhost direct", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:9/", ""},
      {"loopback v6 direct", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:9/", ""},
      {"loopback v4 direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.2/", ""},
      {"loopback over https direct", {{"HTTPS_PROXY", "http://s:2"}}, "https://127.0.0.1:8443/", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ProxySelector::fromEnvironment(lookupIn(tc.env)).select(tc.url), tc.expected);
  }
}

TEST(ProxySelector, ConfiguredValuesWinOnlyWhenAProxyIsConfigured) {
  struct Case {
    const char* name;
    Proxy configured;  // HttpsProxy, HttpProxy, NoProxy
    Env env;
    std::vector<std::pair<const char*, const char*>> expected;  // url, proxy
  };
  const Case cases[] = {
      {"nothing configured leaves the environment",
       {"", "", ""},
       {{"HTTP_PROXY", "http://e:1"}},
       {{"http://a.example/", "http://e:1"}}},
      {"a configured list alone changes nothing",
       {"", "", "a.example"},
       {{"HTTP_PROXY", "http://e:1"}, {"NO_PROXY", "b.example"}},
       {{"http://a.example/", "http://e:1"}, {"http://b.example/", ""}}},
      {"configured http proxy and list replace the environment's",
       {"", "http://c:1", "a.example"},
       {{"HTTP_PROXY", "http://e:1"}, {"http_proxy", "http://l:1"}, {"NO_PROXY", "b.example"}},
       {{"http://a.example/", ""}, {"http://b.example/", "http://c:1"}, {"http://x.example/", "http://c:1"}}},
      {"the unconfigured scheme keeps the environment's proxy",
       {"", "http://c:1", ""},
       {{"https_proxy", "http://e:2"}},
       {{"https://x.example/", "http://e:2"}, {"http://x.example/", "http://c:1"}}},
      {"an empty configured list keeps the environment's",
       {"http://s:2", "", ""},
       {{"NO_PROXY", "a.example"}},
       {{"https://a.example/", ""}, {"https://b.example/", "http://s:2"}}},
      {"loopback stays direct", {"http://s:2", "http://c:1", ""}, {}, {{"http://localhost:1/", ""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProxySelector selector = ProxySelector::fromSettings(tc.configured, lookupIn(tc.env));
    for (const auto& [url, proxy] : tc.expected) EXPECT_EQ(selector.select(url), proxy) << url;
  }
}

TEST(ProxySelector, ReadsTheEnvironmentOnlyWhenMade) {
  Env env{{"HTTP_PROXY", "http://p:1"}};
  int reads = 0;
  auto counting = [&](const char* name) -> const char* {
    ++reads;
    return lookupIn(env)(name);
  };
  ProxySelector selector = ProxySelector::fromEnvironment(counting);
  const int afterMaking = reads;
  env["HTTP_PROXY"] = "http://changed:1";
  env["NO_PROXY"] = "*";
  EXPECT_EQ(selector.select("http://a.example/"), "http://p:1");
  EXPECT_EQ(reads, afterMaking);
  EXPECT_EQ(ProxySelector().select("http://a.example/"), "");
}

}  // namespace
}  // namespace proxy
