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

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/router.h"
#include "http/status_text.h"
#include "support/certs.h"
#include "support/files.h"
#include "support/net.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "support/server_thread.h"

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

TEST(RouterRedirect, PageEscapesTheTarget) {
  Router router;
  router.handleAll([](ResponseWriter& w, Request&) -> Task<void> { co_await w.answer(200, {}, "forwarded"); });
  Request r;
  r.method = "GET";
  r.path = "/a//b";
  r.rawQuery = "x=1&y='\"><script>";
  zrstest::RecordingWriter w;
  zrstest::runTask(router(w, r));
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.get("Location"), "/a/b?x=1&y='\"><script>");
  EXPECT_EQ(w.body, "<a href=\"/a/b?x=1&amp;y=&#39;&#34;&gt;&lt;script&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ListenAddress, MalformedAddressesSayWhy) {
  struct Case {
    std::string address, want;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:8a", "listen tcp 127.0.0.1:8a: address 127.0.0.1:8a: invalid port"},
      // Bytes from 0x80 on, among them ones that read as digits in some locales.
      {"127.0.0.1:8\xb2", "listen tcp 127.0.0.1:8\xb2: address 127.0.0.1:8\xb2: invalid port"},
      {"127.0.0.1:\xd9\xa3", "listen tcp 127.0.0.1:\xd9\xa3: address 127.0.0.1:\xd9\xa3: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      // A host configured with a port of its own, then the configured port.
      {"[::1]:80:61095", "listen tcp [::1]:80:61095: address [::1]:80:61095: too many colons in address"},
      {"[::1]x:61095", "listen tcp [::1]x:61095: address [::1]x:61095: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = Server::listen(c.address, std::nullopt, 1);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error(), c.want);
  }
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
    auto r = Server::listen("127.0.0.1:0", TlsSettings{c.cert, c.key, {}}, 1);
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
  // No length: an HTTP/1.0 client learns the end of this body only from the
  // end of the connection.
  zrstest::ServerThread server(
      [](ResponseWriter& w, Request&) -> Task<void> {
        w.writeHead(200, {}, std::nullopt);
        co_await w.write("the whole answer");
        co_await w.finish();
      },
      TlsSettings{files.cert, files.key, {}});
  const uint16_t port = server.port();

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

// A plain client socket with a receive time limit.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Everything until the server closes the connection (or 10 s pass).
  std::string readToClose() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until text has arrived (or the connection ends).
  std::string readUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only; the answer can still be read.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_;
  bool connected_ = false;
};

Task<void> answerOk(ResponseWriter& w, Request&) { co_await w.answer(200, {}, "ok"); }

// Waits on the connection's loop without holding it.
Task<void> sleepOnLoop(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

constexpr ServerLimits kShortLimits{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};

// Reads the answer to one request on a kept-alive connection, then waits for
// the server to close it: how long that took, or nullopt when it stayed open.
std::optional<std::chrono::steady_clock::duration> closedAfterAnswer(RawClient& client) {
  if (client.readUntil("ok").find("HTTP/1.1 200 OK") == std::string::npos) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  if (!client.readToClose().empty()) return std::nullopt;
  return std::chrono::steady_clock::now() - start;
}

TEST(ServerLimits, SilentAndIdleConnectionsAreClosedAfterTheirLimits) {
  ServerLimits limits = kShortLimits;
  limits.idle = 2s;
  zrstest::ServerThread server(answerOk, std::nullopt, limits);

  // A connection that sends nothing: closed once the head limit has passed
  // since it was accepted.
  RawClient silent(server.port());
  ASSERT_TRUE(silent.connected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readToClose(), "");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  // The first head counts from the accept, not from its first byte.
  RawClient late(server.port());
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(late.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(late.readToClose(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);

  // A later head begun and never finished: closed once the head limit has
  // passed since its first byte.
  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(slow.readUntil("ok").find("HTTP/1.1 200 OK"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // idle, past the head limit but within the idle one
  ASSERT_TRUE(slow.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.readToClose(), "");
  waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);

  // Kept alive between requests for the idle limit, then closed.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto closed = closedAfterAnswer(idle);
  ASSERT_TRUE(closed.has_value());
  EXPECT_GE(*closed, 1900ms);
  EXPECT_LT(*closed, 6s);
}

TEST(ServerLimits, ZeroIdleLimitKeepsAConnectionAsLongAsTheClient) {
  ServerLimits limits = kShortLimits;
  limits.idle = 0s;
  zrstest::ServerThread server(answerOk, std::nullopt, limits);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(client.readUntil("ok").find("HTTP/1.1 200 OK"), std::string::npos);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(client.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(client.readUntil("ok").find("HTTP/1.1 200 OK"), std::string::npos);
}

// A loop keeps the last short target it parsed: each request of a kept-alive
// connection must still see the path and query of its own target.
TEST(ServerRequests, EachRequestSeesItsOwnPathAndQuery) {
  zrstest::ServerThread server([](ResponseWriter& w, Request& r) -> Task<void> {
    co_await w.answer(200, {}, "[" + r.path + "|" + r.rawQuery + "]");
  });
  const std::string longPath = "/" + std::string(2000, 'p');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a?x=1", "[/a|x=1]"},
      {"/a", "[/a|]"},
      {"/a?y=2", "[/a|y=2]"},
      {"/a", "[/a|]"},
      {"/%61b", "[/ab|]"},
      {"/ab", "[/ab|]"},
      {longPath, "[" + longPath + "|]"},
      {"/ab?", "[/ab|]"},
      {"/a", "[/a|]"},
      {longPath + "?q", "[" + longPath + "|q]"},
      {longPath, "[" + longPath + "|]"},
  };
  RawClient client(server.port());
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target.substr(0, 20));
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.readUntil(want).find(want), std::string::npos);
  }
}

// Requests a client pipelines are read and answered at once when the
// handler answers without waiting (a refused login, a health check). Another
// client on the same loop is served among them, not after the last: its
// request is sent while the first of them is being served.
TEST(ServerRequests, APipeliningClientDoesNotHoldTheLoop) {
  std::mutex m;
  std::vector<std::string> served;
  std::optional<RawClient> other;
  zrstest::ServerThread server([&](ResponseWriter& w, Request& r) -> Task<void> {
    {
      std::lock_guard<std::mutex> lock(m);
      served.push_back(r.path);
    }
    if (r.path == "/trigger") {
      EXPECT_TRUE(other->send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    co_await w.answer(200, {}, "[" + r.path + "]");
  });
  other.emplace(server.port());
  ASSERT_TRUE(other->connected());
  // Accepted and waiting for its next request before the burst comes.
  ASSERT_TRUE(other->send("GET /other-first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(other->readUntil("[/other-first]").find("[/other-first]"), std::string::npos);

  RawClient pipelining(server.port());
  ASSERT_TRUE(pipelining.connected());
  std::string burst = "GET /trigger HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 1000; ++i) burst += "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  burst += "GET /last HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answers;
  {
    std::jthread reader([&] { answers = pipelining.readUntil("[/last]"); });
    EXPECT_TRUE(pipelining.send(burst));
  }
  EXPECT_NE(answers.find("[/last]"), std::string::npos);
  EXPECT_NE(other->readUntil("[/other]").find("[/other]"), std::string::npos);

  std::lock_guard<std::mutex> lock(m);
  const auto at = [&](const std::string& path) {
    return std::find(served.begin(), served.end(), path) - served.begin();
  };
  EXPECT_LT(at("/other"), at("/last")) << "served after " << at("/other") - 1 << " pipelined requests";
}

TEST(ServerLimits, StalledBodyEndsTheExchange) {
  std::atomic<bool> failed{false};
  zrstest::ServerThread server(
      [&failed](ResponseWriter& w, Request& r) -> Task<void> {
        char buf[64];
        for (;;) {
          auto n = co_await r.body->read(buf, sizeof buf);
          if (!n) {
            failed = true;
            co_return;
          }
          if (*n == 0) break;
        }
        co_await w.answer(200, {}, "read");
      },
      std::nullopt, kShortLimits);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.readToClose().find("read"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The handler learns it a moment after the client sees the close.
  for (int i = 0; i < 200 && !failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(failed.load());
}

// Reads the request body, then waits up to a second on something other than
// the client, cut short when told the client left (counted in gone), and
// answers with the request's path.
Handler waitingHandler(std::atomic<int>& gone) {
  return [&gone](ResponseWriter& w, Request& r) -> Task<void> {
    auto left = std::make_shared<bool>(false);
    r.onClientGone = [&gone, left] {
      ++gone;
      *left = true;
    };
    // The watch begins once the request has been read whole.
    char buf[8];
    for (;;) {
      auto n = co_await r.body->read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    for (int i = 0; i < 20 && !*left; ++i) co_await sleepOnLoop(50ms);
    r.onClientGone = nullptr;
    const std::string body = "answer to " + r.path;
    co_await w.answer(200, {}, body);
  };
}

bool waitForCount(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 250 && count.load() < want; ++i) std::this_thread::sleep_for(20ms);
  return count.load() >= want;
}

TEST(ServerClientWatch, AResetIsALeavingAHalfCloseIsNot) {
  std::atomic<int> gone{0};
  zrstest::ServerThread server(waitingHandler(gone));

  RawClient leaving(server.port());
  ASSERT_TRUE(leaving.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  std::this_thread::sleep_for(200ms);
  leaving.reset();
  EXPECT_TRUE(waitForCount(gone, 1));

  // Sent its request and ended its side, as some HTTP/1.0 tools do: still
  // there to read the answer.
  RawClient halfClosed(server.port());
  ASSERT_TRUE(halfClosed.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  halfClosed.shutdownSend();
  const std::string answer = halfClosed.readToClose();
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("answer to /b"), std::string::npos) << answer;
  EXPECT_EQ(gone.load(), 1);
}

// A TLS client on a plain socket, every read bounded by a time limit.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port) : ctx_(SSL_CTX_new(TLS_client_method())), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsClient() { close(); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view text) {
    return SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  std::string readUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    return out;
  }
  // Sends close_notify without waiting for the server's.
  void closeNotify() { SSL_shutdown(ssl_.get()); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_;
  bool connected_ = false;
};

TEST(ServerClientWatch, TlsClientLeavingIsToldAndAPipelinedRequestIsKept) {
  zrstest::TempDir dir;
  auto files = zrstest::writeTestCertificates(dir.path());
  std::atomic<int> gone{0};
  zrstest::ServerThread server(waitingHandler(gone), TlsSettings{files.cert, files.key, {}});
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    bool closeNotify;  // else the connection is cut without one
  } cases[] = {{"close_notify", true}, {"cut", false}};
  int left = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request));
    std::this_thread::sleep_for(200ms);
    if (c.closeNotify) client.closeNotify();
    client.close();
    EXPECT_TRUE(waitForCount(gone, ++left));
  }

  // The next request, sent while the first one's handler waits, is no
  // leaving and is served after it.
  TlsClient pipelining(server.port());
  ASSERT_TRUE(pipelining.connected());
  ASSERT_TRUE(pipelining.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(pipelining.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answers = pipelining.readUntil("answer to /second");
  const size_t first = answers.find("answer to /first");
  EXPECT_NE(first, std::string::npos) << answers;
  EXPECT_LT(first, answers.find("answer to /second")) << answers;
  EXPECT_EQ(gone.load(), left);
}

TEST(ServerStop, InFlightExchangesFinishIdleOnesCloseStuckOnesAreCut) {
  std::atomic<int> started{0};
  auto server = std::make_unique<zrstest::ServerThread>(
      [&started](ResponseWriter& w, Request& r) -> Task<void> {
        ++started;
        // "/stuck" outlasts the grace period, "/slow" does not.
        co_await sleepOnLoop(r.path == "/stuck" ? 10s : 300ms);
        co_await w.answer(200, {}, "done");
      },
      std::nullopt, kShortLimits);
  const uint16_t port = server->port();
  RawClient idle(port);
  RawClient slow(port);
  RawClient stuck(port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 250 && started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // stops and waits
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string answer = slow.readToClose();
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(idle.readToClose(), "");
  EXPECT_EQ(stuck.readToClose(), "");
}

TEST(ServerStop, CountsTheConnectionsCut) {
  auto listening = Server::listen("127.0.0.1:0", std::nullopt, 2, kShortLimits);
  ASSERT_TRUE(listening.ok()) << listening.error();
  auto server = std::move(listening).value();
  std::thread serving([&server] {
    Handler stuck = [](ResponseWriter& w, Request&) -> Task<void> {
      co_await sleepOnLoop(10s);
      co_await w.answer(200, {}, "late");
    };
    (void)server->run({stuck, stuck});
  });
  RawClient a(server->port());
  RawClient b(server->port());
  ASSERT_TRUE(a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  server->stop();
  serving.join();
  EXPECT_EQ(server->connectionsCut(), 2U);
}

// How the writer frames what a handler gives, and whether the connection
// carries another request after: a head not sent yet can be taken back, a
// body that breaks its announced length ends the connection.
TEST(ServerAnswers, FramingAndWhetherTheConnectionIsKept) {
  using Give = std::function<Task<void>(ResponseWriter&)>;
  struct Case {
    const char* name;
    std::string request;
    Give give;
    std::vector<std::string> want;
    std::string unwanted;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"head taken back",
       "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         w.writeHead(200, {}, 5);
         if (w.retractHead()) {
           co_await w.answer(503, {}, "later");
         }
       },
       {"HTTP/1.1 503", "later"},
       "200 OK",
       true},
      {"head sent is not taken back",
       "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         w.writeHead(200, {}, std::nullopt);
         co_await w.write("abc");
         const std::string said = w.retractHead() ? "taken" : "kept";
         co_await w.write(said);
         co_await w.finish();
       },
       {"Transfer-Encoding: chunked", "3\r\nabc\r\n4\r\nkept\r\n0\r\n\r\n"},
       "taken",
       true},
      {"body short of its length",
       "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         w.writeHead(200, {}, 10);
         co_await w.write("abc");
         co_await w.finish();
       },
       {"Content-Length: 10", "\r\n\r\nabc"},
       "",
       false},
      {"body past its length",
       "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         w.writeHead(200, {}, 3);
         co_await w.write("abcdef");
         co_await w.finish();
       },
       {"Content-Length: 3", "\r\n\r\nabc"},
       "abcd",
       false},
      {"HEAD",
       "HEAD /4 HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> { co_await w.answer(200, {}, "body"); },
       {"Content-Length: 4"},
       "body",
       true},
      {"HTTP/1.0 without a length",
       "GET /5 HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w) -> Task<void> {
         w.writeHead(200, {}, std::nullopt);
         co_await w.write("abc");
         co_await w.finish();
       },
       {"Connection: close", "\r\n\r\nabc"},
       "Transfer-Encoding",
       false},
  };
  zrstest::ServerThread server([&cases](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/next") {
      co_await w.answer(200, {}, "next");
      co_return;
    }
    co_await cases.at(std::stoul(r.path.substr(1))).give(w);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.readUntil(c.want.back());
    for (const auto& part : c.want) EXPECT_NE(answer.find(part), std::string::npos) << part << "\n" << answer;
    if (!c.unwanted.empty()) {
      EXPECT_EQ(answer.find(c.unwanted), std::string::npos) << answer;
    }
    client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.readUntil("next").find("next") != std::string::npos, c.kept);
  }
}

// Answers with the body it read in pieces smaller than the body, or with the
// error it got; /unread reads nothing, /next answers "next".
Task<void> echoBody(ResponseWriter& w, Request& r) {
  if (r.path == "/next") {
    co_await w.answer(200, {}, "next");
    co_return;
  }
  std::string got;
  while (r.path != "/unread") {
    char buf[7];
    auto n = co_await r.body->read(buf, sizeof buf);
    if (!n) {
      co_await w.answer(400, {}, "error: " + n.error());
      co_return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  co_await w.answer(200, {}, "[" + got + "]");
}

// However a body of known length arrives (with its head, after it, in
// pieces, with the next request right behind it, or left unread), the handler
// gets exactly its bytes and the next request on the connection is read
// whole; a body cut short is an error to the handler.
template <class Client>
void expectLengthBodiesReadExactly(uint16_t port) {
  const auto head = [](const char* path) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // with a pause between them
    std::string want;
  };
  const std::vector<Case> cases = {
      {"with its head", {head("/b") + "abcdefghij"}, "[abcdefghij]"},
      {"after its head", {head("/b"), "abcdefghij"}, "[abcdefghij]"},
      {"in pieces", {head("/b") + "ab", "cdef", "ghij"}, "[abcdefghij]"},
      {"next request behind it", {head("/b"), "abcdefghij" + next}, "[abcdefghij]"},
      {"unread", {head("/unread"), "abcdefghij"}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    for (const auto& part : c.sends) {
      ASSERT_TRUE(client.send(part));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string answer = client.readUntil(c.want);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.want), std::string::npos) << answer;
    if (c.sends.back().find("/next") == std::string::npos) {
      ASSERT_TRUE(client.send(next));
    }
    // The answer to the next request may have come with the first.
    std::string rest = answer.substr(std::min(answer.size(), answer.find(c.want) + c.want.size()));
    if (rest.find("\r\n\r\nnext") == std::string::npos) rest += client.readUntil("\r\n\r\nnext");
    EXPECT_NE(rest.find("\r\n\r\nnext"), std::string::npos) << rest;
  }

  Client cut(port);
  ASSERT_TRUE(cut.connected());
  ASSERT_TRUE(cut.send(head("/b")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(cut.send("abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if constexpr (std::is_same_v<Client, TlsClient>) {
    cut.closeNotify();
  } else {
    cut.shutdownSend();
  }
  const std::string answer = cut.readUntil("unexpected EOF");
  EXPECT_NE(answer.find("error: unexpected EOF"), std::string::npos) << answer;
}

TEST(ServerBodies, ALengthBodyIsReadExactlyHoweverItArrives) {
  {
    SCOPED_TRACE("plain");
    zrstest::ServerThread server(echoBody);
    expectLengthBodiesReadExactly<RawClient>(server.port());
  }
  SCOPED_TRACE("TLS");
  zrstest::TempDir dir;
  auto files = zrstest::writeTestCertificates(dir.path());
  zrstest::ServerThread server(echoBody, TlsSettings{files.cert, files.key, {}});
  expectLengthBodiesReadExactly<TlsClient>(server.port());
}

// A body the client broke (bad chunk framing here) is answered by the
// handler alone, on a connection that then closes; a handler that gives no
// answer leaves it to the server's 400.
TEST(ServerAnswers, OnlyTheHandlerAnswersABrokenBody) {
  zrstest::ServerThread server([](ResponseWriter& w, Request& r) -> Task<void> {
    char buf[64];
    auto n = co_await r.body->read(buf, sizeof buf);
    if (!n && r.path == "/answers") {
      co_await w.answer(422, {}, "handler");
    }
  });
  const std::string broken = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {{"/answers", "HTTP/1.1 422 Unprocessable Content\r\n"}, {"/silent", "HTTP/1.1 400 Bad Request\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(std::string("POST ") + c.path + broken));
    const std::string answer = client.readToClose();
    EXPECT_EQ(answer.rfind(c.want, 0), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;  // one answer only
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace proxy::http
