#include "app/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "promclient/metrics.h"
#include "promclient/prometheus_client.h"

namespace proxy {

const char kTestMetric[] = "# TYPE ping_metric gauge\nping_metric 1\n";

namespace {
constexpr char kPingJob[] = "sre-uptime-test";

// An empty or wildcard listen host means every address, which is no address
// to connect to; the listener is reached on loopback then (a wildcard IPv6
// listener takes IPv4 too).
std::string connectHost(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  if (bare.empty() || (::inet_pton(AF_INET, bare.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
      (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6)))
    return "127.0.0.1";
  return host;
}
}  // namespace

std::string pingLocalURL(const std::string& host, int32_t port) {
  return proxy::formatString("http://%s:%d/", connectHost(host).c_str(), port);
}

std::string pingMetricsURL(const std::string& host, int32_t port) {
  return proxy::formatString("http://%s:%d/metrics", connectHost(host).c_str(), port);
}

Result<void> runPing(const std::string& host, int32_t port, const ProxySelector& proxies,
                     std::chrono::nanoseconds readinessLimit) {
  // The sample's time is taken now, before the wait for the listener.
  std::istringstream text(kTestMetric);
  auto request = promclient::ParseAndFormat(text, kPingJob);
  if (!request.ok()) return Error{request.error()};
  promclient::PromClient client = promclient::Configure(pingLocalURL(host, port), proxies);
  if (auto ready = client.WaitForServer(pingMetricsURL(host, port), readinessLimit); !ready.ok())
    return Error{ready.error()};
  return client.Push(*request);
}

void runPingClientInBackground(const std::string& host, int32_t port, const ProxySelector& proxies,
                               std::function<void(Result<void>)> done, std::chrono::nanoseconds readinessLimit) {
  std::thread([host, port, proxies, done = std::move(done), readinessLimit] {
    done(runPing(host, port, proxies, readinessLimit));
  }).detach();
}

}  // namespace proxy
