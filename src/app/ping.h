#pragma once
// The one-shot end-to-end check started beside the proxy by the ping switch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "upstream/proxy_selector.h"

namespace proxy {

// The gauge pushed by the check: one TYPE line and one sample.
extern const char kTestMetric[];

// An empty or wildcard host is replaced by the loopback address.
std::string pingLocalURL(const std::string& host, int32_t port);    // http://host:port/
std::string pingMetricsURL(const std::string& host, int32_t port);  // http://host:port/metrics

// How long the check waits for the listener to answer "/metrics".
inline constexpr std::chrono::seconds kPingReadinessLimit{10};

// The check itself: waits up to readinessLimit for the listener, then pushes
// the gauge through it. The failure's text otherwise.
Result<void> runPing(const std::string& host, int32_t port, const ProxySelector& proxies,
                     std::chrono::nanoseconds readinessLimit = kPingReadinessLimit);

// Runs the check on a thread of its own and returns at once; done receives
// its outcome, on that thread.
void runPingClientInBackground(const std::string& host, int32_t port, const ProxySelector& proxies,
                               std::function<void(Result<void>)> done,
                               std::chrono::nanoseconds readinessLimit = kPingReadinessLimit);

}  // namespace proxy
