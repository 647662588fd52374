#include "app/server.h"

#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/health.h"
#include "app/ping.h"
#include "app/service_notify.h"
#include "common/strings.h"
#include "common/url.h"
#include "config/endpoint.h"
#include "http/http_server.h"
#include "http/router.h"
#include "log/logger.h"
#include "metrics/callback.h"
#include "metrics/metrics.h"
#include "proxy/proxy.h"
#include "signing/credential_reload.h"
#include "signing/credentials.h"
#include "signing/signer_source.h"
#include "signing/signing_cache.h"
#include "signing/token.h"
#include "upstream/tls_client_context.h"
#include "upstream/upstream.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

#ifndef ZRS_VERSION
#define ZRS_VERSION ""
#endif

// Reloads the credential on every SIGHUP, on the loop the set belongs to.
class CredentialReloadSignal : public std::enable_shared_from_this<CredentialReloadSignal> {
 public:
  CredentialReloadSignal(asio::io_context& loop, std::shared_ptr<const ForwardingConfig> config,
                         std::shared_ptr<SignerSource> signers)
      : set_(loop, SIGHUP), config_(std::move(config)), signers_(std::move(signers)) {}

  void wait() {
    set_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
      if (ec) return;  // the set is gone with the loop
      reloadCredential(self->config_->proxy.Credential, *self->signers_);
      self->wait();
    });
  }

 private:
  asio::signal_set set_;
  std::shared_ptr<const ForwardingConfig> config_;
  std::shared_ptr<SignerSource> signers_;
};

std::string metricName(const char* name) { return std::string(kMetricPrefix) + name; }

// The process's own families that are read at scrape time: the build, the
// token's expiry (none when the token header is off), and the outbound
// connections of every loop's client.
class ServeMetrics : public metrics::Collector {
 public:
  ServeMetrics(std::shared_ptr<TokenHolder> holder, std::vector<std::shared_ptr<const UpstreamClient>> clients)
      : buildInfo_(
            metricName("build_info"), "Version of the program and of the OpenSSL library it runs with.",
            metrics::MetricKind::Gauge,
            [] {
              return std::vector<metrics::Sample>{{{{"version", effectiveVersion(ZRS_VERSION)},
                                                    {"openssl_version", OpenSSL_version(OPENSSL_VERSION_STRING)}},
                                                   1}};
            }),
        tokenExpiry_(metricName("token_expiry_timestamp_seconds"), "When the current token expires, in Unix seconds.",
                     metrics::MetricKind::Gauge,
                     [holder = std::move(holder)] {
                       std::vector<metrics::Sample> out;
                       if (holder) out.push_back({{}, static_cast<double>(holder->expiresAt())});
                       return out;
                     }),
        opened_(metricName("outbound_connections_opened_total"), "Connections opened to the endpoint.",
                metrics::MetricKind::Counter, [clients] { return sum(clients, &UpstreamClient::connectionsOpened); }),
        reused_(metricName("outbound_connection_reuses_total"),
                "Exchanges with the endpoint sent on a kept-alive connection.", metrics::MetricKind::Counter,
                [clients] { return sum(clients, &UpstreamClient::connectionsReused); }) {}

  void collect(std::vector<metrics::MetricFamily>& out) const override {
    for (const metrics::Collector* c : {&buildInfo_, &tokenExpiry_, &opened_, &reused_}) c->collect(out);
  }

 private:
  static std::vector<metrics::Sample> sum(const std::vector<std::shared_ptr<const UpstreamClient>>& clients,
                                          uint64_t (UpstreamClient::*count)() const) {
    uint64_t total = 0;
    for (const auto& c : clients) total += ((*c).*count)();
    return {{{}, static_cast<double>(total)}};
  }

  metrics::CallbackCollector buildInfo_;
  metrics::CallbackCollector tokenExpiry_;
  metrics::CallbackCollector opened_;
  metrics::CallbackCollector reused_;
};

}  // namespace

http::Handler metricsHandler(std::shared_ptr<metrics::ScrapeRegistry> registry) {
  return [registry = std::move(registry)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    // The scrape is rendered before the first await: nothing of the
    // registry is held across one.
    auto exposition = registry->render(r.headers.get("Accept-Encoding"));
    HeaderMap headers;
    headers.set("Content-Type", exposition.contentType);
    if (!exposition.contentEncoding.empty()) headers.set("Content-Encoding", exposition.contentEncoding);
    co_await w.answer(exposition.status, headers, exposition.body);
  };
}

size_t eventLoopCount() {
  // The affinity mask, not the machine: taskset and a container's cpuset
  // narrow it, and a loop per CPU the process cannot run on only adds
  // contention.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

ProxySelector proxySelectorFor(const Proxy& proxy) {
  if (!proxy.HttpsProxy.empty() || !proxy.HttpProxy.empty())
    log::infof("Proxy settings found in the configuration. Initialize proxy settings ...");
  return ProxySelector::fromSettings(proxy);
}

std::string clientTlsReport(const TLS& tls) {
  std::string suites = "[";
  for (size_t i = 0; i < tls.CipherSuites.size(); ++i) {
    if (i > 0) suites += " ";
    suites += std::to_string(tls.CipherSuites[i]);
  }
  suites += "]";
  return formatString("Client TLS configuration: MaxVersion=%d, InsecureSkipVerify=%s, CipherSuites=%s",
                      kClientMaxTlsVersion, "false", suites.c_str());
}

ProcessExit Serve(const std::string& configPath, bool ping) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto missing = missingConfigFile(configPath)) return {ExitReason::ConfigFileMissing, *missing};
  auto built = CreateReverseProxyConfig(configPath);
  if (!built) return {ExitReason::ConfigInvalid, built.error()};
  auto forwarding = std::make_shared<ForwardingConfig>();
  forwarding->proxy = std::move(built).value();
  const ReverseProxyConfig& config = forwarding->proxy;

  if (auto logger = InitLogger(config.LoggerConfig); !logger) return {ExitReason::LogLevelInvalid, logger.error()};
  log::infof("Application config: %s", configReport(config).c_str());

  // Posted to by the listener's and the check's threads, which may outlive
  // this frame.
  auto ended = std::make_shared<ExitSignal>();
  const ProxySelector proxies = proxySelectorFor(config.Proxy);
  if (ping) {
    runPingClientInBackground(config.Host, config.Port, proxies, [ended](Result<void> outcome) {
      ended->post(outcome.ok() ? ProcessExit{ExitReason::PingPassed, ""}
                               : ProcessExit{ExitReason::PingFailed, outcome.error()});
    });
  }

  auto resolved = GetZelCredential(config.Credential.File, config.Credential.Profile, config.Credential.AccessKeyName,
                                   config.Credential.SecretKeyName, config.Credential.SignAlgorithmName);
  if (!resolved) return {ExitReason::CredentialUnusable, resolved.error()};
  // The key text ends here: only the parsed key is kept.
  auto signer = std::make_shared<const Signer>(Signer::fromCredential(std::move(resolved).value()));

  // A proxy without an endpoint could only answer errors: it does not start.
  auto parsed = parseEndpoint(config.Endpoint);
  if (!parsed) return {ExitReason::EndpointInvalid, parsed.error()};
  forwarding->endpoint = std::move(parsed).value();

  std::optional<http::TlsSettings> listenerTls;
  if (!config.TLS.Key.empty() && !config.TLS.Cert.empty())
    listenerTls = http::TlsSettings{config.TLS.Cert, config.TLS.Key, config.TLS.CipherSuites};

  auto holder = InitTokenHolder(config, *signer);
  if (!holder) return {ExitReason::TokenFileFault, holder.error()};
  std::shared_ptr<TokenHolder> sharedHolder(std::move(holder).value());

  // Outlives everything registered in it, which is declared after it and so
  // goes first.
  auto registry = std::make_shared<metrics::ScrapeRegistry>();
  auto stats = std::make_shared<ForwardingStats>();
  registry->add(stats);
  log::infof("%s", clientTlsReport(config.TLS).c_str());

  std::string address = config.Host + ":" + std::to_string(config.Port);
  log::infof("Start application (%s) on %s:%d", listenerTls ? "https" : "http", config.Host.c_str(), config.Port);
  http::ServerLimits limits;
  limits.idle = std::chrono::seconds(config.Server.IdleTimeout);
  auto listening = http::Server::listen(address, listenerTls, eventLoopCount(), limits);
  if (!listening) return {ExitReason::ServerStopped, listening.error()};
  std::unique_ptr<http::Server> server = std::move(listening).value();

  // Each loop gets its own outbound client, signing cache and router; the
  // configuration, signer source, token holder and counters are shared.
  std::shared_ptr<const ForwardingConfig> shared = std::move(forwarding);
  auto signers = std::make_shared<SignerSource>(std::move(signer));
  std::vector<http::Handler> handlers;
  std::vector<std::shared_ptr<const UpstreamClient>> clients;
  for (size_t i = 0; i < server->loopCount(); ++i) {
    auto client = std::make_shared<UpstreamClient>(server->loop(i).get_executor(), config, proxies);
    clients.push_back(client);
    auto router = std::make_shared<http::Router>();
    router->handle("/metrics", metricsHandler(registry));
    router->handle("/-/healthy", healthyHandler);
    router->handle("/-/ready", ReadinessHandler(signers, sharedHolder));
    router->handleAll(
        ForwardingHandler(shared, signers, sharedHolder, std::move(client), stats, std::make_shared<SigningCache>()));
    handlers.emplace_back([router](http::ResponseWriter& w, http::Request& r) { return (*router)(w, r); });
  }
  auto serveMetrics = std::make_shared<ServeMetrics>(sharedHolder, std::move(clients));
  registry->add(serveMetrics);

  // SIGTERM and SIGINT stop the service gracefully.
  http::Server& served = *server;
  asio::signal_set signals(server->loop(0), SIGTERM, SIGINT);
  signals.async_wait([&served](const boost::system::error_code& ec, int) {
    if (!ec) {
      // The unit's manager then knows the exit that follows is the stop it asked for.
      notifyServiceManager("STOPPING=1");
      served.stop();
    }
  });
  // SIGHUP reads the credential again; its own set, waited on anew after
  // each one, so that every further SIGHUP is caught too.
  auto reloads = std::make_shared<CredentialReloadSignal>(server->loop(0), shared, signers);
  reloads->wait();
  std::thread serving([&served, ended, handlers = std::move(handlers)]() mutable {
    auto outcome = served.run(std::move(handlers));
    if (!outcome) {
      ended->post({ExitReason::ServerStopped, outcome.error()});
    } else {
      ended->post({ExitReason::Stopped, formatString("Stopped; %zu connection(s) cut at the end of the grace period",
                                                     served.connectionsCut())});
    }
  });
  // Tells the service manager (Type=notify) the service is ready; nothing
  // to do outside one.
  if (auto told = notifyServiceManager("READY=1"); !told) log::warnf("%s", told.error().c_str());
  ProcessExit exit = ended->wait();
  // The ping's outcome comes while the server still serves: it stops like
  // on SIGTERM. Then everything goes in order: the loops are stopped and
  // joined (run returns), the server with its connections and handlers
  // (which hold the outbound clients), and last what they counted into.
  served.stop();
  serving.join();
  return exit;
}

}  // namespace proxy
