// The real program end to end: start-up order and exit statuses, the listener
// (plain and TLS 1.2), forwarding to a signature-checking receiver, outbound
// TLS and proxies, bad input, and a request-time fault.
#include "app/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/certs.h"
#include "support/counters.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/http_proxy.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/program.h"
#include "support/receiver.h"

// Requests and replies are written as designated initialisers naming only
// what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using zrstest::ClientOptions;
using zrstest::ClientRequest;
using zrstest::Program;

zrstest::ReceiverOptions verifying(const Program& p) {
  zrstest::ReceiverOptions o;
  o.verifyKey = p.key().publicKey;
  return o;
}

using zrstest::counterValue;

// Sends raw bytes on a fresh connection and reads until the peer closes or
// 3 seconds pass.
std::string rawExchange(uint16_t port, const std::string& bytes, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(port);
  addr6.sin6_addr = in6addr_loopback;
  int rc = ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServerStartup, ExitStatusesOfEachFailure) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int code;
    const char* stream;  // "out" or "err"
    const char* text;
    const char* yaml = nullptr;  // written to c.yaml and passed with --config
  } cases[] = {
      {"config cannot be built", {}, 1, "out", "", "endpoint: [unclosed\n"},
      {"log level unknown", {{"LOGGER_LEVEL", "loud"}}, 2, "err", "loud"},
      {"no credential", {{"ZEL_PRIVATE_KEY", ""}, {"CREDENTIAL_FILE", "/nonexistent/credentials"}}, 2, "err", ""},
      {"endpoint not a URL",
       {{"ENDPOINT", "http://[::1"}},
       2,
       "err",
       "endpoint \"http://[::1\" is not a valid URL: missing ']' in host\n"},
      // A proxy that could only answer errors does not start.
      {"endpoint unset", {{"ENDPOINT", ""}}, 2, "err", "endpoint is not set: give the URL (http:// or https://)"},
      {"endpoint not http",
       {{"ENDPOINT", "ftp://u:pw@127.0.0.1/w"}},
       2,
       "err",
       "endpoint \"ftp://u:********@127.0.0.1/w\" is not an http:// or https:// URL\n"},
      {"no key anywhere",
       {{"ZEL_PRIVATE_KEY", ""}},
       2,
       "err",
       "no private key: the ZEL_ACCESS_KEY_ID and ZEL_PRIVATE_KEY environment variables are not both set, and no "
       "credentials file is configured (credential.file, or the CREDENTIAL_FILE environment variable)\n"},
      {"token file unreadable", {{"SIGN_TOKEN_DATE_FILE", "/"}}, 2, "err", ""},
      {"listener address invalid", {{"HOST", "::1"}}, 1, "err", "\"level\":\"fatal\""},
      {"certificate missing",
       {{"TLS_KEY", "/nonexistent/k.pem"}, {"TLS_CERT", "/nonexistent/c.pem"}},
       1,
       "err",
       "/nonexistent/c.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("http://127.0.0.1:9/w", c.env);
    if (c.yaml != nullptr) {
      zrstest::writeFile(p.dir().file("c.yaml"), c.yaml);
      p.options().args = {"--config", p.dir().file("c.yaml")};
    }
    auto r = p.run();
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.code) << r.out << r.err;
    const std::string& text = std::string(c.stream) == "out" ? r.out : r.err;
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (std::string(c.name) == "certificate missing") {
      // The start line comes first; loading the files is part of serving.
      size_t started = r.err.find("Start application (https) on 127.0.0.1:");
      ASSERT_NE(started, std::string::npos) << r.err;
      EXPECT_LT(started, r.err.find("\"level\":\"fatal\""));
    }
    if (c.code == 2) {
      EXPECT_EQ(r.err.find("Start application"), std::string::npos);
      EXPECT_EQ(r.err.find("Client TLS configuration"), std::string::npos);
    }
  }
}

TEST(ServerStartup, LogsInOrderAndRefusesAnAddressInUse) {
  zrstest::Receiver rx;
  // One of the two TLS files alone leaves the listener on plain HTTP.
  Program p(rx.url("/w"), {{"PROXY_NO_PROXY", "example.org"}, {"TLS_CERT", "/nonexistent/c.pem"}});
  p.start();
  std::string err = p.stderrText();
  size_t config = err.find("Application config: ");
  size_t tls = err.find(
      "Client TLS configuration: MaxVersion=772, InsecureSkipVerify=false, CipherSuites=[49200 49196 49199 49195 49161 "
      "49162 49171 49172]");
  size_t start = err.find("Start application (http) on 127.0.0.1:" + std::to_string(p.port()));
  ASSERT_NE(config, std::string::npos) << err;
  ASSERT_NE(tls, std::string::npos) << err;
  ASSERT_NE(start, std::string::npos) << err;
  EXPECT_LT(config, tls);
  EXPECT_LT(tls, start);
  // Only no_proxy configured: nothing is set and nothing is said.
  EXPECT_EQ(err.find("Proxy settings found"), std::string::npos);

  Program second(rx.url("/w"), {{"PORT", std::to_string(p.port())}});
  auto r = second.run();
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("\"level\":\"fatal\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST(ServerStartup, ListensOnABracketedIpv6Literal) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"HOST", "[::1]"}});
  p.options().env["PORT"] = std::to_string(p.port());
  zrstest::Process process(p.options());
  ASSERT_TRUE(process.waitForStderr("Start application (http) on [::1]:" + std::to_string(p.port()), 10s))
      << process.stderrText();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = rawExchange(p.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
    if (answer == "connect failed") answer.clear();
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
}

// One event loop per CPU the process may run on (taskset, a cpuset), not per
// CPU of the machine. Measured on a thread of its own, whose mask is the one
// the call reads, so the test's other threads keep theirs.
TEST(ServerStartup, EventLoopsFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  size_t whole = 0;
  size_t pinned = 0;
  std::thread([&] {
    whole = proxy::eventLoopCount();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = proxy::eventLoopCount();
  }).join();
  EXPECT_EQ(whole, static_cast<size_t>(CPU_COUNT(&all)));
  EXPECT_EQ(pinned, 1u);
}

TEST(ServerMetrics, ServesTheRegistryAndCountsOnlyForwardedAnswers) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  const std::string help =
      "# HELP request_signer_remote_write_http_requests_total HTTP remote response of the request signer\n"
      "# TYPE request_signer_remote_write_http_requests_total counter\n";
  auto before = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"});
  EXPECT_EQ(before.status, 200);
  EXPECT_NE(before.header("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_NE(before.body.find("process_resident_memory_bytes"), std::string::npos);
  EXPECT_EQ(before.body.find("request_signer_remote_write_http_requests_total"), std::string::npos);

  // Every method reaches the route; none of these is forwarded or counted.
  auto post = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/metrics", .body = "x"});
  EXPECT_EQ(post.status, 200);
  auto redirect = zrstest::httpRequest(p.port(), {.method = "GET", .target = "//metrics"});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/metrics");
  EXPECT_EQ(rx.requestCount(), 0u);

  rx.setReply({.status = 204});
  auto forwarded = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/", .body = "x"});
  EXPECT_EQ(forwarded.status, 204);
  auto after = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"});
  EXPECT_NE(after.body.find(help + "request_signer_remote_write_http_requests_total{status_code=\"204\"} 1\n"),
            std::string::npos)
      << after.body;

  auto gz =
      zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics", .headers = {{"Accept-Encoding", "gzip"}}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
}

TEST(ServerForwarding, SignsAndStreamsLargeBodiesByteExact) {
  Program p("", {});
  zrstest::Receiver rx(verifying(p));
  p.options().env["ENDPOINT"] = rx.url("/api/v1/write");
  p.options().env["CLIENT_DUMP"] = "true";
  p.start();
  constexpr uint64_t kUp = 48ull << 20;
  constexpr uint64_t kDown = (40ull << 20) + 5;
  std::string body = zrstest::generatedBody(kUp);
  for (bool chunkedDown : {false, true}) {
    SCOPED_TRACE(chunkedDown ? "chunked answer" : "answer with length");
    rx.clear();
    rx.setReply({.status = 200, .headers = {{"X-Endpoint", "1"}}, .generatedSize = kDown, .chunked = chunkedDown});
    auto r = zrstest::httpRequest(p.port(),
                                  {.method = "POST",
                                   .target = "/push?ignored=1",
                                   .headers = {{"Content-Type", "application/x-protobuf"}, {"X-Client", "c"}},
                                   .body = body},
                                  ClientOptions{.timeout = 60s});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kDown);
    EXPECT_EQ(zrstest::sha256Hex(r.body), zrstest::generatedBodySha256(kDown));
    EXPECT_EQ(r.chunked, chunkedDown);
    if (!chunkedDown) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(kDown));
    }
    EXPECT_EQ(r.header("X-Endpoint"), "1");
    ASSERT_EQ(rx.requestCount(), 1u);
    auto req = rx.requests()[0];
    EXPECT_EQ(req.target, "/api/v1/write/push");
    EXPECT_TRUE(req.chunked);
    EXPECT_EQ(req.bodySize, kUp);
    EXPECT_EQ(req.bodySha256, zrstest::sha256Hex(body));
    EXPECT_TRUE(req.signature.ok()) << req.signature.describe();
    EXPECT_EQ(req.header("X-Client"), "c");
  }
  EXPECT_EQ(counterValue(p.port(), "200"), 2);
  std::string err = p.stderrText();
  EXPECT_NE(err.find("DUMP REQUEST:"), std::string::npos);
  EXPECT_EQ(err.find("X-Client"), std::string::npos);  // the dump shows no client header
  EXPECT_NE(err.find("DUMP RESPONSE:"), std::string::npos);
}

TEST(ServerForwarding, ErrorAnswersAndTheirCounts) {
  Program p("", {{"AUTH_USERNAME", "alice"}, {"AUTH_PASSWORD", "pw"}});
  zrstest::Receiver rx(verifying(p));
  p.options().env["ENDPOINT"] = rx.url("/w");
  p.start();
  auto auth = std::make_pair(std::string("alice"), std::string("pw"));

  auto missing = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x"});
  EXPECT_EQ(missing.status, 401);
  auto wrong = zrstest::httpRequest(
      p.port(), {.method = "POST", .body = "x", .basicAuth = std::make_pair(std::string("alice"), std::string("no"))});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(rx.requestCount(), 0u);

  rx.setReply({.status = 503, .body = "busy"});
  auto busy = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x", .basicAuth = auth});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_TRUE(rx.requests().at(0).header("Authorization").empty());

  rx.setReply({.fault = zrstest::Reply::Fault::CloseBeforeAnswer});
  auto none = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x", .basicAuth = auth});
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(none.body.empty());

  EXPECT_EQ(counterValue(p.port(), "503"), 1);
  EXPECT_EQ(counterValue(p.port(), "502"), 1);
  EXPECT_EQ(counterValue(p.port(), "401"), 0);
  std::string err = p.stderrText();
  EXPECT_NE(err.find("Basic auth is missing"), std::string::npos);
  EXPECT_NE(err.find("Password provided is not correct for alice"), std::string::npos);
  EXPECT_NE(err.find("Response error: "), std::string::npos);
  EXPECT_NE(err.find("DUMP RESPONSE:"), std::string::npos);  // 503 dumped with dump off
}

TEST(ServerForwarding, UnaskedProtocolSwitchIsABadGateway) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  rx.setReply({.status = 101, .headers = {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}});
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.reason, "Bad Gateway");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(counterValue(p.port(), "502"), 1);
  EXPECT_EQ(counterValue(p.port(), "101"), 0);
  EXPECT_NE(p.stderrText().find("{\"level\":\"error\",\"message\":\"Response error: "), std::string::npos)
      << p.stderrText();
}

TEST(ServerForwarding, BadInputIsRefusedAndServingGoesOn) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // start of the answer; empty: closed without one
  } cases[] = {
      {"invalid method", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "HTTP/1.1 400"},
      {"oversized header block", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"bad escape in target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = rawExchange(p.port(), c.bytes);
    EXPECT_EQ(answer.substr(0, std::string(c.want).size()), c.want) << answer.substr(0, 200);
  }
  // Broken chunking: the endpoint sees the body break off; the client gets
  // no complete answer.
  std::string broken =
      rawExchange(p.port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab\r\nzz\r\n");
  EXPECT_EQ(broken.find("HTTP/1.1 200"), std::string::npos);

  auto ok = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/still"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(p.process().running());
}

// Over one kept-alive connection (so one loop), each path goes out under its
// own outbound target, repeats included.
TEST(ServerForwarding, EachPathKeepsItsOwnOutboundTarget) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  zrstest::HttpClient client(p.port());
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/a", "/w/a"}, {"/b/c", "/w/b/c"}, {"/a", "/w/a"}, {"/a%20b", "/w/a%20b"}, {"/", "/w"}, {"/b/c", "/w/b/c"}};
  for (const auto& [path, outbound] : paths) {
    auto r = client.send({.method = "POST", .target = path, .body = "x"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << path;
  }
  auto seen = rx.requests();
  ASSERT_EQ(seen.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[i].target, paths[i].second) << paths[i].first;
}

TEST(ServerTls, ListenerSpeaksTls12Only) {
  zrstest::TempDir certDir;
  auto files = zrstest::writeTestCertificates(certDir.path());
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"TLS_KEY", files.key}, {"TLS_CERT", files.cert}});
  p.start();
  EXPECT_NE(p.stderrText().find("Start application (https) on 127.0.0.1:"), std::string::npos);

  ClientOptions tls12{
      .tls = true, .caFile = files.caCert, .tlsMinVersion = TLS1_2_VERSION, .tlsMaxVersion = TLS1_3_VERSION};
  auto r = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"}, tls12);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);

  ClientOptions tls13{
      .tls = true, .caFile = files.caCert, .tlsMinVersion = TLS1_3_VERSION, .tlsMaxVersion = TLS1_3_VERSION};
  auto refused = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"}, tls13);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(p.process().waitForStderr("http: TLS handshake error from 127.0.0.1:", 5s)) << p.stderrText();

  // Plain HTTP on the TLS port gets no answer of substance, and serving goes on.
  rawExchange(p.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  auto again = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/x"}, tls12);
  EXPECT_EQ(again.status, 200);
}

TEST(ServerTls, OutboundTlsTrustsTheConfiguredRoots) {
  zrstest::TempDir certDir;
  auto files = zrstest::writeTestCertificates(certDir.path());
  zrstest::ReceiverOptions ro;
  ro.certFile = files.cert;
  ro.keyFile = files.key;
  zrstest::Receiver rx(ro);
  Program p(rx.localhostUrl("/w"), {{"SSL_CERT_FILE", files.caCert}});
  p.start();
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .body = "abc"});
  EXPECT_EQ(r.status, 200) << p.stderrText();
  ASSERT_EQ(rx.requestCount(), 1u);
  EXPECT_EQ(rx.requests()[0].body, "abc");

  // Without the test CA the endpoint's certificate is not trusted: no answer.
  Program untrusted(rx.localhostUrl("/w"), {{"TLS_INSECURE_SKIP_VERIFY", "true"}});
  untrusted.start();
  auto refused = zrstest::httpRequest(untrusted.port(), {.method = "POST", .body = "abc"});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(rx.requestCount(), 1u);
}

TEST(ServerProxy, OutboundRequestsGoThroughTheConfiguredProxy) {
  zrstest::HttpProxy proxy;
  // A name that is not loopback, so the proxy is used; the test proxy refuses
  // to reach it and answers 403 itself.
  Program p("http://endpoint.invalid/w", {{"PROXY_HTTP_PROXY", proxy.url()}});
  p.start();
  EXPECT_NE(p.stderrText().find("Proxy settings found in the configuration. Initialize proxy settings ..."),
            std::string::npos);
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/x", .body = "abc"});
  EXPECT_EQ(r.status, 403);
  ASSERT_TRUE(proxy.waitForRequests(1, 5s));
  auto seen = proxy.requests()[0];
  EXPECT_EQ(seen.target, "http://endpoint.invalid/w/x");
  EXPECT_TRUE(seen.refused);
}

TEST(ServerFault, UnwritableTokenFileEndsOnlyThatRequest) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  const auto token = zrstest::useExpiringToken(p);
  const std::string& tokenFile = token.file;
  p.start();
  ASSERT_NE(p.stderrText().find("is in the right range"), std::string::npos) << p.stderrText();
  // The renewal cannot write: the directory is gone.
  std::filesystem::remove_all(token.dir);
  token.waitUntilExpired();

  std::string answer = rawExchange(p.port(), "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(answer, "");  // closed without an answer
  EXPECT_TRUE(p.process().waitForStderr(tokenFile, 5s)) << p.stderrText();
  EXPECT_EQ(rx.requestCount(), 0u);
  EXPECT_EQ(counterValue(p.port(), "200"), 0);
  auto metrics = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"});
  EXPECT_NE(metrics.body.find("\nzel_request_signer_signing_failures_total 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\nzel_request_signer_exchanges_in_flight 0\n"), std::string::npos) << metrics.body;

  std::filesystem::create_directory(token.dir);
  auto ok = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/w", .body = "abc"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(rx.requestCount(), 1u);
  EXPECT_TRUE(zrstest::fileExists(tokenFile));
  EXPECT_TRUE(p.process().running());
}

// A log file that cannot be written: the lines go to standard error, with
// one line saying why, until the file can be written again.
TEST(ServerLogFile, UnwritableLogFileFallsBackToStandardError) {
  if (std::filesystem::exists("/var/log/zel-request-signer")) GTEST_SKIP() << "the log directory exists here";
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"LOGGER_FILE", "true"}, {"AUTH_USERNAME", "alice"}, {"AUTH_PASSWORD", "pw"}});
  const std::string logFile = p.dir().file("zel-request-signer.log");
  std::filesystem::create_directory(logFile);  // no file can be opened under that name
  p.start();
  ASSERT_TRUE(p.process().waitForStderr("Cannot write the log file", 5s)) << p.stderrText();
  EXPECT_TRUE(p.process().waitForStderr("Start application", 5s)) << p.stderrText();

  std::filesystem::remove(logFile);
  EXPECT_EQ(zrstest::httpRequest(p.port(), {.method = "POST", .body = "x"}).status, 401);
  EXPECT_TRUE(p.process().waitForStderr("can be written again", 5s)) << p.stderrText();
  std::string err = p.stderrText();
  EXPECT_EQ(err.find("Cannot write the log file"), err.rfind("Cannot write the log file")) << err;
  EXPECT_EQ(err.find("Basic auth is missing"), std::string::npos) << err;
  EXPECT_NE(zrstest::readFile(logFile).find("Basic auth is missing"), std::string::npos);
}

}  // namespace
