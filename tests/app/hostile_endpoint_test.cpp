// The real program in front of an endpoint that misbehaves on purpose: an
// answer whose framing never ends costs a bounded amount of memory and only
// that exchange, and bytes an endpoint sends beyond its answer never reach
// the next client as that client's answer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/program.h"
#include "support/tcp_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using zrstest::ClientOptions;
using zrstest::Program;

// Sends an HTTP/1.0 request and reads until the proxy closes.
std::string rawHttp10(uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000 && !ec; ++i) {
    const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

std::string plainAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The endpoint. Each request is answered by its path:
//   /endless/<kind>  a chunked answer whose framing never ends, written until
//                    the proxy stops reading (or 512 MiB)
//   /late/<kind>     a complete answer, then 100 ms later a whole forged one
//                    on the same connection
//   /soon/<kind>     the same, the forged answer in the same write
//   /te/<i>          "abc" chunked, under the i-th of kCodings as Transfer-Encoding
//   /fields/<n>      500 with n header fields of 250 bytes each
//   /cut             a head promising 10 bytes, then the connection closed
//   /silent          nothing, until the proxy gives up
//   /stall           a head and 3 of 10 bytes, then nothing
//   anything else    "own:<path>"
// where <kind> picks the first answer: "length" (Content-Length: 3, "abc"),
// "nocontent" (204), "head" (the request is HEAD).
class HostileEndpoint {
 public:
  static inline const std::string kCodings[] = {"gzip, chunked", "gzip ,, chunked ,", "chunked, gzip",
                                                "chunked, chunked"};

  HostileEndpoint() : server_([this](zrstest::Connection& c) { serve(c); }) { server_.start(); }
  uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  size_t floodSent() const { return floodSent_.load(); }

 private:
  static constexpr size_t kFloodLimit = size_t{512} << 20;

  void serve(zrstest::Connection& c) {
    auto& socket = c.socket();
    boost::asio::streambuf in;
    for (;;) {
      boost::system::error_code ec;
      const size_t n = boost::asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + n);
      in.consume(n);
      const size_t start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      if (path.rfind("/te/", 0) == 0) {
        const std::string coded = "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + kCodings[std::stoul(path.substr(4))] +
                                  "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(coded), ec);
        if (ec) return;
        continue;
      }
      if (path.rfind("/fields/", 0) == 0) {
        std::string fat = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n";
        for (size_t i = 0, n = std::stoul(path.substr(8)); i < n; ++i)
          fat += "X-F" + std::to_string(i) + ": " + std::string(250, 'f') + "\r\n";
        fat += "\r\n";
        boost::asio::write(socket, boost::asio::buffer(fat), ec);
        if (ec) return;
        continue;
      }
      if (path == "/cut" || path == "/stall") {
        const std::string part =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n") + (path == "/stall" ? "abc" : "");
        boost::asio::write(socket, boost::asio::buffer(part), ec);
        if (path == "/cut") return;
      }
      if (path == "/silent" || path == "/stall") {
        // Silent until the proxy closes its side.
        char byte;
        while (!c.stopping() && socket.read_some(boost::asio::buffer(&byte, 1), ec) > 0) {
        }
        return;
      }
      if (path.rfind("/endless/", 0) == 0) {
        flood(c, path.substr(9));
        return;
      }
      const bool late = path.rfind("/late/", 0) == 0;
      if (late || path.rfind("/soon/", 0) == 0) {
        const std::string kind = path.substr(path.find('/', 1) + 1);
        std::string first = kind == "nocontent" ? "HTTP/1.1 204 No Content\r\n\r\n"
                            : kind == "head"    ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"
                                                : plainAnswer("abc");
        const std::string forged = plainAnswer("forged");
        if (!late) first += forged;
        boost::asio::write(socket, boost::asio::buffer(first), ec);
        if (ec) return;
        if (late) {
          if (!c.sleepFor(100ms)) return;
          boost::asio::write(socket, boost::asio::buffer(forged), ec);
          if (ec) return;
        }
        continue;
      }
      boost::asio::write(socket, boost::asio::buffer(plainAnswer("own:" + path)), ec);
      if (ec) return;
    }
  }

  void flood(zrstest::Connection& c, const std::string& kind) {
    std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char fill = 'a';
    if (kind == "extension") {
      start += "1;e=";
    } else if (kind == "size") {
      fill = '0';
    } else {  // trailers, after one body byte
      start += "1\r\na\r\n0\r\nX-T: ";
    }
    const std::string piece(64 * 1024, fill);
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(start), ec);
    size_t sent = 0;
    while (!ec && sent < kFloodLimit && !c.stopping()) {
      sent += boost::asio::write(c.socket(), boost::asio::buffer(piece), ec);
      floodSent_ = sent;
    }
  }

  std::atomic<size_t> floodSent_{0};
  zrstest::TcpServer server_;
};

// Endless framing in the answer: the exchange is cut off after a bounded
// amount, the client gets 502 when nothing of the answer had reached it, and
// the proxy's memory stays bounded.
TEST(HostileEndpoint, EndlessAnswerFramingIsCutOffWithBoundedMemory) {
  struct Case {
    const char* kind;
    int status;  // what the client sees; 0: a cut-off answer
  } cases[] = {{"extension", 502}, {"size", 502}, {"trailers", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    HostileEndpoint endpoint;
    Program p(endpoint.url());
    p.start();
    const size_t before = zrstest::statusKiB(p.pid(), "VmRSS");
    auto r = zrstest::httpRequest(p.port(), {.method = "GET", .target = std::string("/endless/") + c.kind},
                                  ClientOptions{.timeout = 20s});
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << r.error;
    } else {
      EXPECT_FALSE(r.ok()) << "a complete answer: " << r.status;
    }
    const size_t peak = zrstest::statusKiB(p.pid(), "VmHWM");
    EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "KiB of growth";
    EXPECT_LT(endpoint.floodSent(), size_t{64} << 20) << "the proxy kept reading";
    auto next = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/next"});
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "own:/next");
    ASSERT_TRUE(p.running()) << p.stderrText();
  }
}

// An endpoint that sends more than its answer poisons the connection: it is
// never used again, whether the extra bytes came with the answer or later,
// after a body, a 204, or the answer to a HEAD request.
TEST(HostileEndpoint, BytesBeyondAnAnswerNeverReachTheNextClient) {
  HostileEndpoint endpoint;
  Program p(endpoint.url());
  p.start();
  for (const char* when : {"soon", "late"}) {
    for (const char* kind : {"length", "nocontent", "head"}) {
      const std::string target = std::string("/") + when + "/" + kind;
      SCOPED_TRACE(target);
      const bool head = std::string(kind) == "head";
      auto first = zrstest::httpRequest(p.port(), {.method = head ? "HEAD" : "GET", .target = target});
      EXPECT_TRUE(first.ok()) << first.error;
      // Past the forged answer's arrival, while the connection idles in the pool.
      std::this_thread::sleep_for(300ms);
      for (int i = 0; i < 3; ++i) {
        const std::string own = "/after/" + std::string(when) + "/" + kind + "/" + std::to_string(i);
        auto next = zrstest::httpRequest(p.port(), {.method = "GET", .target = own});
        EXPECT_EQ(next.status, 200) << next.error;
        EXPECT_EQ(next.body, "own:" + own);
      }
    }
  }
  ASSERT_TRUE(p.running()) << p.stderrText();
}

// Codings other than chunked stay declared: the client gets the body as the
// endpoint coded it, framed chunked by the proxy.
// Chunked anywhere but last, or twice, leaves the end of the body unknown:
// refused. An HTTP/1.0 client is never sent Transfer-Encoding.
TEST(EndpointAnswer, OtherTransferCodingsStayDeclared) {
  HostileEndpoint endpoint;
  Program p(endpoint.url());
  p.start();
  struct Case {
    int coding;  // index into kCodings
    int status;
    const char* declared;
  } cases[] = {{0, 200, "gzip, chunked"}, {1, 200, "gzip, chunked"}, {2, 502, ""}, {3, 502, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(HostileEndpoint::kCodings[c.coding]);
    auto r = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/te/" + std::to_string(c.coding)});
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Transfer-Encoding"), c.declared);
      EXPECT_EQ(r.body, "abc");
      EXPECT_EQ(r.count("Content-Length"), 0u);
    }
  }
  const std::string old = rawHttp10(p.port(), "GET /te/0 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.rfind("HTTP/1.1 200", 0), 0u) << old;
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
}

// A head of many fields is refused past the field cap; one under it is
// passed on, and its dump in the log stays short.
TEST(EndpointAnswer, FieldsOfTheAnswerHeadAreCapped) {
  HostileEndpoint endpoint;
  Program p(endpoint.url());
  p.start();
  EXPECT_EQ(zrstest::httpRequest(p.port(), {.method = "GET", .target = "/fields/300"}).status, 502);
  auto under = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/fields/200"});
  EXPECT_EQ(under.status, 500);
  EXPECT_EQ(under.header("X-F199"), std::string(250, 'f'));
  size_t longest = 0;
  const std::string log = p.stderrText();
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  EXPECT_LT(longest, 40u * 1024) << "bytes in the longest log line";
}

// An endpoint that fails after its head, or goes silent, before a byte of the
// answer reached the client: the client gets a 5xx (which agents retry), not
// an empty or cut reply. Silent past the answer limit gives 504; a stall
// after a body byte went out can only cut the answer.
TEST(EndpointAnswer, FailureBeforeTheFirstBodyByteIsAGatewayError) {
  HostileEndpoint endpoint;
  Program p(endpoint.url(), {{"CLIENT_RESPONSE_TIMEOUT", "1"}});
  p.start();
  struct Case {
    const char* target;
    int status;  // 0: a cut-off answer
  } cases[] = {{"/cut", 502}, {"/silent", 504}, {"/stall", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto start = std::chrono::steady_clock::now();
    auto r = zrstest::httpRequest(p.port(), {.method = "GET", .target = c.target}, ClientOptions{.timeout = 10s});
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << r.error;
    } else {
      EXPECT_FALSE(r.ok()) << "a complete answer: " << r.status;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  auto next = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/next"});
  EXPECT_EQ(next.body, "own:/next");
}

}  // namespace
