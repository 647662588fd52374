/*
 * Checks when RequestSign may reuse a signature kept in a SigningCache: for the same message,
 * signer and second, and not otherwise. The fixture gives the cache a clock that stands still
 * until a test moves now_. Requests that should succeed go through signChecked, which verifies the
 * headers independently, so a reused signature is checked as strictly as a fresh one.
 * signaturesMade then tells reuse from signing.
 */
#include "signing/signing_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/fault.h"
#include "signing/api_key.h"
#include "signing/sign_keys.h"
#include "support/sign_config.h"
#include "support/signature_check.h"

namespace {

using proxy::OutboundRequest;
using proxy::SigningCache;

constexpr int64_t kMonday = 1740992707;  // Mon, 03 Mar 2025 09:05:07 GMT

class SigningCacheTest : public ::testing::Test {
 protected:
  static const signtest::TestKey& ed25519() { return signtest::sharedKey(false); }
  static const signtest::TestKey& keyFor(bool ecdsa) { return signtest::sharedKey(ecdsa); }

  void SetUp() override {
    char tmpl[] = "/tmp/zrs-sigcache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_.Sign = zrstest::signConfig(dir_ + "/token_exp");
    // A token far ahead of the pinned clock: the holder reads the real clock.
    holder_ = std::make_unique<proxy::TokenHolder>(proxy::Token{"AK-1", 0}, config_.Sign);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Signs one request through the cache and checks its headers with the
  // receiver's independent checker against the key's public half.
  OutboundRequest signChecked(SigningCache& cache, const proxy::Signer& signer, const signtest::TestKey& key,
                              const std::string& method, const std::string& path) {
    // A new request for each call, so no header of an earlier signing can stand in for one that is
    // missing.
    OutboundRequest request;
    request.method = method;
    request.path = path;
    auto r = proxy::RequestSign(config_, signer, holder_.get(), request, "", cache);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    zrstest::HeaderList list(request.headers.entries().begin(), request.headers.entries().end());
    // The checker gets the method and path that were asked for, so a signature reused for the
    // wrong request would not pass.
    auto check = zrstest::checkSignature(list, method, path, key.publicKey.get());
    EXPECT_TRUE(check.ok()) << check.describe();
    EXPECT_TRUE(check.msgPresent && check.tokenPresent);
    // The date must come from the pinned clock, which ties the signed message to the second the
    // cache works in.
    EXPECT_EQ(check.date, proxy::formatDate(now_->load()));
    return request;
  }

  std::string dir_;
  proxy::ReverseProxyConfig config_;
  std::unique_ptr<proxy::TokenHolder> holder_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kMonday);
  // Captures its own share of the counter, so copies of the clock stay usable and see each store
  // through now_. now_ has to be declared first because this initializer reads it.
  proxy::Clock clock_ = [n = now_] { return n->load(); };
};

TEST_F(SigningCacheTest, SameMessageInOneSecondIsSignedOnce) {
  for (bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa ? "ecdsa" : "ed25519");
    const auto& key = keyFor(ecdsa);
    const proxy::Signer signer = signtest::signerFor(key);
    SigningCache cache(clock_);
    now_->store(kMonday);
    auto a = signChecked(cache, signer, key, "POST", "/api/v1/write");
    auto b = signChecked(cache, signer, key, "POST", "/api/v1/write");
    // Two requests count as one signature. The token header is signed as well but does not count
    // here.
    EXPECT_EQ(cache.signaturesMade(), 1u);
    // For ECDSA this alone shows reuse, since signing again would give other bytes.
    EXPECT_EQ(a.headers.get("X-Vorna-Auth"), b.headers.get("X-Vorna-Auth"));
    EXPECT_EQ(a.headers.get("X-Vorna-Msg"), b.headers.get("X-Vorna-Msg"));
    EXPECT_EQ(a.headers.get("X-Vorna-Date"), "Mon, 03 Mar 2025 09:05:07 GMT");
    // The request id is outside the signed message and must be new even when the signature is
    // reused.
    EXPECT_NE(a.headers.get("X-Zel-Request-Id"), b.headers.get("X-Zel-Request-Id"));
  }
}

// Anything the signature covers, and the key, signs afresh; going back to a
// message of the current second finds it again.
TEST_F(SigningCacheTest, NewSecondMessageOrKeySignsAfresh) {
  for (bool ecdsa : {false, true}) {
    SCOPED_TRACE(ecdsa ? "ecdsa" : "ed25519");
    const auto& key = keyFor(ecdsa);
    const auto otherKey = ecdsa ? signtest::makeEcdsaKey() : signtest::makeEd25519Key();
    const proxy::Signer signer = signtest::signerFor(key);
    const proxy::Signer otherSigner = signtest::signerFor(otherKey);
    // Same key, other id: the id is part of the auth header, so a reused entry would name the
    // wrong credential.
    const proxy::Signer otherId = signtest::signerFor(key, "AK-2");
    SigningCache cache(clock_);
    now_->store(kMonday);
    const std::string first = signChecked(cache, signer, key, "POST", "/api/v1/write").headers.get("X-Vorna-Auth");

    struct Case {
      const char* what;
      const proxy::Signer& signer;
      const signtest::TestKey& key;
      const char* method;
      const char* path;
    } cases[] = {
        {"resource", signer, key, "POST", "/api/v1/other"},
        {"method", signer, key, "PUT", "/api/v1/write"},
        {"key", otherSigner, otherKey, "POST", "/api/v1/write"},
        {"access key id", otherId, key, "POST", "/api/v1/write"},
    };
    // Runs along with the expected count: 1 after the first request, 5 after the four cases, still
    // 5 on going back to the first message, and 6 in the next second.
    uint64_t made = cache.signaturesMade();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = signChecked(cache, c.signer, c.key, c.method, c.path);
      EXPECT_EQ(cache.signaturesMade(), ++made);
      EXPECT_NE(r.headers.get("X-Vorna-Auth"), first);
    }
    EXPECT_EQ(signChecked(cache, signer, key, "POST", "/api/v1/write").headers.get("X-Vorna-Auth"), first);
    EXPECT_EQ(cache.signaturesMade(), made);

    // The date line of the message changes with the second, so the same request needs a new
    // signature.
    now_->store(kMonday + 1);
    auto next = signChecked(cache, signer, key, "POST", "/api/v1/write");
    EXPECT_EQ(cache.signaturesMade(), ++made);
    EXPECT_NE(next.headers.get("X-Vorna-Auth"), first);
    EXPECT_EQ(next.headers.get("X-Vorna-Date"), "Mon, 03 Mar 2025 09:05:08 GMT");
  }
}

// A bounded number of messages is kept per second; the oldest goes first.
TEST_F(SigningCacheTest, KeepsTheLastFewMessagesOfTheSecond) {
  const proxy::Signer signer = signtest::signerFor(ed25519());
  SigningCache cache(clock_);
  // Nine messages in one second: /p0 is pushed out and /p1 to /p8 remain, so eight are kept.
  for (int i = 0; i < 9; ++i) signChecked(cache, signer, ed25519(), "POST", "/p" + std::to_string(i));
  EXPECT_EQ(cache.signaturesMade(), 9u);
  // Starts at 1 on purpose. Asking for /p0 here would sign it again and push out another message,
  // which would spoil the count.
  for (int i = 1; i < 9; ++i) signChecked(cache, signer, ed25519(), "POST", "/p" + std::to_string(i));
  EXPECT_EQ(cache.signaturesMade(), 9u);
  signChecked(cache, signer, ed25519(), "POST", "/p0");
  EXPECT_EQ(cache.signaturesMade(), 10u);
}

// A signer that goes away and another made in its place (same address) must
// never be handed the first one's signature.
TEST_F(SigningCacheTest, ReplacedSignerAtTheSameAddressSignsAfresh) {
  SigningCache cache(clock_);
  std::optional<proxy::Signer> signer;
  for (int i = 0; i < 4; ++i) {
    const auto key = signtest::makeEd25519Key();
    // emplace destroys the old signer and builds the new one in the same storage. Message and
    // second stay the same too, so a cache that went by the address would return the old
    // signature, and both the check and the count would fail.
    signer.emplace(signtest::signerFor(key));
    signChecked(cache, *signer, key, "POST", "/api/v1/write");
    EXPECT_EQ(cache.signaturesMade(), static_cast<uint64_t>(i + 1));
  }
}

TEST_F(SigningCacheTest, KeyErrorsAreReturnedEveryTimeAndLeaveNoHeaders) {
  SigningCache cache(clock_);
  for (auto [text, algorithm] :
       {std::pair<const char*, proxy::SignAlgorithm>{"not base64", proxy::SignAlgorithm::Ed25519},
        {"no pem block", proxy::SignAlgorithm::Ecdsa}}) {
    const proxy::Signer broken("AK-1", algorithm, text);
    // The second call must fail like the first: an error is not kept as if it were a signature,
    // and the request is left without headers.
    for (int i = 0; i < 2; ++i) {
      OutboundRequest request;
      request.method = "POST";
      request.path = "/api/v1/write";
      auto r = proxy::RequestSign(config_, broken, holder_.get(), request, "", cache);
      EXPECT_FALSE(r.ok());
      EXPECT_TRUE(request.headers.entries().empty());
    }
  }
  // Failed attempts do not count as signatures.
  EXPECT_EQ(cache.signaturesMade(), 0u);
}

TEST(SigningCacheIds, RequestIdsAreFreshVersionFourUuids) {
  SigningCache cache;
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    std::string id = cache.newRequestId();
    ASSERT_TRUE(zrstest::isUuidV4(id)) << id;
    // id is moved from here, so the check and its message have to come first.
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 10000u);
}

}  // namespace
