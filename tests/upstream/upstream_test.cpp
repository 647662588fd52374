#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/eager_io.h"
#include "config/tls_ciphers.h"
#include "support/http_proxy.h"
#include "support/receiver.h"
#include "support/run_task.h"
#include "support/tcp_server.h"
#include "upstream/connection_pool.h"
#include "upstream/fixed_length_body.h"

namespace proxy {
namespace {

using zrstest::Receiver;
using zrstest::RecordedRequest;
using zrstest::Reply;

// Sets (or removes) an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every variable the client reads, so the host's settings cannot leak
// into a test.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      vars_.push_back(std::make_unique<EnvVar>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

struct Collected final : UpstreamSink {
  int heads = 0;
  int status = 0;
  std::string reason;
  HeaderMap headers;
  std::string body;
  size_t pieces = 0;
  size_t largest = 0;
  bool bodyBeforeHead = false;
  bool acceptBody = true;
  std::function<void(const char*, size_t)> onPiece;

  bool onHead(int s, const std::string& r, const HeaderMap& h) override {
    ++heads;
    status = s;
    reason = r;
    headers = h;
    return true;
  }
  Task<bool> onBody(const char* data, size_t len) override {
    if (heads == 0) bodyBeforeHead = true;
    if (onPiece) {
      onPiece(data, len);
    } else {
      body.append(data, len);
    }
    ++pieces;
    largest = std::max(largest, len);
    co_return acceptBody;
  }
};

// A request body from a function, piece by piece.
class FunctionBody final : public UpstreamBody {
 public:
  explicit FunctionBody(std::function<size_t(char*, size_t)> read) : read_(std::move(read)) {}
  Task<size_t> read(char* buf, size_t len) override { co_return read_(buf, len); }

 private:
  std::function<size_t(char*, size_t)> read_;
};

Url mustParse(const std::string& text) {
  auto url = parseUrl(text);
  if (!url) throw std::runtime_error(url.error());
  return *url;
}

UpstreamRequest get(const std::string& url) {
  UpstreamRequest r;
  r.method = "GET";
  r.url = mustParse(url);
  return r;
}

Reply ok(std::string body = "ok") { return Reply{.body = std::move(body)}; }

// The local endpoint, answering every request as handler says; over TLS with
// the context tls when given.
Receiver peerAnswering(std::function<Reply(const RecordedRequest&)> handler, SSL_CTX* tls = nullptr) {
  return Receiver({.tlsContext = tls, .handler = std::move(handler)});
}

ProxySelector proxiesFrom(std::map<std::string, std::string> vars) {
  auto owned = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return ProxySelector::fromEnvironment([owned](const char* name) -> const char* {
    auto it = owned->find(name);
    return it == owned->end() ? nullptr : it->second.c_str();
  });
}

class UpstreamTest : public ::testing::Test {
 protected:
  Result<int, UpstreamError> perform(UpstreamClient& client, const UpstreamRequest& request, UpstreamSink& sink) {
    return zrstest::runTask(io_, client.perform(request, sink));
  }
  UpstreamClient makeClient(UpstreamOptions options = {}) {
    return UpstreamClient(io_.get_executor(), std::move(options));
  }

  CleanEnvironment env_;
  boost::asio::io_context io_;
};

TEST_F(UpstreamTest, ForwardsMethodTargetAndHeadersWithoutAddingAny) {
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  UpstreamClient client = makeClient(UpstreamOptions{});
  UpstreamRequest req = get(peer.url("/api/write?a=1&b=%2F"));
  req.method = "DELETE";
  req.headers.add("X-Signature", "abc");
  req.headers.add("X-Multi", "one");
  req.headers.add("X-Multi", "two");
  req.headers.add("X-Empty", "");
  Collected got;
  auto result = perform(client, req, got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  ASSERT_EQ(peer.requests().size(), 1u);
  RecordedRequest seen = peer.requests()[0];
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/api/write?a=1&b=%2F");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(peer.port())},
      {"X-Signature", "abc"},
      {"X-Multi", "one"},
      {"X-Multi", "two"},
      {"X-Empty", ""},
  };
  EXPECT_EQ(seen.headers, expected);
}

// An IPv6 literal written without brackets still ends in its port: the last
// colon splits it off, as the URL parser read it.
TEST_F(UpstreamTest, UnbracketedIpv6HostReachesItsPort) {
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  UpstreamClient client = makeClient();
  Collected got;
  auto result = perform(client, get("http://::ffff:127.0.0.1:" + std::to_string(peer.port()) + "/x"), got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(*result, 200);
  ASSERT_EQ(peer.requests().size(), 1u);
}

TEST_F(UpstreamTest, RequestBodyGoesOutChunked) {
  std::mt19937 rng(7);
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (auto& ch : payload) ch = static_cast<char>(rng());

  // The whole body is kept, to be compared byte for byte.
  Receiver peer({.bodyCap = payload.size() + 1,
                 .handler = [](const RecordedRequest& r) { return ok(std::to_string(r.bodySize)); }});
  UpstreamClient client = makeClient(UpstreamOptions{});
  UpstreamRequest req;
  req.method = "POST";
  req.url = mustParse(peer.url("/push"));
  req.headers.set("Content-Type", "application/x-protobuf");
  // A stale framing header from the caller must not reach the wire.
  req.headers.set("Content-Length", "5");
  size_t offset = 0;
  std::uniform_int_distribution<size_t> piece(1, 70000);
  FunctionBody body([&](char* buf, size_t len) {
    size_t n = std::min({len, payload.size() - offset, piece(rng)});
    std::memcpy(buf, payload.data() + offset, n);
    offset += n;
    return n;
  });
  req.body = &body;
  Collected got;
  auto result = perform(client, req, got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  ASSERT_EQ(peer.requests().size(), 1u);
  RecordedRequest seen = peer.requests()[0];
  EXPECT_TRUE(seen.body == payload) << "body differs, " << seen.body.size() << " bytes arrived";
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen.count("Content-Length"), 0u);
  EXPECT_EQ(seen.header("Content-Type"), "application/x-protobuf");
}

TEST_F(UpstreamTest, RequestWithoutBodyCarriesNoTransferEncoding) {
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  UpstreamClient client = makeClient(UpstreamOptions{});
  for (const char* method : {"GET", "POST"}) {
    UpstreamRequest req = get(peer.url("/"));
    req.method = method;
    Collected got;
    ASSERT_TRUE(perform(client, req, got).ok());
  }
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen[0].count("Content-Length"), 0u);
  EXPECT_EQ(seen[1].count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].method, "POST");
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(UpstreamTest, LargeResponseIsStreamedInPieces) {
  constexpr uint64_t kTotal = 64ull << 20;
  Receiver peer =
      peerAnswering([](const RecordedRequest&) { return Reply{.generatedSize = kTotal, .chunkSize = 64 * 1024}; });
  UpstreamClient client = makeClient(UpstreamOptions{});
  uint64_t received = 0;
  bool inOrder = true;
  long before = residentBytes();
  long peak = before;
  Collected sink;
  sink.onPiece = [&](const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i)
      if (data[i] != zrstest::generatedByte(received + i)) inOrder = false;
    received += len;
    if (sink.pieces % 256 == 0) peak = std::max(peak, residentBytes());
  };
  auto result = perform(client, get(peer.url("/big")), sink);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(sink.pieces, 256u);
  EXPECT_LE(sink.largest, UpstreamConnection::kLongRelayBytes) << "the relay buffer is bounded";
  EXPECT_LT(peak - before, 16l << 20) << "resident memory grew while streaming";
}

// Reads and writes that complete at once never pass through the loop. A long
// body between an endpoint and a caller that are both always ready must
// still let other work on the loop run every so many bytes, and every so
// many pieces however small, either way: here a task that only asks for
// turns, counted against the bytes and pieces relayed.
TEST_F(UpstreamTest, LongBodiesLeaveTheLoopTurnsForOthers) {
  bool done = false;
  uint64_t turns = 0;
  auto other = [&]() -> Task<void> {
    while (!done) {
      // It keeps the loop busy: bounded, so that an exchange that never ends
      // fails the test rather than spinning until the test's time limit.
      if (++turns > 20'000'000) {
        ADD_FAILURE() << "the exchange did not end";
        co_return;
      }
      co_await boost::asio::post(io_, boost::asio::use_awaitable);
    }
  };
  // The most bytes, and pieces, relayed in a row while the other task waited.
  uint64_t seenTurns = 0;
  size_t bytesInARow = 0;
  size_t piecesInARow = 0;
  size_t mostBytes = 0;
  size_t mostPieces = 0;
  const auto piece = [&](size_t len) {
    const bool row = turns == seenTurns;
    bytesInARow = row ? bytesInARow + len : len;
    piecesInARow = row ? piecesInARow + 1 : 1;
    seenTurns = turns;
    mostBytes = std::max(mostBytes, bytesInARow);
    mostPieces = std::max(mostPieces, piecesInARow);
  };
  UpstreamClient client = makeClient(UpstreamOptions{});
  const auto run = [&](const UpstreamRequest& request, UpstreamSink& sink) {
    done = false;
    mostBytes = mostPieces = bytesInARow = piecesInARow = 0;
    auto exchange = [&]() -> Task<Result<int, UpstreamError>> {
      auto result = co_await client.perform(request, sink);
      done = true;
      co_return result;
    };
    boost::asio::co_spawn(io_, other(), boost::asio::detached);
    return zrstest::runTask(io_, exchange());
  };
  // 16 passes between turns at most, and a chunk of an answer takes two.
  constexpr size_t kPiecesAtMost = 32;

  const struct {
    const char* name;
    Reply reply;
  } answers[] = {
      {"an answer of known length", Reply{.generatedSize = 8ull << 20, .chunkSize = 1 << 20}},
      {"a chunked answer in small chunks", Reply{.generatedSize = 1 << 20, .chunked = true, .chunkSize = 64}},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    Receiver peer = peerAnswering([&c](const RecordedRequest&) { return c.reply; });
    Collected sink;
    uint64_t received = 0;
    sink.onPiece = [&](const char*, size_t len) {
      // A caller slow at first: the endpoint fills the connection meanwhile,
      // and every read after this one finds its piece there.
      if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      received += len;
      piece(len);
    };
    auto result = run(get(peer.url("/down")), sink);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(received, c.reply.generatedSize);
    EXPECT_LE(mostBytes, 2 * LoopTurns::kBodyBytes);
    EXPECT_LE(mostPieces, kPiecesAtMost);
  }

  const struct {
    const char* name;
    uint64_t total;
    size_t pieceAtMost;
  } requests[] = {
      {"a request body", 8ull << 20, SIZE_MAX},
      {"a request body in small pieces", 256 * 1024, 64},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.name);
    Receiver peer = peerAnswering([](const RecordedRequest& r) { return ok(std::to_string(r.bodySize)); });
    UpstreamRequest req;
    req.method = "POST";
    req.url = mustParse(peer.url("/up"));
    uint64_t sent = 0;
    FunctionBody body([&](char* buf, size_t len) {
      const size_t n = std::min<uint64_t>({len, c.pieceAtMost, c.total - sent});
      std::memset(buf, 'x', n);
      sent += n;
      piece(n);
      return n;
    });
    req.body = &body;
    Collected sink;
    auto result = run(req, sink);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(sink.body, std::to_string(c.total));
    EXPECT_LE(mostBytes, 2 * LoopTurns::kBodyBytes);
    EXPECT_LE(mostPieces, kPiecesAtMost);
  }
}

// A body of known length that comes after its head, in slow pieces, is
// handed on exactly, and the connection carries the next exchange. Bytes an
// endpoint sends beyond the body (a second answer nobody asked for) are
// neither taken into this answer nor handed to the next exchange.
TEST_F(UpstreamTest, SlowBodyOfKnownLengthIsHandedOnExactlyAndNothingPastIt) {
  constexpr uint64_t kSize = 40'000;  // in several reads: it comes 7,000 bytes at a time
  struct Case {
    const char* name;
    std::string after;
    int connections;
  } cases[] = {
      {"nothing after it: the connection is kept", "", 1},
      {"an unasked answer after it: the connection is not used again",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver peer = peerAnswering([&c](const RecordedRequest&) {
      return Reply{
          .generatedSize = kSize, .chunkSize = 7'000, .chunkDelay = std::chrono::milliseconds(5), .after = c.after};
    });
    UpstreamOptions options;
    options.progressTimeout = std::chrono::seconds(5);  // a read that waits past the body fails, not hangs
    UpstreamClient client = makeClient(std::move(options));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Collected got;
      auto result = perform(client, get(peer.url("/slow")), got);
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(got.body, zrstest::generatedBody(kSize));
    }
    EXPECT_EQ(peer.connectionCount(), c.connections);
  }
}

TEST_F(UpstreamTest, KeptAliveConnectionIsReusedAndConcurrentOnesArePooled) {
  // Answers that take a moment, so exchanges started together are all in
  // flight at once (one answered at once may finish before the next starts).
  Receiver peer = peerAnswering([](const RecordedRequest&) {
    Reply r = ok();
    r.delay = std::chrono::milliseconds(20);
    return r;
  });
  UpstreamOptions options;
  options.idlePerKey = 2;
  UpstreamClient client = makeClient(std::move(options));
  for (int i = 0; i < 3; ++i) {
    Collected got;
    auto result = perform(client, get(peer.url("/")), got);
    ASSERT_TRUE(result.ok()) << result.error().text;
  }
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_EQ(client.connectionsOpened(), 1u);
  EXPECT_EQ(client.connectionsReused(), 2u);

  // Four at once on the loop need four connections; only two stay idle.
  UpstreamRequest req = get(peer.url("/"));
  // Four exchanges at once on the loop; how many succeeded.
  auto fourAtOnce = [&] {
    int succeeded = 0;
    std::vector<Collected> sinks(4);
    for (auto& sink : sinks)
      boost::asio::co_spawn(
          io_,
          [&, sink = &sink]() -> Task<void> {
            auto r = co_await client.perform(req, *sink);
            if (r.ok()) ++succeeded;
          },
          boost::asio::detached);
    io_.restart();
    io_.run();
    return succeeded;
  };
  EXPECT_EQ(fourAtOnce(), 4);
  EXPECT_EQ(client.connectionsOpened(), 4u);
  EXPECT_EQ(peer.connectionCount(), 4);
  // Four at once again: the two kept ones are reused, two more are opened.
  EXPECT_EQ(fourAtOnce(), 4);
  EXPECT_EQ(client.connectionsOpened(), 6u) << "only two idle connections are kept per key";
  EXPECT_EQ(client.connectionsReused(), 5u);
}

// A peer that answers the first request on its first connection, then takes
// the second request on it and closes without a word; later connections are
// answered "fresh".
class ForgetfulPeer {
 public:
  ForgetfulPeer() : server_([this](zrstest::Connection& c) { serve(c); }) { server_.start(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  int accepted() const { return server_.connectionCount(); }

 private:
  static bool readHead(zrstest::Connection& c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
    }
    return true;
  }
  static void serve(zrstest::Connection& c) {
    if (!readHead(c)) return;
    const std::string answer = c.index() == 0
                                   ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                   : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nfresh";
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(answer), ec);
    if (c.index() == 0) readHead(c);
  }
  zrstest::TcpServer server_;
};

TEST_F(UpstreamTest, KeptConnectionIsClosedOnceItHasIdledTooLong) {
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  UpstreamOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  UpstreamClient client = makeClient(std::move(options));
  const UpstreamRequest req = get(peer.url("/"));
  // One exchange, returning as soon as it ends: the pool's alarm keeps the
  // loop busy until the idle limit.
  auto exchange = [&] {
    Collected got;
    std::optional<Result<int, UpstreamError>> result;
    boost::asio::co_spawn(
        io_,
        [&]() -> Task<void> {
          auto r = co_await client.perform(req, got);
          result.emplace(std::move(r));
        },
        boost::asio::detached);
    io_.restart();
    while (!result && io_.run_one() > 0) {
    }
    return result && result->ok();
  };
  ASSERT_TRUE(exchange());
  ASSERT_TRUE(exchange());
  EXPECT_EQ(client.connectionsOpened(), 1u) << "reused within the limit";
  EXPECT_EQ(client.idleConnections(), 1u);

  // Past the limit the loop closes it without waiting for the next request.
  io_.restart();
  io_.run_for(std::chrono::seconds(2));
  EXPECT_EQ(client.idleConnections(), 0u);
  ASSERT_TRUE(exchange());
  EXPECT_EQ(client.connectionsOpened(), 2u);
  EXPECT_EQ(peer.connectionCount(), 2);
}

// A body of known length handed over a few bytes at a time.
class PiecewiseBody final : public FixedLengthBody {
 public:
  PiecewiseBody(size_t size, size_t piece) : size_(size), piece_(piece) {}
  uint64_t length() const override { return size_; }
  bool ended() const override { return given_ == size_; }
  Task<size_t> read(char* buf, size_t len) override {
    const size_t n = std::min({len, piece_, size_ - given_});
    std::memset(buf, 'b', n);
    given_ += n;
    co_return n;
  }

 private:
  size_t size_;
  size_t piece_;
  size_t given_ = 0;
};

TEST_F(UpstreamTest, DeadKeptConnectionIsReplacedWhileTheBodyIsStillHeld) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<UpstreamBody>()> body;
  } cases[] = {
      {"a small body", [] { return std::make_unique<TextBody>("small body"); }},
      // The first read leaves room in the relay piece; the second ends the body.
      {"a body in two reads within one relay piece",
       [] {
         return std::make_unique<PiecewiseBody>(UpstreamConnection::kRelayBytes - 1000,
                                                UpstreamConnection::kRelayBytes / 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetfulPeer peer;
    UpstreamClient client = makeClient();
    Collected first;
    ASSERT_TRUE(perform(client, get(peer.url("/1")), first).ok());
    UpstreamRequest post = get(peer.url("/2"));
    post.method = "POST";
    const std::unique_ptr<UpstreamBody> body = c.body();
    post.body = body.get();
    Collected second;
    auto result = perform(client, post, second);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(second.body, "fresh");
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_EQ(client.connectionsReused(), 1u);
    EXPECT_EQ(client.connectionsOpened(), 2u);
  }
}

TEST_F(UpstreamTest, NegativeTimeoutFailsAtOnceWithoutConnecting) {
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  UpstreamClient client = makeClient(UpstreamOptions{-1, {}, {}});
  Collected got;
  auto start = std::chrono::steady_clock::now();
  auto result = perform(client, get(peer.url("/x")), got);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text,
            "Get \"" + peer.url("/x") + "\": dial tcp 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
  EXPECT_LT(took, std::chrono::milliseconds(100));
  EXPECT_EQ(got.heads, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.connectionCount(), 0);
}

TEST_F(UpstreamTest, ConnectLimitEndsAHangingConnect) {
  // A listener whose accept queue is full drops further connection attempts,
  // so a connect to it hangs until the limit ends it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  UpstreamClient client = makeClient(UpstreamOptions{1, {}, {}});
  Collected got;
  auto start = std::chrono::steady_clock::now();
  auto result = perform(client, get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), got);
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("i/o timeout"), std::string::npos) << result.error().text;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(UpstreamTest, FailuresBeforeAnyAnswer) {
  // A port that was just free: nothing listens there.
  uint16_t closedPort;
  {
    Receiver gone = peerAnswering([](const RecordedRequest&) { return ok(); });
    closedPort = gone.port();
  }
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); });
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::pair<std::string, std::string> header;
    std::string expectedStart;
    std::string expectedPart;
  };
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/w";
  const Case cases[] = {
      {"refused", "POST", refusedUrl, {}, "Post \"" + refusedUrl + "\": ", "onnect"},
      {"scheme", "GET", "ftp://127.0.0.1/x", {}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"", ""},
      {"empty url", "POST", "", {}, "Post \"\": unsupported protocol scheme \"\"", ""},
      {"no host", "GET", "http:///x", {}, "Get \"http:///x\": ", ""},
      {"bad method", "GE T", peer.url("/"), {}, "Ge t \"" + peer.url("/") + "\": net/http: invalid method", ""},
      {"header injection", "GET", peer.url("/"), {"X-A", "v\r\nX-Injected: 1"}, "", "invalid header field value"},
  };
  UpstreamClient client = makeClient(UpstreamOptions{});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UpstreamRequest req;
    if (!tc.url.empty()) req.url = mustParse(tc.url);
    req.method = tc.method;
    if (!tc.header.first.empty()) req.headers.add(tc.header.first, tc.header.second);
    Collected got;
    auto result = perform(client, req, got);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text.rfind(tc.expectedStart, 0), 0u) << result.error().text;
    EXPECT_NE(result.error().text.find(tc.expectedPart), std::string::npos) << result.error().text;
    EXPECT_EQ(got.heads, 0);
  }
  EXPECT_EQ(peer.connectionCount(), 0);
}

// Each fault, injected by a real local peer, comes back as its kind (the
// failure counter's reason and the access record's error) with the text the
// log has always shown.
TEST_F(UpstreamTest, FailureKindsOfRealFaults) {
  uint16_t closedPort;
  {
    Receiver gone = peerAnswering([](const RecordedRequest&) { return ok(); });
    closedPort = gone.port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  Receiver plain = peerAnswering([](const RecordedRequest&) { return ok(); });
  Receiver silent =
      peerAnswering([](const RecordedRequest&) { return Reply{.fault = Reply::Fault::CloseBeforeAnswer}; });
  Receiver cut = peerAnswering(
      [](const RecordedRequest&) { return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort"}; });
  Receiver garbled = peerAnswering([](const RecordedRequest&) { return Reply{.raw = "HTTP/1.1 2x0 OK\r\n\r\n"}; });
  Receiver crowded = peerAnswering([](const RecordedRequest&) {
    Reply r = ok();
    for (int i = 0; i < 300; ++i) r.headers.emplace_back("X-F" + std::to_string(i), "v");
    return r;
  });
  Receiver quiet = peerAnswering([](const RecordedRequest&) { return Reply{.fault = Reply::Fault::NeverAnswer}; });
  // Takes the connection and never says a word: a TLS handshake waits on it.
  zrstest::TcpServer mute([](zrstest::Connection& c) { c.sleepFor(std::chrono::seconds(10)); });
  mute.start();
  // Refuses every tunnel to a host that is not loopback.
  zrstest::HttpProxy refusing;
  struct Case {
    const char* name;
    std::string url;
    UpstreamOptions options;
    UpstreamFailure want;
    std::string textPart;  // what the log text says, as ever
  };
  const auto connectLimit = [](int64_t seconds) {
    UpstreamOptions options;
    options.connectTimeoutSeconds = seconds;
    return options;
  };
  UpstreamOptions stallLimit;
  stallLimit.progressTimeout = std::chrono::milliseconds(300);
  const auto via = [](const std::string& proxy) {
    UpstreamOptions options;
    options.proxies = proxiesFrom({{"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}});
    return options;
  };
  const std::string muteTls = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
  const Case cases[] = {
      {"unknown host", "http://no-such-host.invalid/", connectLimit(2), UpstreamFailure::Dns,
       "dial tcp: lookup no-such-host.invalid"},
      {"refused", "http://" + closed + "/", {}, UpstreamFailure::Connect, "dial tcp " + closed + ": connect: "},
      {"connect limit spent", plain.url("/"), connectLimit(-1), UpstreamFailure::Timeout, ": i/o timeout"},
      {"TLS to a plain peer",
       "https://127.0.0.1:" + std::to_string(plain.port()) + "/",
       {},
       UpstreamFailure::Tls,
       ": tls: "},
      {"TLS handshake past the connect limit", muteTls, connectLimit(1), UpstreamFailure::Timeout,
       "net/http: TLS handshake timeout"},
      {"closed before answering", silent.url("/"), {}, UpstreamFailure::Reset, "empty reply from server"},
      {"body cut short", cut.url("/"), {}, UpstreamFailure::Reset, "reading the answer: partial message"},
      {"malformed status line", garbled.url("/"), {}, UpstreamFailure::Other, "malformed HTTP response: "},
      {"more header fields than the cap", crowded.url("/"), {}, UpstreamFailure::Other, "malformed HTTP response: "},
      {"endpoint stalled", quiet.url("/"), stallLimit, UpstreamFailure::Stalled,
       "awaiting the answer: the endpoint made no progress (i/o timeout)"},
      {"unsupported scheme", "ftp://127.0.0.1/x", {}, UpstreamFailure::Other, "unsupported protocol scheme"},
      {"proxy refused", "http://endpoint.example/", via("http://" + closed), UpstreamFailure::Connect,
       "dial tcp " + closed + ": connect: "},
      {"proxy refused the tunnel", "https://endpoint.example/", via(refusing.url()), UpstreamFailure::Connect,
       "CONNECT tunnel failed, response 403"},
      {"TLS to a plain proxy", "https://endpoint.example/", via("https://127.0.0.1:" + std::to_string(plain.port())),
       UpstreamFailure::Tls, "proxyconnect tcp: tls: "},
      {"unusable proxy URL", "http://endpoint.example/", via("socks5://127.0.0.1:1"), UpstreamFailure::Connect,
       "proxyconnect tcp: unsupported proxy scheme"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UpstreamClient client = makeClient(tc.options);
    Collected got;
    auto result = perform(client, get(tc.url), got);
    ASSERT_FALSE(result.ok());
    EXPECT_STREQ(upstreamFailureName(result.error().kind), upstreamFailureName(tc.want)) << result.error().text;
    EXPECT_EQ(result.error().kind == UpstreamFailure::Stalled, tc.want == UpstreamFailure::Stalled);
    EXPECT_EQ(result.error().text.rfind("Get \"" + tc.url + "\": ", 0), 0u) << result.error().text;
    EXPECT_NE(result.error().text.find(tc.textPart), std::string::npos) << result.error().text;
  }
}

TEST_F(UpstreamTest, BrokenExchangesAfterTheHeadAndRecovery) {
  Receiver peer = peerAnswering([](const RecordedRequest& r) {
    Reply resp;
    if (r.target == "/short") {
      resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little";
    } else {
      resp.body = std::string(200000, 'x');
    }
    return resp;
  });
  UpstreamClient client = makeClient(UpstreamOptions{});

  Collected cut;
  auto result = perform(client, get(peer.url("/short")), cut);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(cut.heads, 1);

  // The receiver gives up in the middle of the body.
  Collected quitter;
  quitter.acceptBody = false;
  result = perform(client, get(peer.url("/long")), quitter);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(quitter.heads, 1);

  // The body source fails: the exception comes back to the caller.
  UpstreamRequest upload = get(peer.url("/long"));
  upload.method = "POST";
  FunctionBody throwing([](char*, size_t) -> size_t { throw std::runtime_error("inbound body lost"); });
  upload.body = &throwing;
  Collected none;
  EXPECT_THROW(perform(client, upload, none), std::runtime_error);
  FunctionBody aborting([](char*, size_t) { return UpstreamBody::kAbort; });
  upload.body = &aborting;
  EXPECT_FALSE(perform(client, upload, none).ok());

  // The client is still fine afterwards.
  Collected fine;
  result = perform(client, get(peer.url("/long")), fine);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(fine.body.size(), 200000u);
}

TEST_F(UpstreamTest, HeadAnswerWithALengthCarriesNoBody) {
  Receiver peer = peerAnswering([](const RecordedRequest& r) {
    if (r.method != "HEAD") return ok("after");
    // Content-Length: 100 on the answer to HEAD, and no body after it.
    return Reply{.generatedSize = 100};
  });
  UpstreamClient client = makeClient();
  UpstreamRequest req = get(peer.url("/"));
  req.method = "HEAD";
  Collected got;
  auto result = perform(client, req, got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Length"), "100");
  EXPECT_TRUE(got.body.empty());
  // The connection is still in step: the next answer comes on it.
  Collected next;
  ASSERT_TRUE(perform(client, get(peer.url("/")), next).ok());
  EXPECT_EQ(next.body, "after");
  EXPECT_EQ(peer.connectionCount(), 1);
}

TEST_F(UpstreamTest, RawRepliesAreReadTheWayTheirFramingSays) {
  struct Case {
    const char* what;
    std::string raw;
    std::optional<int> status;  // nullopt: the exchange fails
    int heads;
    std::string reason;
    std::vector<HeaderMap::Entry> headers;
    std::string body;
  } cases[] = {
      {"interim answers are skipped; the final head comes once, repeated headers in order",
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 503 Service Unavailable\r\n"
       "Set-Cookie: a=1\r\n"
       "Content-Type: text/plain\r\n"
       "Set-Cookie: b=2\r\n"
       "Content-Length: 4\r\n\r\n"
       "down",
       503,
       1,
       "Service Unavailable",
       {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2"}, {"Content-Length", "4"}},
       "down"},
      {"a chunked body is handed on decoded, without its coding, extensions or trailer",
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200,
       1,
       "OK",
       {{"Content-Type", "text/plain"}},
       "hello, world"},
      {"an empty coding list is no coding: the field is left out, the length kept",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 3\r\nX-A: a\r\n\r\nabc",
       200,
       1,
       "OK",
       {{"Content-Length", "3"}, {"X-A", "a"}},
       "abc"},
      // Transfer-Encoding beside Content-Length is how answers are smuggled.
      {"conflicting framing is refused before any head is handed on",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       std::nullopt,
       0,
       "",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver peer = peerAnswering([&c](const RecordedRequest&) { return Reply{.raw = c.raw}; });
    UpstreamClient client = makeClient();
    Collected got;
    auto result = perform(client, get(peer.url("/")), got);
    EXPECT_EQ(got.heads, c.heads);
    if (!c.status) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(*result, *c.status);
    EXPECT_EQ(got.status, *c.status);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_FALSE(got.bodyBeforeHead);
    EXPECT_EQ(got.headers.entries(), c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(UpstreamTest, CancelClosesTheExchangeAtOnce) {
  Receiver peer = peerAnswering([](const RecordedRequest&) {
    // A slow endpoint: a piece, then a long pause.
    return Reply{.generatedSize = 1 << 20, .chunkSize = 1, .chunkDelay = std::chrono::seconds(3)};
  });
  UpstreamClient client = makeClient();
  ExchangeCancel cancel;
  UpstreamRequest req = get(peer.url("/"));
  req.cancel = &cancel;
  Collected got;
  boost::asio::steady_timer timer(io_, std::chrono::milliseconds(200));
  timer.async_wait([&](boost::system::error_code) { cancel.cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto result = perform(client, req, got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("cancelled"), std::string::npos) << result.error().text;
  EXPECT_EQ(got.heads, 1);
  // The cut connection was not kept.
  EXPECT_EQ(client.connectionsOpened(), 1u);
  EXPECT_EQ(client.connectionsReused(), 0u);
}

// Proxies -------------------------------------------------------------------

TEST_F(UpstreamTest, PlainHttpGoesThroughTheProxyFromTheEnvironment) {
  Receiver proxy = peerAnswering([](const RecordedRequest&) { return ok("via proxy"); });
  Receiver origin = peerAnswering([](const RecordedRequest&) { return ok("direct"); });
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(var);
    EnvVar set(var, "http://127.0.0.1:" + std::to_string(proxy.port()));
    UpstreamOptions options;
    options.proxies = ProxySelector::fromEnvironment();
    UpstreamClient client = makeClient(std::move(options));
    Collected got;
    auto result = perform(client, get("http://endpoint.example:8080/api/v1/write?x=1"), got);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(got.body, "via proxy");
    // A loopback endpoint is always reached directly.
    Collected local;
    ASSERT_TRUE(perform(client, get(origin.url("/l")), local).ok());
    EXPECT_EQ(local.body, "direct");
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "http://endpoint.example:8080/api/v1/write?x=1");
    EXPECT_EQ(r.header("Host"), "endpoint.example:8080");
    EXPECT_EQ(r.count("Expect"), 0u);
  }
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST_F(UpstreamTest, ProxyUserInformationBecomesProxyAuthorization) {
  Receiver proxy = peerAnswering([](const RecordedRequest&) { return ok("via proxy"); });
  const std::string proxyUrl = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client = makeClient(UpstreamOptions{0, {}, proxiesFrom({{"HTTP_PROXY", proxyUrl}})});
  Collected got;
  auto result = perform(client, get("http://endpoint.example/x"), got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  auto seen = proxy.requests()[0];
  EXPECT_EQ(seen.target, "http://endpoint.example/x");
  EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");
}

// TLS -----------------------------------------------------------------------

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

KeyPtr newKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
X509Ptr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* san) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (san == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return cert;
}

class TlsUpstreamTest : public UpstreamTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("upstream_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    caKey_ = newKey();
    ca_ = makeCert(caKey_.get(), "Test Root", nullptr, caKey_.get(), nullptr);
    leafKey_ = newKey();
    leaf_ = makeCert(leafKey_.get(), "endpoint", ca_.get(), caKey_.get(), "IP:127.0.0.1,DNS:endpoint.example");
    caFile_ = (dir_ / "ca.pem").string();
    FILE* f = std::fopen(caFile_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, ca_.get());
    std::fclose(f);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A server context presenting the leaf; maxVersion 0 leaves it open.
  SslCtxPtr serverContext(int maxVersion = 0, const char* ciphers = nullptr) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), leaf_.get());
    SSL_CTX_use_PrivateKey(ctx.get(), leafKey_.get());
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx.get(), ciphers);
    return ctx;
  }

  std::filesystem::path dir_;
  KeyPtr caKey_, leafKey_;
  X509Ptr ca_, leaf_;
  std::string caFile_;
};

TEST_F(TlsUpstreamTest, PeerIsVerifiedAgainstTheTrustStore) {
  SslCtxPtr ctx = serverContext();
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok("secret"); }, ctx.get());
  const std::string byIp = peer.url("/s");
  const std::string byName = "https://localhost:" + std::to_string(peer.port()) + "/s";
  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::string url;
    bool succeeds;
  };
  const Case cases[] = {
      {"test CA trusted", caFile_, byIp, true},
      {"system store only", std::nullopt, byIp, false},
      {"name not in certificate", caFile_, byName, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The trust store is read when the client is made.
    EnvVar file("SSL_CERT_FILE", tc.certFile);
    UpstreamClient client = makeClient();
    Collected got;
    auto result = perform(client, get(tc.url), got);
    EXPECT_EQ(result.ok(), tc.succeeds) << (result.ok() ? "" : result.error().text);
    EXPECT_EQ(got.body, tc.succeeds ? "secret" : "");
    if (!tc.succeeds) {
      EXPECT_EQ(result.error().text.rfind("Get \"" + tc.url + "\": ", 0), 0u) << result.error().text;
    }
  }
}

TEST_F(TlsUpstreamTest, NewConnectionResumesTheLastSession) {
  // Each answer closes its connection, so every exchange needs a handshake.
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(maxVersion == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    SslCtxPtr ctx = serverContext(maxVersion);
    Receiver peer = peerAnswering(
        [](const RecordedRequest&) {
          Reply r = ok("x");
          r.closeConnection = true;
          return r;
        },
        ctx.get());
    EnvVar file("SSL_CERT_FILE", caFile_);
    UpstreamClient client = makeClient();
    for (int i = 0; i < 3; ++i) {
      Collected got;
      auto result = perform(client, get(peer.url("/r")), got);
      ASSERT_TRUE(result.ok()) << result.error().text;
    }
    EXPECT_EQ(peer.connectionCount(), 3);
    EXPECT_EQ(SSL_CTX_sess_hits(ctx.get()), 2) << "the second and third handshakes resume";
  }
}

TEST_F(TlsUpstreamTest, ConfiguredSuitesGovernTls12) {
  SslCtxPtr ctx = serverContext(TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256");
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok(); }, ctx.get());
  EnvVar file("SSL_CERT_FILE", caFile_);
  struct Case {
    std::vector<uint16_t> suites;
    bool succeeds;
  };
  for (const Case& tc : {Case{{0xC02C}, false}, Case{{0xC02C, 0xC02B}, true}, Case{{}, true}}) {
    SCOPED_TRACE(opensslCipherList(tc.suites));
    UpstreamClient client = makeClient(UpstreamOptions{0, tc.suites, {}});
    Collected got;
    auto result = perform(client, get(peer.url("/")), got);
    EXPECT_EQ(result.ok(), tc.succeeds) << (result.ok() ? "" : result.error().text);
  }
}

TEST(TlsCipherNames, AgreeWithOpenSsl) {
  // Every suite this OpenSSL (in its current provider set) knows and the
  // table names must carry the same name as OpenSSL gives it.
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(ctx);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
  int checked = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    auto code = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
    std::string_view ours = opensslCipherName(code);
    if (ours.empty()) continue;
    EXPECT_EQ(ours, SSL_CIPHER_get_name(c)) << std::hex << code;
    ++checked;
  }
  EXPECT_GE(checked, 8);
  EXPECT_EQ(opensslCipherList({0xC030, 0x1234, 0x002F}), "ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA");
  EXPECT_EQ(opensslCipherList({}), "");
}

// A proxy that only tunnels: it answers CONNECT for any target by connecting
// to one local port, then copies bytes both ways until either side closes.
// With tls it is spoken to over TLS (the tunnel then carries TLS inside TLS).
class TunnelProxy {
 public:
  explicit TunnelProxy(uint16_t targetPort, SSL_CTX* tls = nullptr) : targetPort_(targetPort), tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
      throw std::runtime_error("tunnel: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TunnelProxy() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requestLines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  bool waitFor(int fd, short events) {
    for (int i = 0; i < 200 && !stopping_; ++i) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!stopping_) {
      if (!waitFor(listenFd_, POLLIN)) continue;
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Blocking TLS reads must not hang the test when a peer goes quiet.
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ ? SSL_new(tls_) : nullptr, &SSL_free);
      if (ssl) SSL_set_fd(ssl.get(), client);
      if (!ssl || SSL_accept(ssl.get()) == 1) serve(client, ssl.get());
      ::close(client);
    }
  }

  // The client side, in the clear or through ssl.
  static ssize_t receive(int fd, SSL* ssl, char* buf, size_t size) {
    if (ssl == nullptr) return ::recv(fd, buf, size, 0);
    return SSL_read(ssl, buf, static_cast<int>(size));
  }
  static bool sendAll(int fd, SSL* ssl, const char* buf, size_t size) {
    if (ssl == nullptr) return ::send(fd, buf, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    return SSL_write(ssl, buf, static_cast<int>(size)) == static_cast<int>(size);
  }

  void serve(int client, SSL* ssl) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if ((ssl == nullptr || SSL_pending(ssl) == 0) && !waitFor(client, POLLIN)) return;
      ssize_t n = receive(client, ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(targetPort_);
    if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(target);
      return;
    }
    const char established[] = "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n";
    sendAll(client, ssl, established, sizeof established - 1);
    for (int idle = 0; idle < 200 && !stopping_;) {
      pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
      const bool buffered = ssl != nullptr && SSL_pending(ssl) > 0;
      if (!buffered && ::poll(p, 2, 50) <= 0) {
        ++idle;
        continue;
      }
      if (buffered) p[0].revents = POLLIN;
      idle = 0;
      bool open = true;
      if (p[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = receive(client, ssl, buf, sizeof buf);
        open = n > 0 && ::send(target, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::recv(target, buf, sizeof buf, 0);
        open = n > 0 && sendAll(client, ssl, buf, static_cast<size_t>(n));
      }
      if (!open) break;
    }
    ::close(target);
  }

  uint16_t targetPort_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TlsUpstreamTest, HttpsGoesThroughAProxyTunnelWithTheEndpointVerified) {
  SslCtxPtr ctx = serverContext();
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok("tunnelled"); }, ctx.get());
  TunnelProxy proxy(peer.port());
  EnvVar file("SSL_CERT_FILE", caFile_);
  const std::string proxyUrl = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client = makeClient(UpstreamOptions{0, {}, proxiesFrom({{"HTTPS_PROXY", proxyUrl}})});
  Collected got;
  auto result = perform(client, get("https://endpoint.example:8443/api/v1/write"), got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.body, "tunnelled");
  EXPECT_FALSE(got.headers.has("X-Proxy"));
  ASSERT_EQ(proxy.requestLines().size(), 1u);
  EXPECT_EQ(proxy.requestLines()[0], "CONNECT endpoint.example:8443 HTTP/1.1");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/api/v1/write");
  EXPECT_EQ(peer.requests()[0].count("Proxy-Authorization"), 0u) << "the proxy's credentials stay with the proxy";

  // A second exchange reuses the tunnel.
  Collected again;
  ASSERT_TRUE(perform(client, get("https://endpoint.example:8443/again"), again).ok());
  EXPECT_EQ(proxy.requestLines().size(), 1u);
}

TEST_F(TlsUpstreamTest, HttpsThroughATunnelOfAProxySpokenToOverTls) {
  // TLS to the proxy, and inside its tunnel TLS to the endpoint, each
  // verified against the trust store under its own name.
  SslCtxPtr endpointCtx = serverContext();
  Receiver peer = peerAnswering([](const RecordedRequest&) { return ok("tls in tls"); }, endpointCtx.get());
  SslCtxPtr proxyCtx = serverContext();
  TunnelProxy proxy(peer.port(), proxyCtx.get());
  EnvVar file("SSL_CERT_FILE", caFile_);
  const std::string proxyUrl = "https://127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client = makeClient(UpstreamOptions{0, {}, proxiesFrom({{"HTTPS_PROXY", proxyUrl}})});
  for (const char* path : {"/first", "/second"}) {
    Collected got;
    auto result = perform(client, get(std::string("https://endpoint.example:8443") + path), got);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(got.body, "tls in tls");
  }
  ASSERT_EQ(proxy.requestLines().size(), 1u) << "the second exchange reuses the tunnel";
  EXPECT_EQ(proxy.requestLines()[0], "CONNECT endpoint.example:8443 HTTP/1.1");
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1].target, "/second");
}

TEST_F(TlsUpstreamTest, ProxySpokenToOverTls) {
  SslCtxPtr ctx = serverContext();
  Receiver proxy = peerAnswering([](const RecordedRequest&) { return ok("via tls proxy"); }, ctx.get());
  EnvVar file("SSL_CERT_FILE", caFile_);
  const std::string proxyUrl = "https://127.0.0.1:" + std::to_string(proxy.port());
  UpstreamClient client = makeClient(UpstreamOptions{0, {}, proxiesFrom({{"HTTP_PROXY", proxyUrl}})});
  Collected got;
  auto result = perform(client, get("http://endpoint.example:8080/w"), got);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(got.body, "via tls proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://endpoint.example:8080/w");
}

// Dumps ---------------------------------------------------------------------

TEST(UpstreamDump, RequestAndResponseHeads) {
  UpstreamRequest req;
  req.method = "POST";
  req.url = mustParse("https://endpoint.example:8443/api/v1/push?tenant=a");
  req.headers.add("X-Zel-Date", "Tue, 01 Jan 2030 00:00:00 GMT");
  req.headers.add("Content-Type", "application/x-protobuf");
  req.headers.add("Authorization", "line\r\nbreak");
  EXPECT_EQ(dumpRequestHead(req),
            "POST /api/v1/push?tenant=a HTTP/1.1\r\n"
            "Host: endpoint.example:8443\r\n"
            "Authorization: line  break\r\n"
            "Content-Type: application/x-protobuf\r\n"
            "X-Zel-Date: Tue, 01 Jan 2030 00:00:00 GMT\r\n"
            "\r\n");

  req.url = mustParse("http://endpoint.example");
  req.headers = HeaderMap();
  EXPECT_EQ(dumpRequestHead(req), "POST / HTTP/1.1\r\nHost: endpoint.example\r\n\r\n");

  HeaderMap headers;
  headers.add("Set-Cookie", "b");
  headers.add("Content-Length", "4");
  headers.add("Set-Cookie", "a");
  EXPECT_EQ(dumpResponseHead(503, "Service Unavailable", headers),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nSet-Cookie: b\r\nSet-Cookie: a\r\n\r\n");
}

}  // namespace
}  // namespace proxy
