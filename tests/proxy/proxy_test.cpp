// The request handler in process: a proxy and a receiver on loopback ports,
// driven by a libcurl client.
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/server.h"
#include "common/strings.h"
#include "common/url.h"
#include "http/http_server.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "signing/crypto.h"
#include "signing/held_renewal.h"
#include "signing/sign_keys.h"
#include "signing/token.h"
#include "support/counters.h"
#include "support/files.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "support/server_thread.h"
#include "support/sign_config.h"
#include "upstream/upstream.h"

// Requests are written as designated initialisers that name only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace proxy {
namespace {

// ---------- pure functions ----------

TEST(SingleJoiningSlash, OneSlashWhereTheTextsMeet) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"http://h/api/", "/push", "http://h/api/push"},
      {"http://h/api/", "push", "http://h/api/push"},
      {"http://h/api", "/push", "http://h/api/push"},
      {"http://h/api", "push", "http://h/api/push"},
      {"http://h/api", "", "http://h/api"},
      {"http://h/api/", "", "http://h/api/"},
      {"", "/x", "/x"},
      {"", "", ""},
      {"a//", "//b", "a///b"},
  };
  for (const auto& c : cases) EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(BuildUpstreamURL, JoinsEndpointAndDecodedPathEscapedOnce) {
  struct Case {
    const char *endpoint, *path, *want;  // want nullptr: refused
  } cases[] = {
      {"http://h:9/api/write", "/", "http://h:9/api/write"},
      {"http://h:9/api/", "/push", "http://h:9/api/push"},
      {"http://h:9/api", "/x/", "http://h:9/api/x"},
      {"http://h:9", "/", "http://h:9"},
      {"http://h:9/", "/", "http://h:9"},
      {"http://h:9/w", "/a/b c", "http://h:9/w/a/b%20c"},
      {"http://h:9/w", "/a;b,c", "http://h:9/w/a%3Bb%2Cc"},
      {"http://h:9/w", "/a?b=1#c", "http://h:9/w/a%3Fb=1%23c"},
      {"http://h:9/w", "/%2e%2e/x%3F", "http://h:9/w/%252e%252e/x%253F"},
      {"http://h:9/w", "/..x/.y./...", "http://h:9/w/..x/.y./..."},
      {"http://h:9/w", "//other:1/x", "http://h:9/w//other:1/x"},
      {"http://u:p@h:9/w", "/x", "http://u:p@h:9/w/x"},
      {"http://h:9/a%2Fb", "/x", "http://h:9/a%2Fb/x"},
      {"HTTP://h:9/w", "/x", "http://h:9/w/x"},
      {"http://h:9/w", "*", "http://h:9/w/%2A"},
      {"http://h:9/w/", "", "http://h:9/w"},
      // Behind an endpoint query the path is query text, escaped so that it
      // cannot add parameters of its own.
      {"http://h:9/w?tenant=a", "/", "http://h:9/w?tenant=a"},
      {"http://h:9/w?tenant=a", "/x", "http://h:9/w?tenant=a/x"},
      {"http://h:9/w?tenant=a", "/x&admin=1 +#", "http://h:9/w?tenant=a/x%26admin%3D1%20%2B%23"},
      {"http://h:9/w?", "/x/", "http://h:9/w?/x"},
      // Behind a fragment the path is fragment text, which is never sent.
      {"http://h:9/w#f", "/x", "http://h:9/w"},
      {"", "/x", "/x"},
      {"http://h:9/w", "/..", nullptr},
      {"http://h:9/w", "/../x", nullptr},
      {"http://h:9/w", "/a/../../x", nullptr},
      {"http://h:9/w", "/a/./b", nullptr},
      {"http://h:9/w", "/a/.", nullptr},
      {"http://h:9/w", "..", nullptr},
      {"http://h:9/w?tenant=a", "/../x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " + " + c.path);
    auto endpoint = parseUrl(c.endpoint);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error();
    auto got = buildUpstreamURL(*endpoint, c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << got->requestUrl();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->requestUrl(), c.want);
    // The decoded path escapes back to exactly what goes on the wire.
    auto wire = parseUrl(c.want);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(got->Path, *unescapePath(wire->escapedPath()));
  }
}

TEST(ParseUrl, KeepsTheGivenFormAndRejectsBrokenOnes) {
  struct Case {
    const char* text;
    const char* requestUrl;  // nullptr: parse error expected
    const char* path;
  } cases[] = {
      {"http://u:p@h:1/a%2Fb?q=1#f", "http://u:p@h:1/a%2Fb?q=1", "/a/b"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "/x"},
      {"http://h/a b", "http://h/a%20b", "/a b"},
      {"http://h/a%zz", nullptr, nullptr},
      {"http://[::1/x", nullptr, nullptr},
      {"http://h:port/x", nullptr, nullptr},
      {":nope", nullptr, nullptr},
      {"http://h/\x01", nullptr, nullptr},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    if (c.requestUrl == nullptr) {
      EXPECT_FALSE(url.ok()) << c.text;
      if (!url.ok()) {
        EXPECT_EQ(url.error().rfind("parse \"", 0), 0u) << url.error();
      }
      continue;
    }
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    EXPECT_EQ(url->requestUrl(), c.requestUrl);
    EXPECT_EQ(url->Path, c.path);
  }
}

TEST(CleanPath, FollowsLexicalRules) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"//", "/"},
      {"/metrics/", "/metrics/"},
      {"/a/b/..", "/a"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"a/b", "/a/b"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/..b/c.", "/a/..b/c."},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.want) << c.in;
}

TEST(ParseBasicAuth, AcceptsOnlyTheBasicScheme) {
  std::string user, password;
  EXPECT_TRUE(parseBasicAuth("Basic dTpwOnE=", user, password));  // u:p:q
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p:q");
  EXPECT_TRUE(parseBasicAuth("basic dTo=", user, password));  // "u:" empty password
  EXPECT_EQ(password, "");
  EXPECT_FALSE(parseBasicAuth("Bearer dTpw", user, password));
  EXPECT_FALSE(parseBasicAuth("Basic dXNlcg==", user, password));  // "user", no colon
  EXPECT_FALSE(parseBasicAuth("Basic !!!", user, password));
  EXPECT_FALSE(parseBasicAuth("", user, password));
}

// Client headers on signed ones, for a few headers and (padded with distinct
// ones) for very many, which take another way through the code.
TEST(MergeClientHeaders, ClientReplacesSignedLastValueWinsHopHeadersStay) {
  using Entries = std::vector<HeaderMap::Entry>;
  struct Case {
    const char* name;
    bool gateOn;
    Entries client;
    Entries want;  // after the signed X-Auth: s, Content-Type: signed
  } cases[] = {
      {"client adds after the signed ones",
       false,
       {{"X-A", "1"}},
       {{"X-Auth", "s"}, {"Content-Type", "signed"}, {"X-A", "1"}}},
      {"client replaces a signed one in its place",
       false,
       {{"Content-Type", "mine"}, {"x-auth", "c"}},
       {{"X-Auth", "c"}, {"Content-Type", "mine"}}},
      {"last value of a repeat at the first's place",
       false,
       {{"X-B", "1"}, {"X-C", "2"}, {"X-B", "3"}},
       {{"X-Auth", "s"}, {"Content-Type", "signed"}, {"X-B", "3"}, {"X-C", "2"}}},
      {"inbound hop's headers left out",
       false,
       {{"Host", "h"},
        {"Content-Length", "3"},
        {"Connection", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Expect", "100-continue"},
        {"X-Forwarded-For", "1.2.3.4"},
        {"Authorization", "Bearer t"}},
       {{"X-Auth", "s"}, {"Content-Type", "signed"}, {"Authorization", "Bearer t"}}},
      {"login left out with the gate on",
       true,
       {{"Authorization", "Basic dTpw"}},
       {{"X-Auth", "s"}, {"Content-Type", "signed"}}},
  };
  for (const auto& c : cases) {
    for (size_t filler : {0, 40}) {
      SCOPED_TRACE(std::string(c.name) + (filler ? ", padded" : ""));
      HeaderMap out;
      out.add("X-Auth", "s");
      out.add("Content-Type", "signed");
      HeaderMap client;
      Entries want = c.want;
      for (const auto& [name, value] : c.client) client.add(name, value);
      for (size_t i = 0; i < filler; ++i) {
        client.add("X-Fill-" + std::to_string(i), "f");
        want.emplace_back("X-Fill-" + std::to_string(i), "f");
      }
      mergeClientHeaders(out, std::move(client), c.gateOn);
      EXPECT_EQ(out.entries(), want);
    }
  }
}

// ---------- in-process proxy and receiver ----------

uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xff); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += formatString("%02x", md[i]);
    return out;
  }

 private:
  crypto::MdCtxPtr ctx_;
};

std::string patternHash(uint64_t size) {
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  for (uint64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    for (size_t i = 0; i < n; ++i) buf[i] = patternByte(off + i);
    h.update(buf.data(), n);
    off += n;
  }
  return h.hex();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool waitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts a handler call as running for as long as it lives. The servers run
// on detached threads, so each test waits for the count to reach zero before
// the next one rewrites the shared configuration, and before the process exit
// destroys what the handlers use: a client has its whole answer a little
// before the handler that sent it has returned.
class Running {
 public:
  explicit Running(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Running() { --count_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& count_;
};

bool waitUntilIdle(const std::atomic<int>& count) {
  for (int i = 0; i < 2000 && count.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return count.load() == 0;
}

// What the receiver saw of the last request, and how it answers.
struct Seen {
  std::string method, path, rawQuery;
  HeaderMap headers;
  uint64_t bodySize = 0;
  std::string bodyHash;
  bool bodyPresent = false;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t bodySize = 0;
  bool withLength = true;
};

class Receiver {
 public:
  void start() {
    server_ = std::make_unique<zrstest::ServerThread>(
        [this](http::ResponseWriter& w, http::Request& r) { return handle(w, r); });
    port_ = server_->port();
    ASSERT_TRUE(waitForPort(port_));
  }
  int port() const { return port_; }
  void setReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }
  Seen last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int count() const { return count_.load(); }
  bool waitUntilIdle() const { return proxy::waitUntilIdle(running_); }

 private:
  Task<void> handle(http::ResponseWriter& w, http::Request& r) {
    Running running(running_);
    Seen seen;
    seen.method = r.method;
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.headers = r.headers;
    seen.bodyPresent = r.body->present();
    Sha256 h;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = co_await r.body->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      h.update(buf.data(), *n);
      seen.bodySize += *n;
    }
    seen.bodyHash = h.hex();
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_ = seen;
      reply = reply_;
    }
    ++count_;
    HeaderMap headers;
    for (const auto& [k, v] : reply.headers) headers.add(k, v);
    std::optional<uint64_t> length;
    if (reply.withLength) length = reply.bodySize;
    const bool started = w.writeHead(reply.status, headers, length);
    if (!started) co_return;
    std::vector<char> out(1 << 16);
    for (uint64_t off = 0; off < reply.bodySize;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), reply.bodySize - off));
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(patternByte(off + i));
      const bool written = co_await w.write(std::string_view(out.data(), n));
      if (!written) co_return;
      off += n;
    }
    co_await w.finish();
  }

  std::unique_ptr<zrstest::ServerThread> server_;
  int port_ = 0;
  std::mutex mu_;
  Seen seen_;
  Reply reply_;
  std::atomic<int> count_{0};
  std::atomic<int> running_{0};
};

struct Answer {
  long status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;                                          // first 64 KiB
  uint64_t size = 0;
  std::string hash;
  CURLcode rc = CURLE_OK;
  double seconds = 0;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == toLower(name)) return v;
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == toLower(name)) return true;
    return false;
  }
};

struct Send {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  int64_t upload = -1;  // bytes of pattern body, -1 none
  bool chunked = false;
  long timeoutSeconds = 120;
};

Answer send(const Send& s) {
  struct State {
    Answer answer;
    Sha256 hash;
    uint64_t sent = 0;
    uint64_t total = 0;
  } st;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, s.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s.method.c_str());
  if (s.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  for (const auto& line : s.headers) list = curl_slist_append(list, line.c_str());
  if (s.upload >= 0) {
    st.total = static_cast<uint64_t>(s.upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    if (s.chunked) {
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.upload));
    }
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
          auto* st = static_cast<State*>(p);
          size_t k = static_cast<size_t>(std::min<uint64_t>(size * n, st->total - st->sent));
          for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>(patternByte(st->sent + i));
          st->sent += k;
          return k;
        });
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
        auto* st = static_cast<State*>(p);
        std::string_view line(buf, size * n);
        if (line.substr(0, 5) == "HTTP/") {
          st->answer.headers.clear();
          st->answer.statusLine = std::string(trimSpace(line));
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && line.substr(0, 5) != "HTTP/")
          st->answer.headers.emplace_back(toLower(line.substr(0, colon)),
                                          std::string(trimSpace(line.substr(colon + 1))));
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
        auto* st = static_cast<State*>(p);
        size_t k = size * n;
        st->hash.update(buf, k);
        if (st->answer.body.size() < 65536) st->answer.body.append(buf, std::min<size_t>(k, 65536));
        st->answer.size += k;
        return k;
      });
  auto t0 = std::chrono::steady_clock::now();
  st.answer.rc = curl_easy_perform(c);
  st.answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &st.answer.status);
  curl_slist_free_all(list);
  st.answer.hash = st.hash.hex();
  return std::move(st.answer);
}

using zrstest::counterValue;

class ProxyHandler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    receiver_ = std::make_unique<Receiver>();
    receiver_->start();
    crypto::Bytes seed(32, 7);
    signer_ = std::make_unique<Signer>("AKID-TEST", SignAlgorithm::Ed25519, crypto::base64Std(seed));
    config_ = baseConfig();
    endpoint_ = *parseUrl("http://127.0.0.1:" + std::to_string(receiver_->port()) + "/api/v1/write");
    registry_ = std::make_shared<metrics::ScrapeRegistry>();
    stats_ = std::make_shared<ForwardingStats>();
    registry_->add(stats_);
    router_ = std::make_unique<http::Router>();
    router_->handle("/metrics", metricsHandler(registry_));
    // Built per request from the fixture's current settings, which tests change
    // between requests; the handler itself holds them fixed.
    router_->handleAll([](http::ResponseWriter& w, http::Request& r) -> Task<void> {
      const ForwardingHandler handler(
          std::make_shared<const ForwardingConfig>(ForwardingConfig{config_, endpoint_}),
          std::make_shared<const SignerSource>(std::shared_ptr<const Signer>(signer_.get(), [](const Signer*) {})),
          holder_, client_, stats_);
      co_await handler(w, r);
    });
    proxy_ = std::make_unique<zrstest::ServerThread>([](boost::asio::io_context& loop) -> http::Handler {
      client_ = std::make_shared<UpstreamClient>(loop.get_executor(), UpstreamOptions{});
      return [](http::ResponseWriter& w, http::Request& r) -> Task<void> {
        Running running(running_);
        co_await (*router_)(w, r);
      };
    });
    port_ = proxy_->port();
    ASSERT_TRUE(waitForPort(port_));
  }

  static void TearDownTestSuite() {
    // The client's pooled connections live on the proxy's loop: they go
    // first (no request is in flight between tests).
    router_.reset();
    client_.reset();
    proxy_.reset();
    receiver_.reset();
  }

  static ReverseProxyConfig baseConfig() {
    ReverseProxyConfig c;
    c.Sign = zrstest::signConfig();
    c.Sign.UseTokenHeader = false;
    return c;
  }

  void SetUp() override {
    config_ = baseConfig();
    receiver_->setReply(Reply{});
  }

  void TearDown() override {
    EXPECT_TRUE(waitUntilIdle(running_)) << "a proxy handler is still running";
    EXPECT_TRUE(receiver_->waitUntilIdle()) << "a receiver handler is still running";
    holder_.reset();
  }

  static std::string url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  static long counter(const std::string& code) { return counterValue(send({.url = url("/metrics")}).body, code); }

  static inline std::unique_ptr<Receiver> receiver_;
  static inline std::unique_ptr<Signer> signer_;
  static inline ReverseProxyConfig config_;
  static inline Url endpoint_;
  static inline std::shared_ptr<UpstreamClient> client_;
  static inline std::shared_ptr<metrics::ScrapeRegistry> registry_;
  static inline std::shared_ptr<ForwardingStats> stats_;
  // Null while the token header is off.
  static inline std::shared_ptr<TokenHolder> holder_;
  static inline std::unique_ptr<http::Router> router_;
  static inline std::unique_ptr<zrstest::ServerThread> proxy_;
  static inline int port_ = 0;
  static inline std::atomic<int> running_{0};
};

TEST_F(ProxyHandler, ForwardsLargeBodiesByteExactBothWays) {
  constexpr uint64_t kSize = 24 * 1024 * 1024 + 17;
  for (bool chunkedIn : {false, true}) {
    for (bool lengthOut : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "chunked in " << chunkedIn << ", length out " << lengthOut);
      receiver_->setReply(Reply{.status = 200, .headers = {}, .bodySize = kSize + 3, .withLength = lengthOut});
      auto a = send({.method = "POST", .url = url("/push"), .headers = {}, .upload = kSize, .chunked = chunkedIn});
      ASSERT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
      EXPECT_EQ(a.status, 200);
      auto seen = receiver_->last();
      EXPECT_EQ(seen.bodySize, kSize);
      EXPECT_EQ(seen.bodyHash, patternHash(kSize));
      // Outbound bodies go out chunked, whatever the client used.
      EXPECT_EQ(seen.headers.get("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(seen.headers.has("Content-Length"));
      EXPECT_EQ(a.size, kSize + 3);
      EXPECT_EQ(a.hash, patternHash(kSize + 3));
      if (lengthOut) {
        EXPECT_EQ(a.header("Content-Length"), std::to_string(kSize + 3));
        EXPECT_FALSE(a.hasHeader("Transfer-Encoding"));
      } else {
        EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(a.hasHeader("Content-Length"));
      }
      // Expect: 100-continue from the client must not cost a stall.
      EXPECT_LT(a.seconds, 5.0);
    }
  }
}

TEST_F(ProxyHandler, BuildsTheOutboundRequest) {
  auto a = send({.method = "PUT",
                 .url = url("/x/a%20b/?tenant=1&z=2"),
                 .headers = {"X-Custom: one", "X-Custom: two", "Content-Type: text/mine", "Authorization: Bearer t",
                             "X-Forwarded-For: 10.0.0.1", "X-Vorna-Date: client-date"},
                 .upload = 0});
  ASSERT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  auto seen = receiver_->last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/api/v1/write/x/a b");  // decoded path joined, trailing slash dropped
  EXPECT_EQ(seen.rawQuery, "");                 // inbound query not forwarded
  EXPECT_EQ(seen.headers.values("X-Custom"), std::vector<std::string>{"two"});
  EXPECT_EQ(seen.headers.get("Content-Type"), "text/mine");
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer t");  // gate off: passed on
  EXPECT_EQ(seen.headers.get("X-Vorna-Date"), "client-date");
  EXPECT_FALSE(seen.headers.has("X-Forwarded-For"));
  EXPECT_TRUE(seen.headers.has("X-Vorna-Auth"));
  EXPECT_TRUE(seen.headers.has("X-Vorna-Msg"));
  EXPECT_EQ(seen.headers.get("X-Zel-Request-Id").size(), 36u);
  EXPECT_EQ(seen.headers.get("Host"), "127.0.0.1:" + std::to_string(receiver_->port()));
  EXPECT_EQ(seen.bodySize, 0u);
}

TEST_F(ProxyHandler, RequestWithoutBodyGoesOutWithoutOne) {
  auto a = send({.method = "GET", .url = url("/q")});
  ASSERT_EQ(a.rc, CURLE_OK);
  auto seen = receiver_->last();
  EXPECT_FALSE(seen.bodyPresent);
  EXPECT_FALSE(seen.headers.has("Transfer-Encoding"));
}

TEST_F(ProxyHandler, PassesTheEndpointAnswerThrough) {
  receiver_->setReply(
      Reply{.status = 503,
            .headers = {{"X-Reason", "a"}, {"X-Reason", "b"}, {"Set-Cookie", "k=1"}, {"Connection", "x"}},
            .bodySize = 10,
            .withLength = true});
  long before = counter("503");
  auto a = send({.method = "POST", .url = url("/"), .upload = 5});
  ASSERT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.size, 10u);
  std::vector<std::string> reasons;
  for (const auto& [k, v] : a.headers)
    if (k == "x-reason") reasons.push_back(v);
  EXPECT_EQ(reasons, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.header("Set-Cookie"), "k=1");
  EXPECT_NE(a.header("Connection"), "x");
  EXPECT_EQ(counter("503"), before + 1);
  EXPECT_EQ(receiver_->last().path, "/api/v1/write");
}

TEST_F(ProxyHandler, StatusLineCarriesOnlyRegisteredReasons) {
  struct Case {
    int status;
    const char* line;
  } cases[] = {
      {499, "HTTP/1.1 499 status code 499"},
      {413, "HTTP/1.1 413 Content Too Large"},
      {200, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    receiver_->setReply(Reply{.status = c.status});
    auto a = send({.method = "POST", .url = url("/"), .upload = 3});
    EXPECT_EQ(a.rc, CURLE_OK);
    EXPECT_EQ(a.statusLine, c.line);
  }
}

// The proxy never asks the endpoint to switch protocols, so a 101 is no
// answer it can pass on.
TEST_F(ProxyHandler, UnaskedProtocolSwitchAnswers502) {
  receiver_->setReply(Reply{.status = 101, .withLength = false});
  long before502 = counter("502");
  long before101 = counter("101");
  auto a = send({.method = "POST", .url = url("/"), .upload = 3, .timeoutSeconds = 10});
  EXPECT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(counter("502"), before502 + 1);
  EXPECT_EQ(counter("101"), before101);
}

TEST_F(ProxyHandler, HeadAndNoContentAnswersCarryNoBody) {
  receiver_->setReply(Reply{.status = 204, .headers = {}, .bodySize = 0, .withLength = false});
  auto a = send({.method = "POST", .url = url("/"), .upload = 3});
  EXPECT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.hasHeader("Transfer-Encoding"));
  receiver_->setReply(Reply{.status = 200, .headers = {}, .bodySize = 100, .withLength = true});
  auto head = send({.method = "HEAD", .url = url("/")});
  EXPECT_EQ(head.rc, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.size, 0u);
}

TEST_F(ProxyHandler, BasicAuthGate) {
  config_.Auth = {"alice", "s3cret"};
  long before200 = counter("200");
  int seenBefore = receiver_->count();
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer abc"}, 401},
      {{"Authorization: Basic !!!"}, 401},
      {{"Authorization: Basic Ym9iOnMzY3JldA=="}, 401},      // bob:s3cret
      {{"Authorization: Basic YWxpY2U6d3Jvbmc="}, 401},      // alice:wrong
      {{"Authorization: Basic YWxpY2U6czNjcmV0eA=="}, 401},  // alice:s3cretx
  };
  for (const auto& c : cases) {
    auto a = send({.method = "POST", .url = url("/"), .headers = c.headers, .upload = 4});
    EXPECT_EQ(a.rc, CURLE_OK);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, 0u);
    EXPECT_FALSE(a.hasHeader("WWW-Authenticate"));
  }
  EXPECT_EQ(receiver_->count(), seenBefore);
  auto ok =
      send({.method = "POST", .url = url("/"), .headers = {"Authorization: Basic YWxpY2U6czNjcmV0"}, .upload = 4});
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(receiver_->last().headers.has("Authorization"));  // gate on: not passed on
  EXPECT_EQ(counter("200"), before200 + 1);
  EXPECT_EQ(counter("401"), 0);

  // A client waiting for "100 Continue" gets its 401 at once instead.
  auto waiting = send({.method = "POST", .url = url("/"), .headers = {"Expect: 100-continue"}, .upload = 4 << 20});
  EXPECT_EQ(waiting.status, 401);
  EXPECT_LT(waiting.seconds, 0.9);

  config_.Auth = {"", "ignored"};
  auto open = send({.url = url("/")});
  EXPECT_EQ(open.status, 200);
}

TEST_F(ProxyHandler, ServesConnectionsConcurrentlyAndKeepsThemAlive) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  receiver_->setReply(Reply{.status = 200, .headers = {}, .bodySize = 1000, .withLength = false});
  long before = counter("200");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ok] {
      // One handle per thread: libcurl reuses its connection between requests.
      for (int i = 0; i < kEach; ++i) {
        auto a = send({.method = "POST", .url = url("/c"), .upload = 20000});
        if (a.rc == CURLE_OK && a.status == 200 && a.size == 1000 && a.hash == patternHash(1000)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(counter("200"), before + kThreads * kEach);
}

TEST(ProxyEnvironment, ConfiguredProxyLeavesTheProcessEnvironmentAlone) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  for (const char* n : names) ::unsetenv(n);
  ProxySelector selector = proxySelectorFor(Proxy{"http://s:2", "http://p:1", "example.org"});
  for (const char* n : names) EXPECT_EQ(::getenv(n), nullptr) << n;
  EXPECT_EQ(selector.select("http://a.example/"), "http://p:1");
  EXPECT_EQ(selector.select("https://a.example/"), "http://s:2");
  EXPECT_EQ(selector.select("https://example.org/"), "");
}

TEST(ClientTlsReport, ListsTheSuiteCodes) {
  TLS tls;
  tls.InsecureSkipVerify = true;
  tls.CipherSuites = {49200, 49196};
  EXPECT_EQ(clientTlsReport(tls),
            "Client TLS configuration: MaxVersion=772, InsecureSkipVerify=false, CipherSuites=[49200 49196]");
  tls.CipherSuites.clear();
  EXPECT_EQ(clientTlsReport(tls),
            "Client TLS configuration: MaxVersion=772, InsecureSkipVerify=false, CipherSuites=[]");
}

// A fault on the proxy's side: metrics agents retry a 5xx but drop a 4xx for good.
TEST_F(ProxyHandler, SigningErrorAnswers500) {
  Signer saved = std::move(*signer_);
  *signer_ = Signer("AKID-TEST", SignAlgorithm::Ed25519, "not a key");
  long before = counter("500");
  auto a = send({.method = "POST", .url = url("/"), .upload = 10});
  *signer_ = std::move(saved);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Error during request signing.");
  EXPECT_EQ(counter("500"), before + 1);
}

// A renewal held up by a slow disk keeps waiting only the exchanges that need
// the token: the loop answers other requests meanwhile, and the waiting
// exchanges go out after one renewal, signed with the renewed token.
TEST_F(ProxyHandler, TokenRenewalLeavesTheLoopServing) {
  zrstest::TempDir dir;
  config_.Sign.UseTokenHeader = true;
  config_.Sign.TokenValidityMin = 60;
  config_.Sign.TokenDateFile = dir.file("token_exp");
  constexpr int64_t kNow = 1741005000;     // 2025-03-03 12:30:00 UTC
  constexpr int64_t kExpiry = 1741006800;  // the next full hour
  signtest::HeldRenewal held;
  holder_ = std::make_shared<TokenHolder>(
      Token{"AKID-TEST", 0}, config_.Sign, [] { return kNow; }, held.renewal());

  // Both on one path: the test is about the renewal, not about exchanges on
  // distinct paths in flight together.
  Answer first, second;
  std::thread firstClient([&] { first = send({.method = "POST", .url = url("/renewed"), .upload = 10}); });
  ASSERT_TRUE(held.waitStarted());
  auto metrics = send({.url = url("/metrics"), .timeoutSeconds = 5});
  EXPECT_EQ(metrics.status, 200);
  std::thread secondClient([&] { second = send({.method = "POST", .url = url("/renewed"), .upload = 10}); });
  held.release();
  firstClient.join();
  secondClient.join();

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(held.started(), 1);
  EXPECT_EQ(zrstest::readFile(config_.Sign.TokenDateFile), std::to_string(kExpiry));
  const std::string token = signtest::decodeUrlText(receiver_->last().headers.get("X-Vorna-Token"));
  EXPECT_NE(token.find("\"expiredAt\":\"" + std::to_string(kExpiry) + "\""), std::string::npos) << token;
}

TEST_F(ProxyHandler, InboundPathIsDecodedOnlyOnce) {
  // %25zz decodes to "%zz": a literal percent sign, escaped again on the way out.
  auto a = send({.url = url("/a%25zz")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(receiver_->last().path, "/api/v1/write/a%zz");
}

// 502, not a 4xx, so that metrics agents retry the write once the endpoint is back.
TEST_F(ProxyHandler, UnreachableEndpointAnswers502) {
  Url saved = endpoint_;
  endpoint_ = *parseUrl("http://127.0.0.1:" + std::to_string(freePort()) + "/w");
  long before = counter("502");
  auto a = send({.method = "POST", .url = url("/"), .upload = 1000});
  endpoint_ = saved;
  EXPECT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(counter("502"), before + 1);

  // An empty endpoint is accepted at start-up and fails only here.
  endpoint_ = Url{};
  auto empty = send({.method = "POST", .url = url("/x"), .upload = 10});
  endpoint_ = saved;
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(counter("502"), before + 2);
}

TEST_F(ProxyHandler, RouterRedirectsUncleanPathsAndServesMetricsExactly) {
  int before = receiver_->count();
  auto a = send({.url = url("/a//b/./c?x=1")});
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header("Location"), "/a/b/c?x=1");
  EXPECT_EQ(receiver_->count(), before);
  auto m = send({.url = url("/metrics")});
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(receiver_->count(), before);
  auto slash = send({.url = url("/metrics/")});
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(receiver_->count(), before + 1);
  EXPECT_EQ(receiver_->last().path, "/api/v1/write/metrics");
}

// The handler counts into the stats it is given.
TEST(ForwardingHandlerStats, AnswersAreCountedInTheInjectedStats) {
  metrics::Registry registry;
  auto stats = std::make_shared<ForwardingStats>();
  registry.add(stats);
  boost::asio::io_context io;
  ForwardingHandler handler(
      std::make_shared<const ForwardingConfig>(
          ForwardingConfig{ReverseProxyConfig{}, *parseUrl("http://127.0.0.1:1/w")}),
      std::make_shared<const SignerSource>(std::make_shared<const Signer>("AK", SignAlgorithm::Ed25519, "")), nullptr,
      std::make_shared<UpstreamClient>(io.get_executor(), UpstreamOptions{}), stats);
  for (int i = 0; i < 2; ++i) {
    http::Request request;
    request.method = "POST";
    request.path = "/a/../b";  // refused before anything goes out
    zrstest::RecordingWriter answer;
    zrstest::runTask(io, handler(answer, request));
    EXPECT_EQ(answer.status, 400);
  }
  const std::string text = metrics::encodeText(registry.gather());
  EXPECT_EQ(
      text.find("# HELP request_signer_remote_write_http_requests_total HTTP remote response of the request signer\n"
                "# TYPE request_signer_remote_write_http_requests_total counter\n"
                "request_signer_remote_write_http_requests_total{status_code=\"400\"} 2\n"),
      0u)
      << text;
  EXPECT_NE(text.find("\nzel_request_signer_exchange_seconds_count 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace proxy
