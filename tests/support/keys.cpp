#include "support/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zrstest {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test keys: " + what); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Pkey generate(const char* type, const char* curve, unsigned rsaBits) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) fail(std::string("no key generator for ") + type);
  if (curve && EVP_PKEY_CTX_set_group_name(ctx.get(), curve) != 1) fail("cannot select curve");
  if (rsaBits && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(rsaBits)) != 1) fail("rsa bits");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail(std::string("key generation failed for ") + type);
  return Pkey(raw);
}

std::string privatePem(EVP_PKEY* key, bool traditional) {
  Bio bio(BIO_new(BIO_s_mem()));
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) fail("cannot write private key PEM");
  return bioText(bio.get());
}

SharedPkey publicHalf(EVP_PKEY* key) {
  std::string pem = publicKeyPem(key);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!pub) fail("cannot read back public key");
  return share(Pkey(pub));
}

}  // namespace

SharedPkey share(Pkey key) { return SharedPkey(key.release(), PkeyFree{}); }

std::string publicKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) fail("cannot write public key PEM");
  return bioText(bio.get());
}

Ed25519Key makeEd25519Key() {
  Ed25519Key k;
  k.seed.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k.seed.data()), 32) != 1) fail("no random bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr,
                                                  reinterpret_cast<const unsigned char*>(k.seed.data()), 32);
  if (!raw) fail("cannot make Ed25519 key from seed");
  k.privateKey = share(Pkey(raw));
  k.publicKey = publicHalf(k.privateKey.get());
  // Standard Base64 with padding, written here without any library help.
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(k.seed.data());
  for (size_t i = 0; i < 30; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    for (int sh = 18; sh >= 0; sh -= 6) k.seedBase64 += kStd[(v >> sh) & 63];
  }
  uint32_t v = (uint32_t{s[30]} << 16) | (uint32_t{s[31]} << 8);
  k.seedBase64 += kStd[(v >> 18) & 63];
  k.seedBase64 += kStd[(v >> 12) & 63];
  k.seedBase64 += kStd[(v >> 6) & 63];
  k.seedBase64 += '=';
  return k;
}

EcdsaKey makeEcdsaKey() {
  EcdsaKey k;
  Pkey key = generate("EC", "P-256", 0);
  k.pkcs8Pem = privatePem(key.get(), false);
  k.privateKey = share(std::move(key));
  k.publicKey = publicHalf(k.privateKey.get());
  return k;
}

std::string pemOneLine(const std::string& pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string rsaPkcs8Pem() { return privatePem(generate("RSA", nullptr, 2048).get(), false); }
std::string ed25519Pkcs8Pem() { return privatePem(makeEd25519Key().privateKey.get(), false); }
std::string ecTraditionalPem() { return privatePem(generate("EC", "P-256", 0).get(), true); }

bool verifyMessage(EVP_PKEY* publicKey, std::string_view message, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  bool ok;
  if (EVP_PKEY_is_a(publicKey, "ED25519")) {
    ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, publicKey, nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, signature.size(), msg, message.size()) == 1;
  } else if (EVP_PKEY_is_a(publicKey, "EC")) {
    ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA512", nullptr, nullptr, publicKey, nullptr) == 1 &&
         EVP_DigestVerifyUpdate(ctx.get(), msg, message.size()) == 1 &&
         EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) == 1;
  } else {
    ok = false;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace zrstest
