/*
 * Checks that Signer makes signatures its public key verifies, reports an unusable key on use, and
 * takes its fields from a credential. Keys are generated afresh here, and signatures are verified
 * both by the signer's own check and by signtest::verify, which holds just the public half. A key
 * that cannot be parsed still gives a Signer object, with a null key and a stored error that sign
 * and verify return.
 */
#include "signing/signer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signing/credentials.h"
#include "signing/sign_keys.h"
#include "signing/signing_key.h"

namespace {

using proxy::SignAlgorithm;
using proxy::Signer;

TEST(Signer, BothAlgorithmsSignWhatTheirPublicKeyVerifies) {
  // P-384 is there beside P-256 because the digest is SHA-512 for either curve and the signature
  // length differs.
  for (const auto& key : {signtest::makeEd25519Key(), signtest::makeEcdsaKey(), signtest::makeEcdsaKey("P-384")}) {
    SCOPED_TRACE(key.algorithm);
    ASSERT_TRUE(key.publicKey);
    const Signer signer = signtest::signerFor(key, "AK-9");
    EXPECT_EQ(signer.accessKeyId(), "AK-9");
    EXPECT_EQ(signer.algorithm(), signtest::algorithmOf(key));
    EXPECT_EQ(signer.authMethod(), key.authMethod);
    ASSERT_NE(signer.key(), nullptr);

    // The same message is signed twice so that the two signatures can be compared at the end of
    // the round.
    auto a = signer.sign("POST\nmessage");
    auto b = signer.sign("POST\nmessage");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(signtest::verify(key, "POST\nmessage", *a));
    EXPECT_TRUE(signtest::verify(key, "POST\nmessage", *b));
    EXPECT_FALSE(signtest::verify(key, "POST\nmessagE", *a));
    // The signer's own check, as --check-config uses it, agrees.
    EXPECT_TRUE(signer.verify("POST\nmessage", *a).ok());
    EXPECT_FALSE(signer.verify("POST\nmessagE", *a).ok());
    auto flipped = *a;
    flipped.back() ^= 0x01;
    EXPECT_FALSE(signer.verify("POST\nmessage", flipped).ok());
    // What the deterministic flag promises is what the signatures do: the
    // token header is kept on the strength of it.
    EXPECT_EQ(signer.deterministic(), key.algorithm == "ed25519");
    // Ed25519 gives the same bytes for the same key and message; ECDSA uses a new random number
    // each time, so its two signatures differ though both verify.
    EXPECT_EQ(*a == *b, signer.deterministic());
  }
}

// A reloaded key is taken only when it signs and its signature verifies: the
// check must tell a good signature from any other.
TEST(Signer, SelfTestAndVerificationTellGoodSignaturesFromOthers) {
  for (const auto& key : {signtest::makeEd25519Key(), signtest::makeEcdsaKey()}) {
    SCOPED_TRACE(key.algorithm);
    const Signer signer = signtest::signerFor(key);
    // A second key of the same kind, so that its failure below comes from the key and not from a
    // mismatch of algorithms.
    const Signer other =
        signtest::signerFor(key.algorithm == "ecdsa" ? signtest::makeEcdsaKey() : signtest::makeEd25519Key());
    EXPECT_TRUE(signer.selfTest().ok());
    auto verify = key.algorithm == "ecdsa" ? proxy::crypto::verifyEcdsaSha512 : proxy::crypto::verifyEd25519;
    auto sig = signer.sign("m").value();
    EXPECT_TRUE(verify(signer.key(), "m", sig).ok());
    EXPECT_FALSE(verify(signer.key(), "M", sig).ok());
    EXPECT_FALSE(verify(other.key(), "m", sig).ok());
    // Changes one bit in the middle; the length stays right, so the check has to notice the
    // content.
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(verify(signer.key(), "m", sig).ok());
    EXPECT_FALSE(verify(signer.key(), "m", {}).ok());
  }
  // Four base64 characters decode to three bytes, which is the length the error reports.
  auto unusable = Signer("AK-1", SignAlgorithm::Ed25519, "AAAA").selfTest();
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error(), "ed25519: bad private key seed length: 3 bytes, want 32");
}

// An unusable key does not stop start-up; the first signed request (and every
// later one) reports it with the parser's text.
TEST(Signer, UnusableKeyIsReportedOnEveryUse) {
  // The last row gives an Ed25519 key to an ECDSA signer: that text is a bare base64 seed, so no
  // PEM block is found.
  struct Case {
    SignAlgorithm algorithm;
    std::string keyText;
    std::string error;
  } cases[] = {
      {SignAlgorithm::Ed25519, "not base64!", "illegal base64 data at input byte 11"},
      {SignAlgorithm::Ed25519, "AAAA", "ed25519: bad private key seed length: 3 bytes, want 32"},
      {SignAlgorithm::Ecdsa, "", "no PEM block found in the private key"},
      {SignAlgorithm::Ecdsa, signtest::makeEd25519Key().privateKeyText, "no PEM block found in the private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyText);
    const Signer signer("AK-1", c.algorithm, c.keyText);
    EXPECT_EQ(signer.key(), nullptr);
    EXPECT_EQ(signer.algorithm(), c.algorithm);
    // Asks twice, since the error must stay with the signer and not be used up by the first call.
    for (int use = 0; use < 2; ++use) {
      auto sig = signer.sign("m");
      ASSERT_FALSE(sig.ok());
      EXPECT_EQ(sig.error(), c.error);
    }
    EXPECT_EQ(signer.keyError(), c.error);
    // The signature has the length of a real Ed25519 one, yet the answer is the key error and not
    // a failed match.
    EXPECT_EQ(signer.verify("m", std::vector<uint8_t>(64)).error(), c.error);
  }
}

TEST(Signer, FromCredentialTakesItsIdAlgorithmAndKey) {
  const auto key = signtest::makeEcdsaKey();
  proxy::ZelCredential credential{"AK-2", key.privateKeyText, SignAlgorithm::Ecdsa};
  const Signer signer = Signer::fromCredential(credential);
  EXPECT_EQ(signer.accessKeyId(), "AK-2");
  // authMethod gives a C string, so the text is compared and not the pointer.
  EXPECT_STREQ(signer.authMethod(), "ecdsav1");
  EXPECT_FALSE(signer.deterministic());
  auto sig = signer.sign("m");
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(signtest::verify(key, "m", *sig));
}

}  // namespace
