#include "app/server.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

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

[[noreturn]] void exitOnStdout(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void startupFault(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

void metricsHandler(http::ResponseWriter& w, http::Request& r) {
  auto exposition = metrics::renderMetrics(r.headers.get("Accept-Encoding"));
  HeaderMap headers;
  headers.set("Content-Type", exposition.contentType);
  if (!exposition.contentEncoding.empty()) headers.set("Content-Encoding", exposition.contentEncoding);
  w.answer(exposition.status, headers, exposition.body);
}

void applyProxyEnvironment(const Proxy& proxy) {
  if (proxy.HttpsProxy.empty() && proxy.HttpProxy.empty()) return;
  log::infof("Proxy settings found in the configuration. Initialize proxy settings ...");
  // Both spellings: libcurl reads http_proxy only in lower case, the others in
  // either, and child tools may prefer the upper-case forms.
  auto setBoth = [](const char* upper, const char* lower, const std::string& value) {
    if (value.empty()) return;
    ::setenv(upper, value.c_str(), 1);
    ::setenv(lower, value.c_str(), 1);
  };
  setBoth("HTTPS_PROXY", "https_proxy", proxy.HttpsProxy);
  setBoth("HTTP_PROXY", "http_proxy", proxy.HttpProxy);
  setBoth("NO_PROXY", "no_proxy", proxy.NoProxy);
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

void Serve(const std::string& configPath, bool ping) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto built = CreateReverseProxyConfig(configPath);
  if (!built) exitOnStdout(built.error());
  // Everything below lives on this frame, which is never left.
  const ReverseProxyConfig config = std::move(built).value();

  InitLogger(config.LoggerConfig);
  log::infof("Application config: %s", configReport(config).c_str());

  applyProxyEnvironment(config.Proxy);
  if (ping) runPingClientInBackground(config.Host, config.Port);

  auto resolved = GetZelCredential(config.Credential.File, config.Credential.Profile, config.Credential.AccessKeyName,
                                   config.Credential.SecretKeyName, config.Credential.SignAlgorithmName);
  if (!resolved) startupFault(resolved.error());
  const ZelCredential credential = std::move(resolved).value();

  auto parsed = parseUrl(config.Endpoint);
  if (!parsed) startupFault(parsed.error());
  const Url endpoint = std::move(parsed).value();

  std::optional<http::TlsSettings> listenerTls;
  if (!config.TLS.Key.empty() && !config.TLS.Cert.empty())
    listenerTls = http::TlsSettings{config.TLS.Cert, config.TLS.Key, config.TLS.CipherSuites};

  UpstreamClient client(config);

  std::unique_ptr<TokenHolder> holder = InitTokenHolder(config, credential);

  http::Router router;
  router.handle("/metrics", metricsHandler);
  log::infof("%s", clientTlsReport(config.TLS).c_str());
  router.handleAll(ProxyRequestHandler(config, endpoint, credential, holder.get(), client));

  std::string address = config.Host + ":" + std::to_string(config.Port);
  log::infof("Start application (%s) on %s:%d", listenerTls ? "https" : "http", config.Host.c_str(), config.Port);
  http::Handler handler = [&router](http::ResponseWriter& w, http::Request& r) { router(w, r); };
  // Tells systemd (Type=notify) the service is ready; a no-op outside it.
  auto served = http::listenAndServe(address, handler, listenerTls, [] { sd_notify(0, "READY=1"); });
  log::fatalf("%s", served.ok() ? "http: Server closed" : served.error().c_str());
}

}  // namespace proxy
