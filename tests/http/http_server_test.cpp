// The inbound HTTP server on its own: status lines, the router's redirect
// page, and the TLS listener's certificate loading and connection close.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/certs.h"
#include "support/files.h"
#include "support/net.h"

namespace proxy::http {
namespace {

using namespace std::chrono_literals;

TEST(StatusText, RegisteredPhrasesOnlyAndGenericTextForTheRest) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "OK"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {502, "Bad Gateway"},
      // Common but unregistered, or registered as unused.
      {306, "status code 306"},
      {418, "status code 418"},
      {444, "status code 444"},
      {499, "status code 499"},
      {599, "status code 599"},
      {299, "status code 299"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.status), c.want) << c.status;
}

// Keeps what a handler wrote, for handlers called directly.
class RecordingWriter final : public ResponseWriter {
 public:
  bool writeHead(int s, const HeaderMap& h, std::optional<uint64_t>) override {
    status = s;
    headers = h;
    return true;
  }
  bool write(std::string_view data) override {
    body.append(data);
    return true;
  }
  bool finish() override { return true; }
  void abort() override {}
  bool headWritten() const override { return status != 0; }

  int status = 0;
  HeaderMap headers;
  std::string body;
};

TEST(RouterRedirect, PageEscapesTheTarget) {
  Router router;
  router.handleAll([](ResponseWriter& w, Request&) { w.answer(200, {}, "forwarded"); });
  Request r;
  r.method = "GET";
  r.path = "/a//b";
  r.rawQuery = "x=1&y='\"><script>";
  RecordingWriter w;
  router(w, r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.get("Location"), "/a/b?x=1&y='\"><script>");
  EXPECT_EQ(w.body, "<a href=\"/a/b?x=1&amp;y=&#39;&#34;&gt;&lt;script&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ListenerTls, LoadFailuresSayWhy) {
  zrstest::TempDir dir;
  auto files = zrstest::writeTestCertificates(dir.path());
  auto other = zrstest::TestCa().writeServerFiles(dir.path(), {}, "other");
  zrstest::writeFile(dir.file("garbage.pem"), "not a PEM file\n");
  struct Case {
    const char* name;
    std::string cert, key, want;  // the start of the error's text
  } cases[] = {
      {"no certificate file", dir.file("nocert.pem"), files.key,
       "open " + dir.file("nocert.pem") + ": no such file or directory"},
      {"no key file", files.cert, dir.file("nokey.pem"),
       "open " + dir.file("nokey.pem") + ": no such file or directory"},
      {"certificate not PEM", dir.file("garbage.pem"), files.key,
       "open " + dir.file("garbage.pem") + ": not a PEM certificate ("},
      {"key not PEM", files.cert, dir.file("garbage.pem"),
       "open " + dir.file("garbage.pem") + ": not a PEM private key ("},
      {"key of another certificate", files.cert, other.key, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading comes before listening, so the call returns with the failure.
    auto r = listenAndServe(
        "127.0.0.1:0", [](ResponseWriter&, Request&) {}, TlsSettings{c.cert, c.key, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, c.want.size()), c.want) << r.error();
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

TEST(ListenerTls, AnswerEndingAtCloseIsFollowedByCloseNotify) {
  zrstest::TempDir dir;
  auto files = zrstest::writeTestCertificates(dir.path());
  uint16_t port = zrstest::freePort();
  std::thread([port, files] {
    // No length: an HTTP/1.0 client learns the end of this body only from
    // the end of the connection.
    auto r = listenAndServe(
        "127.0.0.1:" + std::to_string(port),
        [](ResponseWriter& w, Request&) {
          w.writeHead(200, {}, std::nullopt);
          w.write("the whole answer");
          w.finish();
        },
        TlsSettings{files.cert, files.key, {}});
    std::fprintf(stderr, "listener ended: %s\n", r.error().c_str());
  }).detach();
  ASSERT_TRUE(zrstest::waitForPort(port, 10s));

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string request = "GET /x HTTP/1.0\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string answer;
  char buf[4096];
  int n = 0;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  int why = SSL_get_error(ssl.get(), n);
  ERR_clear_error();
  ::close(fd);
  EXPECT_NE(answer.find("\r\n\r\nthe whole answer"), std::string::npos) << answer;
  // A clean end, not a connection that merely stopped.
  EXPECT_EQ(why, SSL_ERROR_ZERO_RETURN);
}

}  // namespace
}  // namespace proxy::http
