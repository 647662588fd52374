#include "proxy/ping.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "promclient/metrics.h"
#include "promclient/prometheus_client.h"
#include "proxy/logger.h"
#include "proxy/strings.h"

namespace proxy {

const char testMetric[] = "# TYPE ping_metric gauge\nping_metric 1\n";

namespace {
constexpr char kPingJob[] = "sre-uptime-test";
constexpr std::chrono::seconds kReadinessTimeout{10};
}  // namespace

std::string pingLocalURL(const std::string& host, int32_t port) {
  return proxy::sprintf("http://%s:%d/", host.c_str(), port);
}

std::string pingMetricsURL(const std::string& host, int32_t port) {
  return proxy::sprintf("http://%s:%d/metrics", host.c_str(), port);
}

void runPingClientInBackground(const std::string& host, int32_t port) {
  std::thread([localURL = pingLocalURL(host, port), metricsURL = pingMetricsURL(host, port)] {
    // The sample's time is taken now, before the wait for the listener.
    std::istringstream text(testMetric);
    auto request = promclient::ParseAndFormat(text, kPingJob);
    if (!request.ok()) log::fatalf("%s", request.error().c_str());
    promclient::PromClient client = promclient::Configure(localURL);
    if (auto ready = client.WaitForServer(metricsURL, kReadinessTimeout); !ready.ok())
      log::fatalf("%s", ready.error().c_str());
    if (auto pushed = client.Push(*request); !pushed.ok()) log::fatalf("%s", pushed.error().c_str());
    // Success ends the process at once; other threads may still be serving,
    // so no static destructors run.
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace proxy
