// The test helpers themselves: if the signature checker accepted a forged
// request or the receiver mangled a body, every integration test built on
// them would be worthless.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/certs.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/http_proxy.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/receiver.h"
#include "support/signature_check.h"

namespace {

using namespace std::chrono_literals;
using namespace zrstest;

// A signer written straight against OpenSSL, separate from the checker's own
// verify path: ECDSA hashes explicitly and signs the digest.
std::string testSign(EVP_PKEY* key, const std::string& message) {
  std::string sig;
  size_t len = 0;
  if (EVP_PKEY_is_a(key, "ED25519")) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
      throw std::runtime_error("sign init");
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    EVP_DigestSign(ctx.get(), nullptr, &len, m, message.size());
    sig.resize(len);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m, message.size()) != 1)
      throw std::runtime_error("sign");
  } else {
    unsigned char md[64];
    unsigned int mdLen = 0;
    if (EVP_Digest(message.data(), message.size(), md, &mdLen, EVP_sha512(), nullptr) != 1)
      throw std::runtime_error("sha512");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (EVP_PKEY_sign_init(ctx.get()) != 1) throw std::runtime_error("sign init");
    EVP_PKEY_sign(ctx.get(), nullptr, &len, md, mdLen);
    sig.resize(len);
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, md, mdLen) != 1)
      throw std::runtime_error("sign");
  }
  sig.resize(len);
  return sig;
}

struct SignParts {
  std::string method = "POST";
  std::string resourcePath = "/api/v1/write";
  std::string date = "Mon, 03 Mar 2025 09:05:07 GMT";
  std::string authMethod = "ed25519v1";
  std::string expiredAt = "1741000000";
};

// The full header set a correct signer sends.
HeaderList signedHeaders(EVP_PKEY* key, const SignParts& p) {
  std::string message = p.method + "\napplication/x-protobuf\n" + p.date + "\n" + p.resourcePath + "\n" + p.authMethod;
  std::string meta = R"({"access_key_id":"AK1","auth_method":")" + p.authMethod + R"("})";
  std::string token = R"({"access_key_id":"AK1","expiredAt":")" + p.expiredAt + R"(","signedStr":")" +
                      base64UrlEncode(testSign(key, p.expiredAt)) + R"("})";
  return {
      {"X-Vorna-Token", base64UrlEncode(token)},
      {"X-Vorna-Auth", base64UrlEncode(meta) + "." + base64UrlEncode(testSign(key, message))},
      {"Content-Type", "application/x-protobuf"},
      {"X-Vorna-Date", p.date},
      {"X-Vorna-Msg", base64UrlEncode(message)},
  };
}

void setHeader(HeaderList& h, const std::string& name, const std::string& value) {
  for (auto& [n, v] : h)
    if (n == name) v = value;
}

int connectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

TEST(SupportEncoding, Base64UrlDecodeIsStrict) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},      {"Zg==", true, "f"}, {"Zm8=", true, "fo"}, {"-_-_", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},   {"Zm8", false, ""},  {"+/+/", false, ""},  {"Zg==Zg==", false, ""},
      {"Z===", false, ""}, {"Zm=v", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64UrlDecode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  EXPECT_EQ(base64UrlEncode("\xfb\xff\xbf\x01"), "-_-_AQ==");
}

TEST(SupportEncoding, FlatJsonKeepsOrderAndDecodesEscapes) {
  auto m = parseFlatJsonObject(R"( {"b":"x\u003cy\"","a":"\u00e9","n":12,"t":true} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "b");
  EXPECT_EQ((*m)[0].value, "x<y\"");
  EXPECT_EQ((*m)[1].value, "\xc3\xa9");
  EXPECT_FALSE((*m)[2].isString);
  EXPECT_EQ((*m)[2].value, "12");
  for (const char* bad : {"", "{", R"({"a":"x",})", R"({"a":{"b":"c"}})", R"({"a":"x"} x)", "{\"a\":\"\x01\"}"})
    EXPECT_FALSE(parseFlatJsonObject(bad)) << bad;
}

class SupportSignature : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto k = makeEcdsaKey();
      priv_ = k.privateKey;
      pub_ = k.publicKey;
      parts_.authMethod = "ecdsav1";
      EXPECT_NE(k.pkcs8Pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    } else {
      auto k = makeEd25519Key();
      priv_ = k.privateKey;
      pub_ = k.publicKey;
      EXPECT_EQ(k.seedBase64.size(), 44u);
      EXPECT_EQ(base64StdDecode(k.seedBase64), k.seed);
    }
  }
  SignatureCheck check(const HeaderList& h) { return checkSignature(h, "POST", "/api/v1/write", pub_.get()); }

  SharedPkey priv_, pub_;
  SignParts parts_;
};

TEST_P(SupportSignature, AcceptsACorrectlySignedRequest) {
  auto c = check(signedHeaders(priv_.get(), parts_));
  EXPECT_TRUE(c.ok()) << c.describe();
  EXPECT_EQ(c.accessKeyId, "AK1");
  EXPECT_EQ(c.authMethod, parts_.authMethod);
  EXPECT_EQ(c.tokenExpiredAt, "1741000000");
  EXPECT_EQ(c.msg, "POST\napplication/x-protobuf\nMon, 03 Mar 2025 09:05:07 GMT\n/api/v1/write\n" + parts_.authMethod);
  // Optional headers may be absent.
  HeaderList minimal = signedHeaders(priv_.get(), parts_);
  minimal.erase(minimal.begin());  // token
  minimal.pop_back();              // msg
  c = check(minimal);
  EXPECT_TRUE(c.ok()) << c.describe();
  EXPECT_FALSE(c.tokenPresent);
  EXPECT_FALSE(c.msgPresent);
}

TEST_P(SupportSignature, RejectsTamperedHeaders) {
  // Date changed after signing: the rebuilt message no longer verifies.
  HeaderList h = signedHeaders(priv_.get(), parts_);
  setHeader(h, "X-Vorna-Date", "Mon, 03 Mar 2025 09:05:08 GMT");
  auto c = check(h);
  EXPECT_FALSE(c.authValid);
  EXPECT_FALSE(c.msgMatches);  // the message header still carries the old date
  EXPECT_FALSE(c.ok());

  // Signed for another resource path or method.
  EXPECT_FALSE(checkSignature(signedHeaders(priv_.get(), parts_), "POST", "/api/v1/other", pub_.get()).authValid);
  EXPECT_FALSE(checkSignature(signedHeaders(priv_.get(), parts_), "PUT", "/api/v1/write", pub_.get()).authValid);

  // A message header that is not the signed message.
  h = signedHeaders(priv_.get(), parts_);
  setHeader(h, "X-Vorna-Msg", base64UrlEncode("POST\napplication/x-protobuf\nx\n/api/v1/write\n" + parts_.authMethod));
  c = check(h);
  EXPECT_TRUE(c.authValid);
  EXPECT_FALSE(c.ok());

  // Token whose expiry was changed after signing.
  SignParts other = parts_;
  other.expiredAt = "1741000060";
  HeaderList forged = signedHeaders(priv_.get(), other);
  h = signedHeaders(priv_.get(), parts_);
  auto tokenJson = *base64UrlDecode(forged[0].second);
  auto sigStart = tokenJson.find("signedStr");
  std::string original = *base64UrlDecode(h[0].second);
  std::string swapped = original.substr(0, original.find("signedStr")) + tokenJson.substr(sigStart);
  setHeader(h, "X-Vorna-Token", base64UrlEncode(swapped));
  c = check(h);
  EXPECT_TRUE(c.tokenPresent);
  EXPECT_FALSE(c.tokenValid);

  // A key of the right kind that did not sign.
  SharedPkey stranger = GetParam() ? makeEcdsaKey().publicKey : makeEd25519Key().publicKey;
  EXPECT_FALSE(checkSignature(signedHeaders(priv_.get(), parts_), "POST", "/api/v1/write", stranger.get()).ok());

  // Unpadded base64url is a fault even when the bytes are right.
  h = signedHeaders(priv_.get(), parts_);
  std::string auth = h[1].second;
  std::string meta = auth.substr(0, auth.find('.'));
  while (!meta.empty() && meta.back() == '=') meta.pop_back();
  std::string sig = auth.substr(auth.find('.') + 1);
  setHeader(h, "X-Vorna-Auth", meta + "." + sig);
  ASSERT_NE(meta.size() % 4, 0u);
  EXPECT_FALSE(check(h).authValid);
}

INSTANTIATE_TEST_SUITE_P(Keys, SupportSignature, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ecdsa" : "Ed25519"; });

TEST(SupportSignatureNames, HeaderNamesAreConfigurableAndCaseInsensitive) {
  auto k = makeEd25519Key();
  HeaderList h = signedHeaders(k.privateKey.get(), SignParts{});
  h[1].first = "x-sig";
  h[3].first = "x-when";
  SignatureNames names;
  names.auth = "X-Sig";
  names.date = "X-When";
  auto c = checkSignature(h, "POST", "/api/v1/write", k.publicKey.get(), names);
  EXPECT_TRUE(c.ok()) << c.describe();
  EXPECT_FALSE(checkSignature(h, "POST", "/api/v1/write", k.publicKey.get()).authPresent);
}

TEST(SupportSignature, DefaultResourcePath) {
  struct Case {
    std::string base, target, want;
  } cases[] = {
      {"", "/api/v1/write", "/api/v1/write"},
      {"/base/", "/x", "/base/x"},
      {"", "///x", "//x"},
      {"api", "/v1", "api/v1"},
      {"", "/a%20b/c%3Bd", "/a%20b/c%3Bd"},
      {"", "/x$&+:=@~y", "/x$&+:=@~y"},
      {"", "/w?b=2&a=1&a=0", "/w?a=1&a=0&b=2"},
      {"", "/w?x", "/w?x="},
      {"", "/w?q=a%20b", "/w?q=a+b"},
      {"", "/w?a=1;b=2&c=%zz&d=1", "/w?d=1"},
      {"", "/w?", "/w"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultResourcePath(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(SupportSignature, HttpDateAndRequestIdForms) {
  EXPECT_EQ(parseHttpDate("Mon, 03 Mar 2025 09:05:07 GMT"), 1740992707);
  for (const char* bad : {"Tue, 03 Mar 2025 09:05:07 GMT", "Mon, 3 Mar 2025 09:05:07 GMT",
                          "Mon, 03 Mar 2025 09:05:07 UTC", "Mon, 03 Mar 2025 9:05:07 GMT", ""})
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
  EXPECT_TRUE(isUuidV4("3f2c1a9e-7b4d-4e8a-9c1f-0a1b2c3d4e5f"));
  for (const char* bad : {"3f2c1a9e-7b4d-3e8a-9c1f-0a1b2c3d4e5f", "3f2c1a9e-7b4d-4e8a-7c1f-0a1b2c3d4e5f",
                          "3F2C1A9E-7B4D-4E8A-9C1F-0A1B2C3D4E5F", "3f2c1a9e7b4d4e8a9c1f0a1b2c3d4e5f"})
    EXPECT_FALSE(isUuidV4(bad)) << bad;
}

// --- Receiver -----------------------------------------------------------

class SupportReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ReceiverOptions o;
    o.verifyKey = key_.publicKey;
    rx_ = std::make_unique<Receiver>(o);
  }
  ClientRequest signedPost(const std::string& body, const SignParts& p = {}) {
    ClientRequest r;
    r.method = "POST";
    r.target = p.resourcePath;
    r.headers = signedHeaders(key_.privateKey.get(), p);
    r.body = body;
    return r;
  }

  Ed25519Key key_ = makeEd25519Key();
  std::unique_ptr<Receiver> rx_;
};

TEST_F(SupportReceiver, RecordsAndVerifiesRequestsOnOneKeptAliveConnection) {
  rx_->setReply({.status = 201, .headers = {{"X-Answer", "yes"}}, .body = "done"});
  HttpClient client(rx_->port());
  std::string body(100000, 'z');
  auto r1 = client.send(signedPost(body));
  ASSERT_TRUE(r1.ok()) << r1.error;
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, "done");
  EXPECT_EQ(r1.header("x-answer"), "yes");

  ClientRequest chunked = signedPost(body);
  chunked.chunked = true;
  chunked.chunkSize = 7000;
  auto r2 = client.send(chunked);
  ASSERT_TRUE(r2.ok()) << r2.error;

  SignParts tampered;
  ClientRequest bad = signedPost("x", tampered);
  setHeader(bad.headers, "X-Vorna-Date", "Tue, 04 Mar 2025 09:05:07 GMT");
  ASSERT_TRUE(client.send(bad).ok());

  ASSERT_TRUE(rx_->waitForRequests(3, 5s));
  auto reqs = rx_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(rx_->connectionCount(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(reqs[i].verified);
    EXPECT_TRUE(reqs[i].signature.ok()) << reqs[i].signature.describe();
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/v1/write");
    EXPECT_EQ(reqs[i].bodySize, body.size());
    EXPECT_EQ(reqs[i].bodySha256, sha256Hex(body));
    EXPECT_EQ(reqs[i].body, body);
    EXPECT_EQ(reqs[i].connection, 0);
  }
  EXPECT_FALSE(reqs[0].chunked);
  EXPECT_TRUE(reqs[1].chunked);
  EXPECT_EQ(reqs[0].headers[1].first, "X-Vorna-Token");  // order as sent, Host first
  EXPECT_FALSE(reqs[2].signature.ok());
  EXPECT_FALSE(reqs[2].signature.authValid);
}

TEST_F(SupportReceiver, ResourcePathFromCallbackOrBasePath) {
  ReceiverOptions o;
  o.verifyKey = key_.publicKey;
  o.basePath = "/prefix";
  Receiver withBase(o);
  SignParts p;
  p.resourcePath = "/prefix/api/v1/write";
  ClientRequest r = signedPost("b", p);
  r.target = "/api/v1/write";
  ASSERT_TRUE(httpRequest(withBase.port(), r).ok());

  o.basePath.clear();
  o.resourcePathFor = [](const RecordedRequest&) { return std::string("/prefix/api/v1/write"); };
  Receiver withFn(o);
  ASSERT_TRUE(httpRequest(withFn.port(), r).ok());
  ASSERT_TRUE(httpRequest(rx_->port(), r).ok());  // neither: /api/v1/write is not what was signed

  ASSERT_TRUE(withBase.waitForRequests(1, 5s));
  ASSERT_TRUE(withFn.waitForRequests(1, 5s));
  ASSERT_TRUE(rx_->waitForRequests(1, 5s));
  EXPECT_TRUE(withBase.requests()[0].signature.ok()) << withBase.requests()[0].signature.describe();
  EXPECT_TRUE(withFn.requests()[0].signature.ok());
  EXPECT_FALSE(rx_->requests()[0].signature.ok());
}

TEST_F(SupportReceiver, ScriptedAnswers) {
  // Generated body, chunked.
  rx_->queueReply({.status = 200, .generatedSize = 300000, .chunked = true, .chunkSize = 10000});
  auto r = httpRequest(rx_->port(), {});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(sha256Hex(r.body), generatedBodySha256(300000));

  // Status without standard phrase, custom headers, delay.
  rx_->queueReply({.status = 503, .headers = {{"Retry-After", "1"}}, .body = "busy", .delay = 200ms});
  auto start = std::chrono::steady_clock::now();
  r = httpRequest(rx_->port(), {});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_EQ(r.body, "busy");

  // Handler sees the request.
  rx_->setHandler([](const RecordedRequest& q) { return Reply{.status = q.target == "/teapot" ? 418 : 200}; });
  EXPECT_EQ(httpRequest(rx_->port(), {.target = "/teapot"}).status, 418);
  rx_->setHandler(nullptr);

  // Faults: no answer at all, a cut body, silence.
  rx_->queueReply({.fault = Reply::Fault::CloseBeforeAnswer});
  r = httpRequest(rx_->port(), {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, 0);
  rx_->queueReply({.generatedSize = 100000, .fault = Reply::Fault::CloseMidBody});
  EXPECT_FALSE(httpRequest(rx_->port(), {}).ok());
  rx_->queueReply({.fault = Reply::Fault::NeverAnswer});
  ClientOptions quick;
  quick.timeout = 300ms;
  start = std::chrono::steady_clock::now();
  r = httpRequest(rx_->port(), {}, quick);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Connection: close on request.
  r = httpRequest(rx_->port(), {.headers = {{"Connection", "close"}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(rx_->requestCount(), 7u);
}

TEST_F(SupportReceiver, SeesTheHeadWhileTheBodyIsHeldBackAndSendsSlowBodies) {
  rx_->setReply({.generatedSize = 3000, .chunked = true, .chunkSize = 1000, .chunkDelay = 100ms});
  bool headSeenEarly = false;
  ClientRequest r{.method = "POST", .body = std::string(3000, 'b'), .chunked = true, .chunkSize = 1000};
  r.afterChunk = [&](size_t i) {
    if (i == 0) headSeenEarly = rx_->waitForHeads(1, 5s) && rx_->requestCount() == 0;
  };
  auto start = std::chrono::steady_clock::now();
  auto res = httpRequest(rx_->port(), r);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // two pauses between three pieces
  EXPECT_TRUE(headSeenEarly);
  EXPECT_EQ(sha256Hex(res.body), generatedBodySha256(3000));
  ASSERT_EQ(rx_->requestCount(), 1u);
  EXPECT_EQ(rx_->requests()[0].bodySize, 3000u);
}

TEST_F(SupportReceiver, ManyShortConnections) {
  for (int i = 0; i < 100; ++i) {
    auto r = httpRequest(rx_->port(), {.target = "/n" + std::to_string(i)});
    ASSERT_TRUE(r.ok()) << i << ": " << r.error;
  }
  EXPECT_EQ(rx_->connectionCount(), 100);
  auto reqs = rx_->requests();
  ASSERT_EQ(reqs.size(), 100u);
  EXPECT_EQ(reqs[99].target, "/n99");
  EXPECT_EQ(reqs[99].connection, 99);
}

TEST_F(SupportReceiver, AnswersExpectContinueAndStopsPromptlyWithStalledPeers) {
  auto r = httpRequest(rx_->port(), {.method = "POST", .headers = {{"Expect", "100-continue"}}, .body = "abc"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.gotContinue);
  ASSERT_TRUE(rx_->waitForRequests(1, 5s));
  EXPECT_TRUE(rx_->requests()[0].expectedContinue);
  EXPECT_EQ(rx_->requests()[0].body, "abc");

  // A peer that never finishes its request, and one left waiting for an answer.
  rx_->setReply({.fault = Reply::Fault::NeverAnswer});
  int partial = connectRaw(rx_->port());
  int waiting = connectRaw(rx_->port());
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  ASSERT_GT(::write(partial, (head + "ab").data(), head.size() + 2), 0);
  ASSERT_GT(::write(waiting, (head + "0123456789").data(), head.size() + 10), 0);
  ASSERT_TRUE(rx_->waitForRequests(2, 5s));  // the first one, and the one now waiting
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  rx_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto reqs = rx_->requests();
  ASSERT_EQ(reqs.size(), 3u);  // the cut one is recorded as incomplete
  EXPECT_FALSE(reqs[2].bodyComplete);
  EXPECT_EQ(reqs[2].body, "ab");
  ::close(partial);
  ::close(waiting);
}

TEST(SupportTls, ReceiverReachableWithTheTestCa) {
  TempDir dir;
  CertFiles files = writeTestCertificates(dir.path());
  ReceiverOptions o;
  o.certFile = files.cert;
  o.keyFile = files.key;
  Receiver rx(o);
  EXPECT_EQ(rx.url("/x"), "https://127.0.0.1:" + std::to_string(rx.port()) + "/x");

  for (std::string name : {"localhost", "127.0.0.1"}) {
    ClientOptions co{.tls = true, .caFile = files.caCert, .serverName = name};
    auto r = httpRequest(rx.port(), {.target = "/tls"}, co);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error;
    EXPECT_EQ(r.status, 200);
  }
  // Another CA, or a name the certificate does not hold, is refused.
  TempDir other;
  CertFiles otherFiles = writeTestCertificates(other.path());
  EXPECT_FALSE(httpRequest(rx.port(), {}, {.tls = true, .caFile = otherFiles.caCert}).ok());
  EXPECT_FALSE(httpRequest(rx.port(), {}, {.tls = true, .caFile = files.caCert, .serverName = "example.org"}).ok());
  // TLS version limits reach the server through tlsSetup.
  o.tlsSetup = [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); };
  Receiver tls12(o);
  EXPECT_TRUE(httpRequest(tls12.port(), {}, {.tls = true, .caFile = files.caCert}).ok());
  EXPECT_FALSE(
      httpRequest(tls12.port(), {}, {.tls = true, .caFile = files.caCert, .tlsMinVersion = TLS1_3_VERSION}).ok());
  EXPECT_EQ(rx.requestCount(), 2u);
}

TEST(SupportTls, ExpiredCertificateIsRefused) {
  TempDir dir;
  ServerCertOptions expired;
  expired.notBeforeOffsetSeconds = -7200;
  expired.notAfterOffsetSeconds = -3600;
  CertFiles files = writeTestCertificates(dir.path(), expired);
  Receiver rx({.certFile = files.cert, .keyFile = files.key});
  EXPECT_FALSE(httpRequest(rx.port(), {}, {.tls = true, .caFile = files.caCert}).ok());
}

// --- Forward proxy ------------------------------------------------------

std::string rawExchange(uint16_t port, const std::string& first, const std::string& second) {
  int fd = connectRaw(port);
  std::string got;
  {
    auto readSome = [&] {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    if (::write(fd, first.data(), first.size()) > 0) readSome();
    if (!second.empty() && ::write(fd, second.data(), second.size()) > 0)
      while (got.find("\r\n\r\nok") == std::string::npos && readSome()) {
      }
  }
  ::close(fd);
  return got;
}

TEST(SupportProxy, ForwardsAbsoluteFormAndTunnelsToLoopbackOnly) {
  Receiver rx;
  rx.setReply({.body = "ok"});
  HttpProxy proxy;
  std::string origin = "127.0.0.1:" + std::to_string(rx.port());

  auto r = httpRequest(proxy.port(),
                       {.target = "http://" + origin + "/via?x=1", .headers = {{"Proxy-Authorization", "Basic dTpw"}}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "ok");

  std::string got = rawExchange(proxy.port(), "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n",
                                "GET /tunnel HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;

  EXPECT_EQ(httpRequest(proxy.port(), {.target = "http://example.org/"}).status, 403);

  ASSERT_TRUE(proxy.waitForRequests(3, 5s));
  auto reqs = proxy.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "http://" + origin + "/via?x=1");
  EXPECT_EQ(headerValue(reqs[0].headers, "Proxy-Authorization"), "Basic dTpw");
  EXPECT_EQ(reqs[1].method, "CONNECT");
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_TRUE(reqs[2].refused);

  ASSERT_TRUE(rx.waitForRequests(2, 5s));
  EXPECT_EQ(rx.requests()[0].target, "/via?x=1");
  EXPECT_EQ(rx.requests()[0].count("Proxy-Authorization"), 0u);
  EXPECT_EQ(rx.requests()[1].target, "/tunnel");
}

// --- Processes and ports -----------------------------------------------

TEST(SupportProcess, ExitStatusEnvironmentAndWorkingDirectory) {
  TempDir dir;
  ::setenv("ZRS_SUPPORT_LEAK", "leaked", 1);
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo \"$FOO|${ZRS_SUPPORT_LEAK-unset}|${OPENSSL_CONF-none}|$(pwd)\"; echo err >&2; exit 3"};
  o.env = {{"FOO", "bar"}};
  o.workDir = dir.path();
  auto r = runProcess(o);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3);
  const char* conf = std::getenv("OPENSSL_CONF");
  EXPECT_EQ(r.out, "bar|unset|" + std::string(conf ? conf : "none") + "|" + dir.path() + "\n");
  EXPECT_EQ(r.err, "err\n");

  o.inheritEnvironment = true;
  o.unsetEnv = {"FOO"};
  o.args = {"-c", "echo \"${FOO-unset}|$ZRS_SUPPORT_LEAK\""};
  EXPECT_EQ(runProcess(o).out, "unset|leaked\n");
  ::unsetenv("ZRS_SUPPORT_LEAK");

  o.program = dir.file("missing");
  EXPECT_THROW(Process{o}, std::runtime_error);
}

TEST(SupportProcess, StopEscalatesToKillWithinTheGrace) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
  Process p(o);
  ASSERT_TRUE(p.waitForStdout("ready", 5s));
  EXPECT_FALSE(p.waitExit(100ms));
  auto start = std::chrono::steady_clock::now();
  auto st = p.stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(p.running());

  o.args = {"-c", "exec sleep 30"};
  Process term(o);
  auto ts = term.stop();
  EXPECT_EQ(ts.signal, SIGTERM) << ts.describe();

  pid_t pid;
  {
    Process left(o);
    pid = left.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped by the destructor
}

TEST(SupportProcess, WaitForListeningStopsEarlyWhenTheProcessEnds) {
  uint16_t port = freePort();
  Process quits({.program = "/bin/sh", .args = {"-c", "exit 2"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForListening(quits, port, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  Process runs({.program = "/bin/sh", .args = {"-c", "sleep 30"}});
  Receiver rx({.port = port});
  EXPECT_TRUE(waitForListening(runs, port, 5s));
}

TEST(SupportProcess, RunsTheProgramUnderTest) {
  auto r = runProcess({.args = {"--version"}}, 10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.status.exited) << r.status.describe();
}

TEST(SupportNet, FreePortAndWaitForPort) {
  uint16_t port = freePort();
  EXPECT_GT(port, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForPort(port, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  Receiver rx({.port = port});
  EXPECT_EQ(rx.port(), port);
  EXPECT_TRUE(waitForPort(port, 1s));
  EXPECT_EQ(basicAuthValue("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
}

TEST(SupportFiles, TempDirIsRemovedWithReadOnlyContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    writeFile(dir.file("a"), "text", 0400);
    EXPECT_EQ(readFile(dir.file("a")), "text");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0500), 0);
  }
  EXPECT_FALSE(fileExists(path));
  EXPECT_THROW(readFile(path + "/a"), std::runtime_error);
}

TEST(SupportKeys, RefusableKeyForms) {
  EXPECT_NE(rsaPkcs8Pem().find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ed25519Pkcs8Pem().find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ecTraditionalPem().find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(pemOneLine("a\nb\n"), "a\\nb\\n");
}

}  // namespace
