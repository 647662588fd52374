#include "app/server.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "app/ping.h"
#include "common/strings.h"
#include "common/url.h"
#include "http/http_server.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "proxy/proxy.h"
#include "signing/credentials.h"
#include "signing/token.h"
#include "upstream/upstream.h"

namespace proxy {

namespace {

// The outbound side always speaks up to TLS 1.3 and always verifies the peer.
constexpr int kClientMaxTlsVersion = 772;

}  // namespace

void metricsHandler(http::ResponseWriter& w, http::Request& r) {
  auto exposition = metrics::renderMetrics(r.headers.get("Accept-Encoding"));
  HeaderMap headers;
  headers.set("Content-Type", exposition.contentType);
  if (!exposition.contentEncoding.empty()) headers.set("Content-Encoding", exposition.contentEncoding);
  w.answer(exposition.status, headers, exposition.body);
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

  auto parsed = parseUrl(config.Endpoint);
  if (!parsed) return {ExitReason::EndpointInvalid, parsed.error()};
  forwarding->endpoint = std::move(parsed).value();

  std::optional<http::TlsSettings> listenerTls;
  if (!config.TLS.Key.empty() && !config.TLS.Cert.empty())
    listenerTls = http::TlsSettings{config.TLS.Cert, config.TLS.Key, config.TLS.CipherSuites};

  auto client = std::make_shared<UpstreamClient>(config, proxies);

  auto holder = InitTokenHolder(config, *signer);
  if (!holder) return {ExitReason::TokenFileFault, holder.error()};

  // Lives as long as the process: the default registry refers to it.
  auto stats = std::make_shared<ForwardingStats>(metrics::defaultRegistry());
  auto router = std::make_shared<http::Router>();
  router->handle("/metrics", metricsHandler);
  log::infof("%s", clientTlsReport(config.TLS).c_str());
  router->handleAll(ForwardingHandler(std::move(forwarding), std::move(signer),
                                      std::shared_ptr<TokenHolder>(std::move(holder).value()), std::move(client),
                                      std::move(stats)));

  std::string address = config.Host + ":" + std::to_string(config.Port);
  log::infof("Start application (%s) on %s:%d", listenerTls ? "https" : "http", config.Host.c_str(), config.Port);
  // The listener's thread owns what it serves, so nothing it uses goes away
  // while the outcome is reported.
  std::thread([router, ended, address = std::move(address), listenerTls = std::move(listenerTls)] {
    http::Handler handler = [router](http::ResponseWriter& w, http::Request& r) { (*router)(w, r); };
    // Tells systemd (Type=notify) the service is ready; a no-op outside it.
    auto served = http::listenAndServe(address, handler, listenerTls, [] { sd_notify(0, "READY=1"); });
    ended->post({ExitReason::ServerStopped, served.ok() ? "http: Server closed" : served.error()});
    // Stays, like the other threads, until the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  return ended->wait();
}

}  // namespace proxy
