#pragma once
// The life of the proxy process after the command line: start-up in a fixed
// order, then serving until the process ends.
#include <cstddef>
#include <memory>
#include <string>

#include "app/process_exit.h"
#include "config/models.h"
#include "http/http_server.h"
#include "metrics/metrics.h"
#include "upstream/proxy_selector.h"

namespace proxy {

// Starts the proxy and serves until something ends it: a start-up failure,
// the listener stopping, or the ping check's outcome. The caller reports the
// outcome and ends the process; the service's threads keep running until then.
ProcessExit Serve(const std::string& configPath, bool ping);

// The outbound proxy choice from the configuration and the standard proxy
// variables; says so in the log when the configuration names a proxy.
ProxySelector proxySelectorFor(const Proxy& proxy);

// How many event loops serve: one per CPU the process may run on (its
// affinity mask, as taskset or a container's cpuset leave it), at least 1.
size_t eventLoopCount();

// The "/metrics" route: the registry in the text exposition format.
http::Handler metricsHandler(std::shared_ptr<metrics::ScrapeRegistry> registry);

// "Client TLS configuration: ..." as logged at start-up.
std::string clientTlsReport(const TLS& tls);

}  // namespace proxy
