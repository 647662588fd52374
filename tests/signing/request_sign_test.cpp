/*
 * Signs one outbound request through RequestSign and checks the headers it leaves: names, order,
 * replaced values, and no change at all when signing fails. The fixture prepares a config, an
 * Ed25519 signer and a path for the token validity file in a temporary directory; a test then
 * alters config, key or request and calls sign(). Signatures are checked against the key's public
 * half with the signtest helpers. The canonical form of the query, which is part of the signed
 * message, also has tests of its own that need no fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/fault.h"
#include "log/logger.h"
#include "signing/api_key.h"
#include "signing/sign_keys.h"
#include "signing/signing_cache.h"
#include "support/sign_config.h"

namespace {

using proxy::HeaderMap;
using proxy::OutboundRequest;

// Keeps the order and spelling of the entries, so comparing the result checks the header sequence
// and the exact letter case together.
std::vector<std::string> names(const HeaderMap& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.first);
  return out;
}

// Gives one piece more than there are line feeds: "a\nb" gives two, and a text that ends in a line
// feed has an empty last piece.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    // On the last piece nl is npos, so the count is huge and substr cuts it at the end of the
    // text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// State shared by the tests below. config_ is declared before holder_, so it is destroyed after
// the holder that was built from config_.Sign.
class RequestSignTest : public ::testing::Test {
 protected:
  static const signtest::TestKey& ed25519() { return signtest::sharedKey(false); }
  static const signtest::TestKey& ecdsa() { return signtest::sharedKey(true); }

  void SetUp() override {
    char tmpl[] = "/tmp/zrs-sign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_.Sign = zrstest::signConfig(dir_ + "/token_exp");
    useKey(ed25519());
    request_.method = "POST";
    request_.path = "/api/v1/write";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Replaces the signer but leaves an existing token holder in place, so a test can change keys
  // under one holder.
  void useKey(const signtest::TestKey& key) { signer_.emplace(signtest::signerFor(key)); }

  proxy::Result<void> sign(const std::string& basePath = "") {
    // The holder is made at the first signing that needs it, not in SetUp, so a test can still
    // change config_.Sign or the token path first. Later calls reuse that holder. With the token
    // header switched off from the start it stays null, and null is what RequestSign gets.
    if (config_.Sign.UseTokenHeader && !holder_)
      holder_ = std::make_unique<proxy::TokenHolder>(proxy::Token{"AK-1", 0}, config_.Sign);
    return proxy::RequestSign(config_, *signer_, holder_.get(), request_, basePath, cache_);
  }

  std::string dir_;
  proxy::ReverseProxyConfig config_;
  std::optional<proxy::Signer> signer_;
  std::unique_ptr<proxy::TokenHolder> holder_;
  proxy::SigningCache cache_;
  OutboundRequest request_;
};

// The client's own header stays in front and the signing headers follow in a fixed order; method
// and path must come out unchanged.
TEST_F(RequestSignTest, DefaultsSetSixHeadersInOrder) {
  request_.headers.add("X-Client", "kept");
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(names(request_.headers),
            (std::vector<std::string>{"X-Client", "X-Vorna-Token", "X-Vorna-Auth", "Content-Type", "X-Vorna-Date",
                                      "X-Vorna-Msg", "X-Zel-Request-Id"}));
  EXPECT_EQ(request_.headers.get("X-Client"), "kept");
  EXPECT_EQ(request_.headers.get("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(request_.method, "POST");
  EXPECT_EQ(request_.path, "/api/v1/write");
}

TEST_F(RequestSignTest, ResourceAndInstanceNeedNameAndValue) {
  config_.Sign.ResourceQonHeader = "qon-1";
  config_.Sign.InstanceHeader = "inst-1";
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(names(request_.headers),
            (std::vector<std::string>{"X-Vorna-Token", "X-Zel-Resource-Qon", "X-Zel-Instance", "X-Vorna-Auth",
                                      "Content-Type", "X-Vorna-Date", "X-Vorna-Msg", "X-Zel-Request-Id"}));
  EXPECT_EQ(request_.headers.get("X-Zel-Resource-Qon"), "qon-1");
  EXPECT_EQ(request_.headers.get("X-Zel-Instance"), "inst-1");

  // Starts from no headers so that the count below belongs to the second call alone. The two
  // values are still configured; an empty name is enough to leave each header out, which brings
  // eight headers back to six.
  request_.headers = {};
  config_.Sign.ResourceQonHeaderName = "";
  config_.Sign.InstanceHeaderName = "";
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(request_.headers.entries().size(), 6u);
}

TEST_F(RequestSignTest, SwitchesOffLeaveThreeHeadersAndNoTokenFile) {
  config_.Sign.UseTokenHeader = config_.Sign.UseMsgHeader = config_.Sign.UseRequestIdHeader = false;
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(names(request_.headers), (std::vector<std::string>{"X-Vorna-Auth", "Content-Type", "X-Vorna-Date"}));
  // No holder was built and no token header was asked for, so the validity file must not exist.
  EXPECT_NE(access(config_.Sign.TokenDateFile.c_str(), F_OK), 0);
}

// The canonical form has a capital at the start of each part between hyphens and small letters
// elsewhere: x-vorna-DATE becomes X-Vorna-Date.
TEST_F(RequestSignTest, NamesAreCanonicalUnlessNotTokens) {
  config_.Sign.AuthHeaderName = "X-VORNA-AUTH";
  config_.Sign.DateHeaderName = "x-vorna-DATE";
  config_.Sign.MsgToVerifyName = "x vorna:msg";  // not a valid field name: used as configured
  config_.Sign.UseTokenHeader = config_.Sign.UseRequestIdHeader = false;
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(names(request_.headers),
            (std::vector<std::string>{"X-Vorna-Auth", "Content-Type", "X-Vorna-Date", "x vorna:msg"}));
}

// Two pairs of headers are made to share a name. The token is set before the auth header and the
// date before the message, so the auth value and the message are what remain, and three headers
// are left.
TEST_F(RequestSignTest, LaterHeaderWinsOnEqualNames) {
  config_.Sign.MsgToVerifyName = "X-Vorna-Date";
  config_.Sign.TokenHeaderName = "x-vorna-auth";
  config_.Sign.UseRequestIdHeader = false;
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(names(request_.headers), (std::vector<std::string>{"X-Vorna-Auth", "Content-Type", "X-Vorna-Date"}));
  const std::string message = signtest::decodeUrlText(request_.headers.get("X-Vorna-Date"));
  // The message has five lines: method, content type, date, resource and auth method. A plain date
  // would not split like this.
  EXPECT_EQ(lines(message).size(), 5u) << message;
  EXPECT_NE(request_.headers.get("X-Vorna-Auth").find('.'), std::string::npos);  // metadata "." signature
  EXPECT_EQ(lines(message)[4], "ed25519v1");
}

// Old values are matched without regard to letter case, and both earlier auth entries give way to
// a single new one.
TEST_F(RequestSignTest, ReplacesValuesTheRequestAlreadyHad) {
  request_.headers.add("content-type", "text/plain");
  request_.headers.add("X-Vorna-Auth", "old-1");
  request_.headers.add("x-vorna-auth", "old-2");
  ASSERT_TRUE(sign().ok());
  EXPECT_EQ(request_.headers.values("Content-Type"), std::vector<std::string>{"application/x-protobuf"});
  auto auth = request_.headers.values("X-Vorna-Auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0], "old-1");
}

// Checks every header against the key's public half, without the code under
// test: the message header, the date, the auth header and the token header.
TEST_F(RequestSignTest, SignaturesVerifyOverTheExactMessage) {
  for (const signtest::TestKey* key : {&ed25519(), &ecdsa()}) {
    SCOPED_TRACE(key->algorithm);
    ASSERT_TRUE(key->publicKey);
    // From the second round on the holder comes from the first key's round, so the token check at
    // the end also shows that a token signed with the old key is not sent with the new one.
    useKey(*key);
    request_.headers = {};
    // Sorting is by name alone and keeps the order of equal names: b=2&a=1&a=0 becomes
    // a=1&a=0&b=2, with a=1 still ahead of a=0.
    request_.rawQuery = "b=2&a=1&a=0";
    ASSERT_TRUE(sign("/base").ok());
    const HeaderMap& h = request_.headers;

    const std::string message = signtest::decodeUrlText(h.get("X-Vorna-Msg"));
    const std::string date = h.get("X-Vorna-Date");
    EXPECT_TRUE(std::regex_match(date, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << date;
    EXPECT_EQ(message,
              "POST\napplication/x-protobuf\n" + date + "\n/base/api/v1/write?a=1&a=0&b=2\n" + key->authMethod);

    const std::string auth = h.get("X-Vorna-Auth");
    // The base64url alphabet has no dot, so the first one separates the metadata from the
    // signature.
    size_t dot = auth.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(signtest::decodeUrlText(auth.substr(0, dot)),
              R"({"access_key_id":"AK-1","auth_method":")" + key->authMethod + R"("})");
    EXPECT_TRUE(signtest::verify(*key, message, signtest::decodeUrl(auth.substr(dot + 1))));

    // The match results point into token, which is why token is a named string that lives as long
    // as m.
    std::smatch m;
    const std::string token = signtest::decodeUrlText(h.get("X-Vorna-Token"));
    ASSERT_TRUE(std::regex_match(
        token, m,
        std::regex(R"re(\{"access_key_id":"AK-1","expiredAt":"([0-9]+)","signedStr":"([A-Za-z0-9_=-]+)"\})re")))
        << token;
    // The token's signature covers the expiry digits alone, not the JSON text around them.
    EXPECT_TRUE(signtest::verify(*key, m[1].str(), signtest::decodeUrl(m[2].str())));
  }
}

TEST_F(RequestSignTest, EmptyCanonicalQueryLeavesNoQuestionMark) {
  // None of these leaves a usable part: the first is empty, the second holds a semicolon, the
  // third a broken escape, and the last has nothing but separators.
  for (std::string raw : {"", "a=1;b=2", "x=%zz", "&&"}) {
    request_.headers = {};
    request_.rawQuery = raw;
    ASSERT_TRUE(sign().ok());
    EXPECT_EQ(lines(signtest::decodeUrlText(request_.headers.get("X-Vorna-Msg")))[3], "/api/v1/write") << raw;
  }
}

TEST_F(RequestSignTest, ErrorsLeaveTheHeadersAsTheyWere) {
  // A successful signing would replace this value, so finding it unchanged shows that nothing was
  // written before the error.
  request_.headers.add("Content-Type", "text/plain");
  const auto before = request_.headers.entries();
  for (auto [key, algorithm] :
       {std::pair<std::string, proxy::SignAlgorithm>{"not base64", proxy::SignAlgorithm::Ed25519},
        {"no pem block", proxy::SignAlgorithm::Ecdsa}}) {
    // Building a signer from an unusable key does not fail; the error comes out of RequestSign.
    signer_.emplace("AK-1", algorithm, key);
    auto r = sign();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(request_.headers.entries(), before);
  }
}

TEST_F(RequestSignTest, TokenFileFaultEndsTheRequestUnsigned) {
  // Must come before sign(), which both builds the holder and signs. The fault arrives as an
  // exception and not as an error in the result.
  ASSERT_EQ(mkdir(config_.Sign.TokenDateFile.c_str(), 0700), 0);  // cannot be written as a file
  request_.headers.add("X-Client", "kept");
  const auto before = request_.headers.entries();
  EXPECT_THROW(sign(), proxy::InternalFault);
  EXPECT_EQ(request_.headers.entries(), before);
}

TEST_F(RequestSignTest, RequestIdsAreVersionFourAndDistinct) {
  // The line with the request id is looked for at debug level; the level goes back to info after
  // the loop for the tests that follow.
  config_.LoggerConfig.Level = "debug";
  proxy::InitLogger(config_.LoggerConfig);
  std::set<std::string> ids;
  std::string lastLog;
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, whose top
  // two bits are the variant bits 10.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    request_.headers = {};
    testing::internal::CaptureStderr();
    auto r = sign();
    lastLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    const std::string id = request_.headers.get("X-Zel-Request-Id");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  config_.LoggerConfig.Level = "info";
  proxy::InitLogger(config_.LoggerConfig);
  EXPECT_EQ(ids.size(), 64u);
  // request_ still holds the headers of the last round, and lastLog what that same round wrote.
  EXPECT_NE(lastLog.find("Request generated with request id: " + request_.headers.get("X-Zel-Request-Id")),
            std::string::npos)
      << lastLog;
}

// Each part is decoded, sorted by name and encoded again; a part with a semicolon or a broken
// escape is dropped and the others stay. In the last row a+ and a%20 both decode to "a" with a
// blank, sort after plain "a" and keep their order: a=3&a+=1&a+=2. Sorting goes by bytes, so B
// comes before _ and _ before a.
TEST(CanonicalQuery, SortsDecodesAndReencodes) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"b=2&a=1&a=0", "a=1&a=0&b=2"},
      {"x", "x="},
      {"q=a%20b", "q=a+b"},
      {"q=a+b", "q=a+b"},
      {"a=1;b=2", ""},
      {"a=1;b=2&c=3", "c=3"},
      {"a=%zz&b=1", "b=1"},
      {"%zz=1&b=1", "b=1"},
      {"a=%2", ""},
      {"a=%", ""},
      {"&&a=1&", "a=1"},
      {"a=1=2", "a=1%3D2"},
      {"=v", "=v"},
      {"n+m=%41%2b", "n+m=A%2B"},
      {"k=%C3%A9~-._*/", "k=%C3%A9~-._%2A%2F"},
      {"B=1&a=2&_=3", "B=1&_=3&a=2"},
      {"a=%00", "a=%00"},
      {"a+=1&a%20=2&a=3", "a=3&a+=1&a+=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::canonicalQuery(c.raw), c.want) << c.raw;
}

TEST(CanonicalQuery, MoreThanTenThousandPartsGiveNone) {
  std::string atLimit = "a=1";
  // Adds 9999 parts to the first, which makes exactly 10000. With equal names the order stays, so
  // the text is its own canonical form.
  for (int i = 1; i < 10000; ++i) atLimit += "&a=1";
  std::string want = atLimit;
  EXPECT_EQ(proxy::canonicalQuery(atLimit), want);
  EXPECT_EQ(proxy::canonicalQuery(atLimit + "&b=2"), "");
  // 10000 separators stand between 10001 empty parts.
  EXPECT_EQ(proxy::canonicalQuery(std::string(10000, '&')), "");
}

}  // namespace
