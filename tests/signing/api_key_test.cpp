#include "signing/api_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/models.h"
#include "log/logger.h"
#include "signing/signer.h"

namespace {

using proxy::SignAlgorithm;
using proxy::crypto::Bytes;
using proxy::crypto::PkeyPtr;

constexpr SignAlgorithm kEd25519 = SignAlgorithm::Ed25519;
constexpr SignAlgorithm kEcdsa = SignAlgorithm::Ecdsa;

proxy::Signer signer(const std::string& keyText, SignAlgorithm algorithm, const std::string& accessKeyId = "id") {
  return proxy::Signer(accessKeyId, algorithm, keyText);
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(const Bytes& b) { return proxy::crypto::base64Std(b); }

Bytes fromBase64Url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto r = proxy::crypto::decodeBase64Std(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : Bytes{};
}

// Independent check: OpenSSL's verifier on the public key. md is null for
// Ed25519, SHA-512 for ECDSA.
bool verifies(EVP_PKEY* publicKey, const EVP_MD* md, std::string_view message, const Bytes& sig) {
  proxy::crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, md ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr, publicKey,
                              nullptr) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

PkeyPtr ed25519Public(const Bytes& raw) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
}

// A throw-away RSA key made for these tests (generating one takes seconds).
constexpr char kRsaPkcs8[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCvpJYbQAaOjGiM\n"
    "lFLRuFzCUfBIkSctiRjMU+Wblv1MXuqf8YK2Q5Qj0NmO2fxIiCZ6F6KOikljQHQd\n"
    "loaGYgNtlRIZadbzfS3SBsIG6zTyPEQl0ZGD9JHL35C0ISdW5p/MOy8UUvSLbVvQ\n"
    "o+dnN3+4Tk9x+/DCweJa9GDLQIce+0VIWqFHTG0PNosInVWRRfpeqZG7HLyCKip6\n"
    "iHr0zILiAyzloyXr8Uc1TDX31pQ0qEZU+h3KkMMiKwoJl9izQpQhVhXSAfZs+tbs\n"
    "Gc4W1J+nHRQ7Wboi/P+OI9uS0KWq6E4cB6zmGsSyvM05tv7+YoIv4bCiXOp4y40L\n"
    "j++apSirAgMBAAECggEAVmloShbJQwdUBlmQl0oXJKjwSJtVBYON9jSOYWo6ywBl\n"
    "ePP2JVqA/s/owO2Av2RwXZ/UI0FokpJqrgXYwDNnUVnGMkeOb3NWAB7ABWxhO42n\n"
    "z11XtG417nHafKxU8N18n5s8ccjQM+pFAhQpK/Azf0bTshXLoN2HUc0p88UW1Qfk\n"
    "IL+Eyg/ZGhAhfv6ZOIb1o+Xjuva3UOil/GfkvGOv/5MWo/SAAAUY0eAPOj1PeoD8\n"
    "k1NYRjcZAaYqDbubSyyVXJiBFNV0Dpuvdyui59y89ii+M5BRo6nZwqSZcGwm7Jp9\n"
    "Am8twsnJUp42dcVh4Hpd5NvZIRSZalL3A65hOM8FeQKBgQDYYsXY40wx6Igbrlv0\n"
    "mGnvNCS+GJnbnETPZVC7gqTOnsUhG1DTtRAJ2saV7ZLGpMZP0rXCX5LhTNdivpoE\n"
    "T/5PFKeEFVrJ/1rBxNFcQklXA7v+yii7X4MFSlg5rMUTp+cgkjCD76MEahRQ6NwK\n"
    "G2tWtPiDgAznatmTAsYLbNYdmQKBgQDPzFbcF7nPt8u7g69GuNbZge6jymGsAoPs\n"
    "STyM4PzgqgHE5S1LSmo/JvYv9IFk/O23m2a0Onr59eL8VVPx4MbK1ZKWgY58Sl/g\n"
    "aQkv+jCMexxajU5g/chfQ3SEFJVzYb5Mvx6Eh3TnX1N6KQnN7EftSBsdLPAtntog\n"
    "cS2sBN564wKBgGKKUJkdobRUta8NbxjrU8q4D0d2gpKNDpT4CZTqwMzLZvBVtTBE\n"
    "E2K5e5gJUb8eiKUPSvCSf5wUVz3DmPX/y8sNl9/Brc+xdw4o6ELAeQ+kRreYLoZt\n"
    "z4fYPGc/c5wo6Ute57MdrTo0aL4T3SjJJc+dqFKSPM4iTaTyLWhEjxl5AoGAGI6c\n"
    "gTwokFy3Lfzc/O2hLmlFi4PCUTKm5oitKDT6jY5p0RwIY0pzDe2L0JUDqayeZ0Ft\n"
    "PMVgfSPK5GktF3up4pSk0zaSYSvk8r9W/52AmUl/S1BBwAKd6GwvW+CW3ODjPWyk\n"
    "raLYdPN2CQzKhNR0l50a3zLNW4bXXlghvp+Ar2MCgYEAxHqQ+6pBtuP0umpjJZ1t\n"
    "oiPvz9iXnmXmLYNXLEdEAvowZFfHXHljaWZBBPH16m+oqWBEFN8OaWh+VerNAp64\n"
    "bg3BuCxsM3Eu33Ujj87Y+lPkUjK5gDQ3x7eVdlugpMcDdQ+hUaNX6vvIPNDcClDC\n"
    "6CzrDBKwTTqXFl9PfGQGuj4=\n"
    "-----END PRIVATE KEY-----\n";

PkeyPtr generate(const char* type, const char* curve) {
  if (curve) return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve));
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// PKCS#8 PEM ("PRIVATE KEY"), or the older per-algorithm form when traditional.
std::string pem(EVP_PKEY* key, bool traditional = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct Rfc8032 {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};
constexpr Rfc8032 kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "5"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

TEST(SignerSign, Ed25519MatchesRfc8032) {
  for (const auto& v : kVectors) {
    Bytes msgBytes = fromHex(v.message);
    std::string message(msgBytes.begin(), msgBytes.end());
    auto sig = signer(b64(fromHex(v.seed)), kEd25519).sign(message);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(*sig, fromHex(v.signature));
    EXPECT_TRUE(verifies(ed25519Public(fromHex(v.publicKey)).get(), nullptr, message, *sig));
  }
}

TEST(SignerSign, Ed25519KeyText) {
  const Bytes seed = fromHex(kVectors[1].seed);
  const std::string text = b64(seed);  // 44 characters ending in one "="
  auto pub = ed25519Public(fromHex(kVectors[1].publicKey));

  // Deterministic; line breaks are skipped.
  auto sig = signer(text.substr(0, 20) + "\r\n" + text.substr(20) + "\n", kEd25519).sign("msg");
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(verifies(pub.get(), nullptr, "msg", *sig));
  EXPECT_EQ(*sig, *signer(text, kEd25519).sign("msg"));

  Bytes longKey = seed;  // seed followed by the public key
  Bytes pubBytes = fromHex(kVectors[1].publicKey);
  longKey.insert(longKey.end(), pubBytes.begin(), pubBytes.end());
  for (const std::string& bad : {text.substr(0, text.size() - 1), " " + text, b64(longKey), std::string()}) {
    const proxy::Signer badSigner = signer(bad, kEd25519);
    for (int call = 0; call < 2; ++call) {  // fails every time, not only the first
      auto sig = badSigner.sign("msg");
      EXPECT_FALSE(sig.ok()) << bad;
      if (!sig.ok()) {
        EXPECT_FALSE(sig.error().empty());
      }
    }
  }
  EXPECT_NE(signer(b64(longKey), kEd25519).sign("m").error().find("32"), std::string::npos);
}

TEST(SignerSign, EcdsaSignsTheSha512DigestWithAFreshNonce) {
  for (const char* curve : {"P-256", "P-384"}) {
    PkeyPtr key = generate("EC", curve);
    ASSERT_TRUE(key) << curve;
    for (const std::string& text : {pem(key.get()), "some words first\n" + pem(key.get()) + "and after\n"}) {
      const proxy::Signer s = signer(text, kEcdsa);
      auto a = s.sign("POST\nmessage");
      auto b = s.sign("POST\nmessage");
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_NE(*a, *b) << "nonce reused";
      EXPECT_EQ((*a)[0], 0x30) << "not DER";
      EXPECT_TRUE(verifies(key.get(), EVP_sha512(), "POST\nmessage", *a)) << curve;
      EXPECT_TRUE(verifies(key.get(), EVP_sha512(), "POST\nmessage", *b)) << curve;
      EXPECT_FALSE(verifies(key.get(), EVP_sha256(), "POST\nmessage", *a)) << "digest is not SHA-512";
    }
  }
}

TEST(SignerSign, EcdsaBlockLabelIsNotCheckedAndEachKeySignsForItself) {
  PkeyPtr k1 = generate("EC", "P-256");
  PkeyPtr k2 = generate("EC", "P-256");
  std::string relabelled = pem(k1.get());
  for (auto at = relabelled.find("PRIVATE KEY"); at != std::string::npos; at = relabelled.find("PRIVATE KEY"))
    relabelled.replace(at, 11, "SOMETHING");
  for (int round = 0; round < 2; ++round) {
    auto s1 = signer(relabelled, kEcdsa).sign("m");
    auto s2 = signer(pem(k2.get()), kEcdsa).sign("m");
    ASSERT_TRUE(s1.ok()) << s1.error();
    ASSERT_TRUE(s2.ok()) << s2.error();
    EXPECT_TRUE(verifies(k1.get(), EVP_sha512(), "m", *s1));
    EXPECT_TRUE(verifies(k2.get(), EVP_sha512(), "m", *s2));
    EXPECT_FALSE(verifies(k1.get(), EVP_sha512(), "m", *s2));
  }
}

TEST(SignerSign, EcdsaKeyErrors) {
  PkeyPtr ec = generate("EC", "P-256");
  PkeyPtr ed = generate("ED25519", nullptr);
  ASSERT_TRUE(ec && ed);
  std::string sec1 = pem(ec.get(), /*traditional=*/true);
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  std::string p8 = pem(ec.get());
  std::string broken = p8;
  broken[p8.find('\n') + 5] = '*';  // not Base64: no usable block

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // exact, or a prefix when ending in "..."
  } cases[] = {
      {"RSA in PKCS#8", kRsaPkcs8, "Cannot cast key to ECDSA private key."},
      {"Ed25519 in PKCS#8", pem(ed.get()), "Cannot cast key to ECDSA private key."},
      {"older EC PRIVATE KEY form", sec1,
       "failed to parse the private key as PKCS#8: it is in the older \"EC PRIVATE KEY\" form ..."},
      {"block of other DER", "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n",
       "failed to parse the private key as PKCS#8: ..."},
      {"no PEM block", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", "no PEM block found in the private key"},
      {"Ed25519 seed given as ECDSA key", b64(fromHex(kVectors[0].seed)), "no PEM block found in the private key"},
      {"no END line", p8.substr(0, p8.find("-----END")), "no PEM block found in the private key"},
      {"body not Base64", broken, "no PEM block found in the private key"},
      {"empty", "", "no PEM block found in the private key"},
  };
  for (const auto& c : cases) {
    const proxy::Signer s = signer(c.text, kEcdsa);
    for (int call = 0; call < 2; ++call) {  // the same error on every use
      auto sig = s.sign("m");
      ASSERT_FALSE(sig.ok()) << c.name;
      if (c.error.ends_with("...")) {
        EXPECT_EQ(sig.error().substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3)) << c.name;
      } else {
        EXPECT_EQ(sig.error(), c.error) << c.name;
      }
    }
  }
}

TEST(SignerSign, ConcurrentSignersShareOneKey) {
  PkeyPtr key = generate("EC", "P-256");
  const proxy::Signer ecdsa = signer(pem(key.get()), kEcdsa);
  const proxy::Signer ed25519 = signer(b64(fromHex(kVectors[0].seed)), kEd25519);
  auto pub = ed25519Public(fromHex(kVectors[0].publicKey));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string m = "m" + std::to_string(t) + "-" + std::to_string(i);
        auto a = ecdsa.sign(m);
        auto b = ed25519.sign(m);
        if (!a.ok() || !verifies(key.get(), EVP_sha512(), m, *a)) ++failures[t];
        if (!b.ok() || !verifies(pub.get(), nullptr, m, *b)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(FormatDate, Rfc1123InGmtWhateverTheZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/St_Johns", 1);  // -03:30, far from UTC
  ::tzset();
  EXPECT_EQ(proxy::formatDate(1740992707), "Mon, 03 Mar 2025 09:05:07 GMT");
  EXPECT_EQ(proxy::formatDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(proxy::formatDate(978220800), "Sun, 31 Dec 2000 00:00:00 GMT");
  EXPECT_EQ(proxy::formatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  int64_t before = std::time(nullptr);
  std::string now = proxy::formatDate();
  EXPECT_TRUE(now == proxy::formatDate(before) || now == proxy::formatDate(before + 1)) << now;
}

TEST(ResourcePath, JoinsCollapsesEscapesAndAppendsTheQuery) {
  struct Case {
    std::string base, path, query, want;
  } cases[] = {
      {"", "/a//b", "", "/a/b"},
      {"/base/", "/x", "", "/base/x"},
      {"", "///x", "", "//x"},
      {"", "////x", "", "//x"},
      {"api", "/v1", "", "api/v1"},
      {"", "/api/v1/write", "x=1", "/api/v1/write?x=1"},
      {"/p", "/a b", "a=%20&b=2", "/p/a%20b?a=%20&b=2"},
      {"", "", "", ""},
      {"", "", "q=1", "?q=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::resourcePath(c.base, c.path, c.query), c.want) << c.base << " + " << c.path;
}

TEST(AuthHeader, MetadataDotSignatureOverTheFiveLineMessage) {
  proxy::ReverseProxyConfig config;
  config.LoggerConfig.Level = "debug";
  proxy::InitLogger(config.LoggerConfig);
  const std::string seed = b64(fromHex(kVectors[0].seed));
  auto pub = ed25519Public(fromHex(kVectors[0].publicKey));

  ::testing::internal::CaptureStderr();
  auto h =
      proxy::authHeader(signer(seed, kEd25519, "key<&>id"), "POST", "/api/v1/write", "Mon, 03 Mar 2025 09:05:07 GMT");
  std::string log = ::testing::internal::GetCapturedStderr();
  config.LoggerConfig.Level = "info";
  proxy::InitLogger(config.LoggerConfig);
  ASSERT_TRUE(h.ok()) << h.error();

  const std::string message = "POST\napplication/x-protobuf\nMon, 03 Mar 2025 09:05:07 GMT\n/api/v1/write\ned25519v1";
  EXPECT_EQ(h->message, message);
  auto dot = h->value.find('.');
  ASSERT_NE(dot, std::string::npos);
  Bytes meta = fromBase64Url(h->value.substr(0, dot));
  EXPECT_EQ(std::string(meta.begin(), meta.end()),
            R"({"access_key_id":"key\u003c\u0026\u003eid","auth_method":"ed25519v1"})");
  EXPECT_EQ(h->value.substr(0, dot), *proxy::urlSafeMeta("key<&>id", "ed25519v1"));
  std::string sigText = h->value.substr(dot + 1);
  EXPECT_EQ(sigText.size(), 88u);  // 64 bytes, padded
  EXPECT_EQ(sigText.find_first_of("+/"), std::string::npos);
  EXPECT_TRUE(verifies(pub.get(), nullptr, message, fromBase64Url(sigText)));

  EXPECT_NE(log.find(R"("message":"Message to sign: \nPOST\napplication/x-protobuf\nMon, 03 Mar 2025 09:05:07 GMT)"
                     R"(\n/api/v1/write\ned25519v1\n")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(seed), std::string::npos);

  // A signing error comes back as the error, with no header.
  auto bad = proxy::authHeader(signer("not base64!", kEd25519), "POST", "/", "d");
  EXPECT_FALSE(bad.ok());
  auto badEc = proxy::urlSafeSignature(signer("", kEcdsa), "POST", "/", "d");
  ASSERT_FALSE(badEc.ok());
  EXPECT_EQ(badEc.error(), "no PEM block found in the private key");
}

TEST(AuthHeader, EcdsaSignatureVerifiesOverTheMessage) {
  PkeyPtr key = generate("EC", "P-256");
  auto h = proxy::authHeader(signer(pem(key.get()), kEcdsa), "GET", "/q?x=1", "Thu, 01 Jan 1970 00:00:00 GMT");
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->message, "GET\napplication/x-protobuf\nThu, 01 Jan 1970 00:00:00 GMT\n/q?x=1\necdsav1");
  auto dot = h->value.find('.');
  Bytes meta = fromBase64Url(h->value.substr(0, dot));
  EXPECT_EQ(std::string(meta.begin(), meta.end()), R"({"access_key_id":"id","auth_method":"ecdsav1"})");
  EXPECT_TRUE(verifies(key.get(), EVP_sha512(), h->message, fromBase64Url(h->value.substr(dot + 1))));
}

}  // namespace
