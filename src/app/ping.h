#pragma once
// The one-shot end-to-end check started beside the proxy by the ping switch.
#include <cstdint>
#include <string>

#include "upstream/proxy_selector.h"

namespace proxy {

// The gauge pushed by the check: one TYPE line and one sample.
extern const char testMetric[];

// An empty or wildcard host is replaced by the loopback address.
std::string pingLocalURL(const std::string& host, int32_t port);    // http://host:port/
std::string pingMetricsURL(const std::string& host, int32_t port);  // http://host:port/metrics

// Starts the check on a thread of its own and returns at once. The check ends
// the whole process when it is done.
void runPingClientInBackground(const std::string& host, int32_t port, const ProxySelector& proxies);

}  // namespace proxy
