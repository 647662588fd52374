#include "config/tls_ciphers.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/models.h"

namespace proxy {
namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The TLS 1.2 suites (by code point) a context with the given cipher list
// offers, or nullopt when OpenSSL refuses the list.
std::optional<std::set<uint16_t>> tls12Suites(const std::string& list) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  if (!ctx) return std::nullopt;
  SSL_CTX_set_security_level(ctx.get(), 0);
  if (SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) != 1) return std::nullopt;
  std::set<uint16_t> codes;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    auto code = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    if ((code >> 8) != 0x13) codes.insert(code);  // 0x13xx: the TLS 1.3 suites, always on
  }
  return codes;
}

// Every suite of the configuration's table turns into a list that enables
// exactly that suite when this OpenSSL can use it, and that OpenSSL refuses
// when it cannot (so a configuration naming only such suites is not served
// with the defaults instead).
TEST(TlsCipherList, EachTableSuiteEnablesItselfOrIsRefused) {
  auto available = tls12Suites("ALL:COMPLEMENTOFALL");
  ASSERT_TRUE(available);
  int enabled = 0;
  for (const auto& [ianaName, code] : cipherSuiteTable()) {
    SCOPED_TRACE(ianaName);
    std::string list = opensslCipherList({code});
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list, opensslCipherName(code));
    auto got = tls12Suites(list);
    if (available->count(code)) {
      ASSERT_TRUE(got) << list;
      EXPECT_EQ(*got, std::set<uint16_t>{code}) << list;
      ++enabled;
    } else {
      EXPECT_FALSE(got) << list;
    }
  }
  // The eight defaults at least are always there.
  EXPECT_GE(enabled, 8);
}

TEST(TlsCipherList, KeepsOrderAndLeavesOutCodePointsNotInTheTable) {
  EXPECT_EQ(opensslCipherList({0x002F, 0x1234, 0xC030}), "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(opensslCipherName(0x1234), "");
  EXPECT_EQ(opensslCipherList({0x1234}), "");
  EXPECT_EQ(opensslCipherList({}), "");
}

}  // namespace
}  // namespace proxy
