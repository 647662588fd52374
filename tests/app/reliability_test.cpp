// The real program under load and faults: many concurrent uploads arrive byte
// exact, a dead, breaking or slow endpoint costs only the requests it touches,
// aborted uploads and idle connections leave no threads or descriptors behind,
// and garbage on the listener never takes the process down.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/counters.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/http_client.h"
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
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using zrstest::ClientOptions;
using zrstest::ClientRequest;
using zrstest::Program;
using zrstest::Reply;

using zrstest::counterValue;

// A connected loopback socket, or -1.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closes with a reset instead of an orderly end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends raw bytes on a fresh connection (as much as the peer takes), ends the
// sending side and reads until the peer closes; every step bounded.
std::string rawExchange(uint16_t port, const std::string& bytes) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

struct Usage {
  size_t threads = 0;
  size_t fds = 0;
};

Usage usageOf(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  return {entriesIn(base + "/task"), entriesIn(base + "/fd")};
}

// Polls until the process is back within slack of a baseline (threads and
// descriptors each), at most timeout.
Usage settleTo(pid_t pid, Usage baseline, Usage slack, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Usage now = usageOf(pid);
  while ((now.threads > baseline.threads + slack.threads || now.fds > baseline.fds + slack.fds) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = usageOf(pid);
  }
  return now;
}

// The usage once two readings 300 ms apart agree (connections that just
// ended may still be winding down), at most 3 seconds.
Usage steadyUsage(pid_t pid) {
  Usage last = usageOf(pid);
  for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    Usage now = usageOf(pid);
    if (now.threads == last.threads && now.fds == last.fds) return now;
    last = now;
  }
  return last;
}

std::string randomBytes(std::mt19937_64& rng, size_t size) {
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Lifts the soft limit on open files towards want (not above the hard limit)
// for this process and the programs it starts; puts it back when done.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < want) {
      raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? want : std::min(want, raised.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

TEST(ReliabilityLoad, ConcurrentUploadsArriveByteExactAndAreCounted) {
  constexpr int kRequests = 2000;
  constexpr int kConnections = 64;
  Program p;
  zrstest::ReceiverOptions ro;
  ro.verifyKey = p.key().publicKey;
  ro.bodyCap = 0;  // the hash is enough; 2,000 bodies need not be kept
  zrstest::Receiver rx(ro);
  // The endpoint echoes the request id it saw and the hash of the body it got.
  rx.setHandler([](const zrstest::RecordedRequest& r) {
    return Reply{.status = 200, .body = r.header("X-Zel-Request-Id") + " " + r.bodySha256};
  });
  p.setEnv("ENDPOINT", rx.url("/api/v1/write"));
  p.start();

  struct Sent {
    std::string id;
    std::string sha;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::string> failures;
  auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < kConnections; ++t) {
    clients.emplace_back([&, t] {
      zrstest::HttpClient client(p.port(), ClientOptions{.timeout = 60s});
      for (int i = t; i < kRequests; i += kConnections) {
        std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 17);
        std::string body = randomBytes(rng, 4096 + rng() % (60 * 1024 + 1));
        std::string sha = zrstest::sha256Hex(body);
        auto r = client.send({.method = "POST",
                              .target = "/push",
                              .headers = {{"Content-Type", "application/x-protobuf"}},
                              .body = std::move(body)});
        std::string failure;
        if (!r.ok()) {
          failure = "request " + std::to_string(i) + ": " + r.error;
        } else if (r.status != 200) {
          failure = "request " + std::to_string(i) + ": status " + std::to_string(r.status);
        } else if (r.body.size() != 36 + 1 + 64 || r.body.substr(37) != sha) {
          failure = "request " + std::to_string(i) + ": endpoint saw " + r.body + ", sent " + sha;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) {
          sent.push_back({r.body.substr(0, 36), sha});
        } else {
          failures.push_back(failure);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  RecordProperty("elapsed_ms", static_cast<int>(elapsed.count()));

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kRequests));
  ASSERT_TRUE(rx.waitForRequests(kRequests, 10s));
  auto seen = rx.requests();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests));

  // Every request id is distinct, and each one's body hash at the endpoint is
  // the one its client sent; every request was signed correctly.
  std::map<std::string, std::string> shaById;
  size_t badSignatures = 0;
  size_t incomplete = 0;
  for (const auto& r : seen) {
    shaById[r.header("X-Zel-Request-Id")] = r.bodySha256;
    if (!r.signature.ok()) ++badSignatures;
    if (!r.bodyComplete) ++incomplete;
  }
  EXPECT_EQ(shaById.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(badSignatures, 0u) << seen[0].signature.describe();
  EXPECT_EQ(incomplete, 0u);
  size_t mismatched = 0;
  for (const auto& s : sent) {
    auto it = shaById.find(s.id);
    if (it == shaById.end() || it->second != s.sha) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u);

  EXPECT_EQ(counterValue(p.port(), "200"), kRequests);
  EXPECT_TRUE(p.running()) << p.stderrText();
  // Connections to the endpoint are reused rather than opened per request.
  EXPECT_LT(rx.connectionCount(), kRequests / 4);
}

TEST(ReliabilityEndpoint, DownAnswers502EachTimeAndRecoversWhenItComesBack) {
  uint16_t endpointPort = zrstest::freePort();
  Program p("http://127.0.0.1:" + std::to_string(endpointPort) + "/w");
  p.start();
  constexpr int kTries = 5;
  for (int i = 0; i < kTries; ++i) {
    auto r = zrstest::httpRequest(p.port(), {.method = i % 2 ? "GET" : "POST", .target = "/x", .body = "abc"});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.reason, "Bad Gateway");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(counterValue(p.port(), "502"), kTries);

  zrstest::ReceiverOptions ro;
  ro.port = endpointPort;
  zrstest::Receiver rx(ro);
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/x", .body = "abc"});
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(rx.requestCount(), 1u);
  EXPECT_EQ(rx.requests()[0].body, "abc");
  EXPECT_TRUE(p.running());
}

TEST(ReliabilityEndpoint, BreakingOffMidAnswerCostsOnlyThatAnswer) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  constexpr uint64_t kSize = 512 * 1024;
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"length announced", {.generatedSize = kSize, .fault = Reply::Fault::CloseMidBody}},
      {"chunked", {.generatedSize = kSize, .chunked = true, .fault = Reply::Fault::CloseMidBody}},
      {"slow pieces",
       {.generatedSize = kSize, .chunkSize = 32 * 1024, .chunkDelay = 20ms, .fault = Reply::Fault::CloseMidBody}},
  };
  zrstest::HttpClient keptAlive(p.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx.setReply(c.reply);
    // The client must not take a truncated answer for a whole one.
    auto broken = zrstest::httpRequest(p.port(), {.method = "POST", .body = "abc"});
    EXPECT_FALSE(broken.ok() && broken.body.size() == kSize) << broken.status;
    EXPECT_LT(broken.body.size(), kSize);

    // A kept-alive client is cut off too and can reconnect.
    auto cut = keptAlive.send({.method = "POST", .body = "abc"});
    EXPECT_FALSE(cut.ok());
    EXPECT_FALSE(keptAlive.connected());

    rx.setReply({.status = 200, .generatedSize = kSize});
    auto whole = keptAlive.send({.method = "POST", .body = "abc"});
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(zrstest::sha256Hex(whole.body), zrstest::generatedBodySha256(kSize));
  }
  EXPECT_TRUE(p.running()) << p.stderrText();
}

TEST(ReliabilityEndpoint, SlowAnswersAreWaitedForInParallel) {
  constexpr int kClients = 32;
  zrstest::Receiver rx;
  rx.setReply({.status = 200, .body = "late", .delay = 2000ms});
  Program p(rx.url("/w"));
  p.start();
  std::atomic<int> ok{0};
  auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto r = zrstest::httpRequest(p.port(), {.method = "POST", .body = "x"}, ClientOptions{.timeout = 30s});
      if (r.ok() && r.status == 200 && r.body == "late") ++ok;
    });
  }
  for (auto& c : clients) c.join();
  auto elapsed = Clock::now() - started;
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_GE(elapsed, 2000ms);
  // One after another would take 64 seconds.
  EXPECT_LT(elapsed, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_EQ(rx.requestCount(), static_cast<size_t>(kClients));
}

TEST(ReliabilityClient, AbortedUploadsLeaveNoThreadsOrDescriptors) {
  constexpr int kAborts = 200;
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  // Warm up: the outbound client's pool and the metrics route exist from now on.
  ASSERT_EQ(zrstest::httpRequest(p.port(), {.method = "POST", .body = "warm"}).status, 200);
  ASSERT_EQ(zrstest::httpRequest(p.port(), {.method = "GET", .target = "/metrics"}).status, 200);
  Usage before = steadyUsage(p.pid());

  const std::string chunk(16 * 1024, 'u');
  for (int i = 0; i < kAborts; ++i) {
    size_t heads = rx.headCount();
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0) << "attempt " << i;
    std::string head = i % 2 ? "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             : "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
    sendAll(fd, head);
    // Vary how far the upload gets: head only, a few pieces, and (every
    // fourth) after the endpoint has started receiving.
    int pieces = i % 5;
    for (int k = 0; k < pieces; ++k) sendAll(fd, i % 2 ? "4000\r\n" + chunk + "\r\n" : chunk);
    if (i % 4 == 0) rx.waitForHeads(heads + 1, 2s);
    // Taken in by the program before it goes (its descriptor is open).
    auto accepted = Clock::now() + 5s;
    while (usageOf(p.pid()).fds <= before.fds && Clock::now() < accepted) std::this_thread::sleep_for(1ms);
    if (i % 3 == 0) {
      resetClose(fd);
    } else {
      ::close(fd);
    }
    // One at a time: the outbound pool keeps a connection per exchange that
    // ran at once, and those are a bounded cache, not a leak.
    auto deadline = Clock::now() + 5s;
    while (usageOf(p.pid()).fds > before.fds && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(p.running()) << p.stderrText();
  Usage after = settleTo(p.pid(), before, {2, 2}, 20s);
  EXPECT_LE(after.threads, before.threads + 2) << "threads before " << before.threads;
  EXPECT_LE(after.fds, before.fds + 2) << "descriptors before " << before.fds;

  // Nothing half-done was passed on as a whole request or answered as one.
  for (const auto& r : rx.requests()) {
    if (r.target == "/w/up") {
      EXPECT_FALSE(r.bodyComplete);
    }
  }
  EXPECT_EQ(counterValue(p.port(), "200"), 1);
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .body = "after"});
  EXPECT_EQ(r.status, 200);
}

// Owns test-side sockets and closes them whatever way the test ends.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

TEST(ReliabilityClient, ThousandIdleConnectionsDoNotBlockService) {
  constexpr int kIdle = 1000;
  // The program inherits the limit; each side holds one descriptor per connection.
  OpenFileLimit limit(4096);
  if (limit.current() < static_cast<rlim_t>(kIdle) + 200) GTEST_SKIP() << "open-file limit " << limit.current();
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  Usage before = steadyUsage(p.pid());

  Sockets idle;
  idle.fds.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
    // Some just connect, some stop inside a request head, some inside a body.
    if (i % 3 == 1) sendAll(fd, "POST /w HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2) sendAll(fd, "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  }
  // Every one of them has been taken in by the program, not left in the backlog.
  auto deadline = Clock::now() + 30s;
  while (usageOf(p.pid()).fds < before.fds + kIdle && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_GE(usageOf(p.pid()).fds, before.fds + kIdle);

  auto started = Clock::now();
  auto r =
      zrstest::httpRequest(p.port(), {.method = "POST", .target = "/ok", .body = "abc"}, ClientOptions{.timeout = 20s});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(rx.waitForRequests(1, 5s));
  auto got = rx.requests();
  bool sawOk = false;
  for (const auto& g : got) sawOk = sawOk || (g.target == "/w/ok" && g.body == "abc");
  EXPECT_TRUE(sawOk);

  idle.closeAll();
  ASSERT_TRUE(p.running()) << p.stderrText();
  // Every connection's thread ends; what stays open is at most the outbound
  // client's bounded cache of handles, far below one per connection.
  Usage after = settleTo(p.pid(), before, {4, kIdle / 2}, 20s);
  EXPECT_LE(after.threads, before.threads + 4);
  EXPECT_LT(after.fds, before.fds + kIdle / 2);
}

// A client that ends its sending side after its request (as some HTTP/1.0
// tools do) still gets the answer of a slow endpoint.
TEST(ReliabilityClient, HalfClosedClientGetsItsAnswer) {
  zrstest::Receiver rx(
      {.handler = [](const zrstest::RecordedRequest&) { return Reply{.body = "slow answer", .delay = 300ms}; }});
  Program p(rx.url("/w"), {{"LOGGER_ACCESS_LOG", "true"}});
  p.start();
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    // rawExchange ends the sending side once the request is out.
    std::string answer =
        rawExchange(p.port(), "POST /half "s + version + "\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_NE(answer.find("\r\n\r\nslow answer"), std::string::npos) << answer;
  }
  EXPECT_EQ(p.stderrText().find("client_gone"), std::string::npos) << p.stderrText();
}

TEST(ReliabilityClient, IdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"SERVER_IDLE_TIMEOUT", "1"}});
  p.start();
  int fd = connectTo(p.port());
  ASSERT_GE(fd, 0);
  Sockets owned{{fd}};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(sendAll(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"));
  std::string answer;
  char buf[4096];
  ssize_t n = 0;
  while (answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  // The answer has no body: the connection now waits for the next request.
  const auto start = Clock::now();
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  const auto waited = Clock::now() - start;
  EXPECT_EQ(n, 0) << "closed by the program, not the receive limit";
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  ASSERT_TRUE(p.running()) << p.stderrText();
}

// With its descriptors used up by connections that send nothing, the program
// closes the ones waiting longest to serve a new client, and leaves an
// exchange in progress alone.
TEST(ReliabilityClient, AtTheDescriptorLimitWaitingConnectionsMakeRoomForANewClient) {
  constexpr int kSilent = 400;
  constexpr rlim_t kProgramLimit = 300;
  OpenFileLimit limit(4096);
  if (limit.current() < static_cast<rlim_t>(kSilent) + 200) GTEST_SKIP() << "open-file limit " << limit.current();
  zrstest::Receiver rx({.handler = [](const zrstest::RecordedRequest& r) {
    if (r.target == "/w/slow") return Reply{.body = "slow", .delay = 2s};
    return Reply{.body = "fast"};
  }});
  Program p(rx.url("/w"));
  p.start();
  const rlimit programLimit{kProgramLimit, kProgramLimit};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &programLimit, nullptr), 0) << std::strerror(errno);

  // An exchange in progress while descriptors run out: not to be touched.
  zrstest::ClientResponse slow;
  std::jthread slowClient(
      [&] { slow = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/slow", .body = "s"}); });
  ASSERT_TRUE(rx.waitForHeads(1, 5s));

  Sockets silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = connectTo(p.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.fds.push_back(fd);
  }
  // The program has taken in all it could hold.
  EXPECT_TRUE(p.process().waitForStderr("Accept error", 10s));

  const auto started = Clock::now();
  auto r =
      zrstest::httpRequest(p.port(), {.method = "POST", .target = "/new", .body = "n"}, ClientOptions{.timeout = 10s});
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fast");
  slowClient.join();
  EXPECT_TRUE(slow.ok()) << slow.error;
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow");
  ASSERT_TRUE(p.running()) << p.stderrText();
}

// An answer to bad input is a 4xx or none at all (the connection closed).
::testing::AssertionResult refusedOrClosed(const std::string& answer) {
  if (answer.empty()) return ::testing::AssertionSuccess();
  if (answer.size() >= 12 && answer.compare(0, 9, "HTTP/1.1 ") == 0 && answer[9] == '4')
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered: " << answer.substr(0, 120);
}

TEST(ReliabilityBadInput, RefusedOrClosedAndServingGoesOn) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  const std::string chunkedHead = "POST /w HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // As many distinct headers as fit under the header block limit, far more
  // than the field count allows.
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100000; ++i) manyHeaders += "H" + std::to_string(i) + ":\r\n";
  manyHeaders += "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3 << 20, 'a') + "\r\n\r\n"},
      {"very many headers", manyHeaders},
      {"endless request line", "GET /" + std::string(4 << 20, 'a')},
      {"invalid method", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"control byte in method", std::string("G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"no version", "GET /\r\nHost: x\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : b\r\n\r\n"},
      {"NUL in header value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"two content lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
      {"chunk size not hex", chunkedHead + "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk size overflow", chunkedHead + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
      {"chunk data overruns its size", chunkedHead + "3\r\nabcdef\r\n0\r\n\r\n"},
      {"chunk without line end", chunkedHead + "3\r\nabc0\r\n\r\n"},
      {"chunk cut short", chunkedHead + "100\r\nabc"},
      {"bad chunk extension", chunkedHead + "3;\x01\r\nabc\r\n0\r\n\r\n"},
      {"bad trailer", chunkedHead + "3\r\nabc\r\n0\r\nNoColon\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    std::string answer = rawExchange(p.port(), c.bytes);
    if (c.bytes == manyHeaders) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 120);
    } else {
      EXPECT_TRUE(refusedOrClosed(answer));
    }
    // Each costs time in proportion to its size, however it is made up
    // (the sanitizer build runs several times slower).
#ifdef __SANITIZE_ADDRESS__
    EXPECT_LT(Clock::now() - started, 20s);
#else
    EXPECT_LT(Clock::now() - started, 5s);
#endif
    ASSERT_TRUE(p.running()) << p.stderrText();
  }

  // A coding under the chunked one could be decoded by nobody downstream.
  std::string layered = rawExchange(
      p.port(), "POST /w HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(layered.substr(0, 12), "HTTP/1.1 501") << layered;

  // Random bytes, alone and after a valid start of a request.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("random input " + std::to_string(i));
    std::string junk = randomBytes(rng, 1 + rng() % 8192);
    std::string prefix = i % 3 == 0 ? "" : i % 3 == 1 ? "POST /w HTTP/1.1\r\n" : chunkedHead;
    EXPECT_TRUE(refusedOrClosed(rawExchange(p.port(), prefix + junk)));
    ASSERT_TRUE(p.running()) << p.stderrText();
  }

  auto ok = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/good", .body = "fine"});
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.status, 200);
  bool arrived = false;
  for (const auto& r : rx.requests()) arrived = arrived || (r.target == "/w/good" && r.body == "fine");
  EXPECT_TRUE(arrived);
  // Nothing broken was forwarded as a complete request.
  for (const auto& r : rx.requests()) {
    if (r.target != "/w/good") {
      EXPECT_FALSE(r.bodyComplete) << r.method << " " << r.target;
    }
  }
}

// What a client that never stops sending got: how much it sent before the
// server closed, and the answer.
struct Flood {
  size_t sent = 0;
  bool stopped = false;  // the server closed before all was sent
  std::string answer;
};

// Sends head, then filler over and over up to total bytes, and stops as soon as
// the server closes. A server that buffers what it is sent takes it all.
Flood flood(uint16_t port, const std::string& head, const std::string& filler, size_t total) {
  Flood out;
  int fd = connectTo(port);
  if (fd < 0) return out;
  // A small send buffer keeps what the kernel holds on our side small.
  int sndbuf = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sendAll(fd, head);
  auto deadline = Clock::now() + 60s;
  while (out.sent < total && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      // An answer alone is not enough: an early one comes before the body.
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      out.stopped = true;
      break;
    }
    ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      out.stopped = true;
      break;
    }
    out.sent += static_cast<size_t>(n);
  }
  timeval rtv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  char buf[4096];
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<size_t>(n));
  }
  resetClose(fd);
  return out;
}

// Every buffer a client fills is capped: an endless chunk-size line, chunk
// extension or trailer section is refused after a bounded amount, whether the
// handler reads the body or the connection loop drains it after an early
// answer.
TEST(ReliabilityLimits, EndlessChunkFramingIsCutOffEarly) {
  zrstest::Receiver rx;
  Program forwarding(rx.url("/w"));
  forwarding.start();
  Program guarded(rx.url("/w"));
  guarded.setEnv("AUTH_USERNAME", "alice");
  guarded.setEnv("AUTH_PASSWORD", "pw");
  guarded.start();

  const std::string head = "POST /w HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailerLines;
  while (trailerLines.size() < 64 * 1024) trailerLines += "X-T: a\r\n";
  struct Case {
    const char* name;
    Program* program;
    std::string start;   // after the head
    std::string filler;  // repeated without end
    const char* want;
  } cases[] = {
      {"chunk extension", &forwarding, "1;e=", std::string(64 * 1024, 'a'), "HTTP/1.1 400"},
      {"chunk size of zeros", &forwarding, "", std::string(64 * 1024, '0'), "HTTP/1.1 400"},
      {"trailer field", &forwarding, "1\r\na\r\n0\r\nX-T: ", std::string(64 * 1024, 'a'), "HTTP/1.1 400"},
      {"many trailer fields", &forwarding, "1\r\na\r\n0\r\n", trailerLines, "HTTP/1.1 400"},
      {"chunk extension after an early answer", &guarded, "1;e=", std::string(64 * 1024, 'a'), "HTTP/1.1 401"},
      {"trailer after an early answer", &guarded, "0\r\nX-T: ", std::string(64 * 1024, 'a'), "HTTP/1.1 401"},
  };
  // Far more than any cap plus what the kernel buffers on a loopback
  // connection; a server that keeps buffering takes all of it.
  const size_t total = size_t{96} << 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flood f = flood(c.program->port(), head + c.start, c.filler, total);
    EXPECT_TRUE(f.stopped) << "sent " << f.sent;
    EXPECT_LT(f.sent, total / 2);
    EXPECT_EQ(f.answer.substr(0, 12), c.want) << f.answer.substr(0, 200);
    ASSERT_TRUE(c.program->running()) << c.program->stderrText();
  }
  // The endpoint may see a body begin, never one that ends.
  for (const auto& r : rx.requests()) EXPECT_FALSE(r.bodyComplete) << r.target;

  auto ok = zrstest::httpRequest(forwarding.port(), {.method = "POST", .target = "/good", .body = "fine"});
  EXPECT_EQ(ok.status, 200);
}

// A request head with Host and then `extra` small fields named X-F<i>.
std::string headWithFields(size_t extra) {
  std::string head = "GET /fields HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; i < extra; ++i) head += "X-F" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

// The number of header fields is capped: a head at the cap is forwarded with
// every field, one more is refused, and heads of very many small fields cost
// little memory however many come at once.
TEST(ReliabilityLimits, HeaderFieldCountIsCapped) {
  constexpr size_t kCap = 256;  // Host included
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  ASSERT_EQ(zrstest::httpRequest(p.port(), {.method = "POST", .body = "warm"}).status, 200);

  std::string atCap = rawExchange(p.port(), headWithFields(kCap - 1));
  EXPECT_EQ(atCap.substr(0, 12), "HTTP/1.1 200") << atCap.substr(0, 200);
  ASSERT_TRUE(rx.waitForRequests(2, 5s));
  auto got = rx.requests().back();
  EXPECT_EQ(got.target, "/w/fields");
  EXPECT_EQ(got.header("X-F254"), "v");
  std::string overCap = rawExchange(p.port(), headWithFields(kCap));
  EXPECT_EQ(overCap.substr(0, 12), "HTTP/1.1 431") << overCap.substr(0, 200);

  // 50 heads of about 700 KiB, each of some 50,000 small fields, at once.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; big.size() < 700 * 1024; ++i) big += "F" + std::to_string(i) + ": v\r\n";
  big += "\r\n";
  const size_t rssBefore = zrstest::statusKiB(p.pid(), "VmRSS");
  std::vector<std::string> answers(50);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = rawExchange(p.port(), big); });
  for (auto& t : clients) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 200);
  ASSERT_TRUE(p.running()) << p.stderrText();
  const size_t peak = zrstest::statusKiB(p.pid(), "VmHWM");
  // The sanitizer build keeps freed memory in quarantine, so only the
  // normal build's figure tells.
#ifdef __SANITIZE_ADDRESS__
  constexpr bool kMeasured = false;
#else
  constexpr bool kMeasured = true;
#endif
  if (kMeasured) {
    EXPECT_LT(peak, rssBefore + 100 * 1024) << "KiB resident before " << rssBefore;
  }
  EXPECT_EQ(zrstest::httpRequest(p.port(), {.method = "POST", .body = "after"}).status, 200);
}

// Fields too large for a header entry but within the head limit are refused
// with an answer, and nothing but JSON lines reaches the log.
TEST(ReliabilityLimits, LargeFieldsAreRefusedWithAnAnswer) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  const std::string big(100 * 1024, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"header name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", "HTTP/1.1 431"},
      {"trailer field",
       "POST /w HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = rawExchange(p.port(), c.bytes);
    EXPECT_EQ(answer.substr(0, 12), c.want) << answer.substr(0, 200);
    ASSERT_TRUE(p.running()) << p.stderrText();
  }
  auto ok = zrstest::httpRequest(p.port(), {.method = "GET", .target = "/still"});
  EXPECT_EQ(ok.status, 200);
  std::string err = p.stderrText();
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("{\"level\":")) << line;
    start = end + 1;
  }
}

}  // namespace
