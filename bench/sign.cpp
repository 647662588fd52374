// Cost of signing one outbound request (RequestSign) next to the raw cost of
// the OpenSSL signatures it makes, for both key kinds, through an event
// loop's SigningCache (a new message every request, and one already signed
// in the same second). With the token header on, a request carries two
// signatures: the auth header's and the token record's (made once per token).
// Prints the ratios measured in the same run at the end.
//
//   zrs_bench_sign [--benchmark_min_time=1s ...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/models.h"
#include "cpu_reporter.h"
#include "log/logger.h"
#include "signing/api_key.h"
#include "signing/crypto.h"
#include "signing/signer.h"
#include "signing/signing_cache.h"
#include "signing/signing_key.h"
#include "signing/token.h"
#include "support/sign_config.h"

namespace {

using proxy::crypto::PkeyPtr;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct Key {
  PkeyPtr pkey;      // parsed once, what the raw benchmark signs with
  std::string text;  // the key as the credential carries it
  std::string algorithm;
  std::string authMethod;
  const char* digest;  // null for Ed25519 (pure), SHA-512 for ECDSA
};

Key makeEd25519() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) throw std::runtime_error("ed25519 keygen: " + proxy::crypto::lastError());
  uint8_t seed[32];
  size_t len = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(k.get(), seed, &len) != 1 || len != 32)
    throw std::runtime_error("ed25519 seed: " + proxy::crypto::lastError());
  return Key{std::move(k), proxy::crypto::base64Std(seed), "ed25519", "ed25519v1", nullptr};
}

Key makeEcdsa() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) throw std::runtime_error("ec keygen: " + proxy::crypto::lastError());
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("ec pem: " + proxy::crypto::lastError());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return Key{std::move(k), std::string(data, static_cast<size_t>(n)), "ecdsa", "ecdsav1", "SHA512"};
}

const Key& key(bool ecdsa) {
  static const Key ed = makeEd25519();
  static const Key ec = makeEcdsa();
  return ecdsa ? ec : ed;
}

// A message of the size RequestSign signs for the auth header.
const std::string kMessage = "POST\napplication/x-protobuf\nTue, 15 Dec 2026 14:40:44 GMT\n/api/v1/write\ned25519v1";

// One signature the way any OpenSSL user would make it: pre-parsed key,
// fresh context, EVP_DigestSign.
void rawSign(const Key& k, std::string_view message) {
  proxy::crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, k.digest, nullptr, nullptr, k.pkey.get(), nullptr) != 1)
    throw std::runtime_error("sign init: " + proxy::crypto::lastError());
  unsigned char sig[160];
  size_t len = sizeof sig;
  if (EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("sign: " + proxy::crypto::lastError());
  benchmark::DoNotOptimize(sig);
}

void BM_RawSignature(benchmark::State& state) {
  const Key& k = key(state.range(0) == 1);
  for (auto _ : state) rawSign(k, kMessage);
  state.SetLabel(k.algorithm);
}

// The program's own signature paths: a fresh context per signature (no
// cache), or the contexts one event loop keeps and reuses.
void BM_Signature(benchmark::State& state) {
  const Key& k = key(state.range(0) == 1);
  const bool reuse = state.range(1) == 1;
  proxy::crypto::SignContexts contexts;
  for (auto _ : state) {
    proxy::Result<proxy::crypto::Bytes> sig = reuse ? (k.digest ? contexts.signEcdsaSha512(k.pkey.get(), kMessage)
                                                                : contexts.signEd25519(k.pkey.get(), kMessage))
                                                    : (k.digest ? proxy::crypto::signEcdsaSha512(k.pkey.get(), kMessage)
                                                                : proxy::crypto::signEd25519(k.pkey.get(), kMessage));
    if (!sig) throw std::runtime_error("sign: " + sig.error());
    benchmark::DoNotOptimize(sig);
  }
  state.SetLabel(k.algorithm + (reuse ? ", contexts reused" : ", fresh contexts"));
}

// The proxy's defaults with the token header, the message header and the
// request id on; the token validity file lives in a temporary directory.
class SignSetup {
 public:
  explicit SignSetup(const Key& k) {
    char tmpl[] = "/tmp/zrs-bench-sign-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    config_.Sign = zrstest::signConfig(dir_ + "/token_exp");
    signer_ = std::make_unique<proxy::Signer>(
        "AK-bench", k.digest ? proxy::SignAlgorithm::Ecdsa : proxy::SignAlgorithm::Ed25519, k.text);
    holder_ = std::make_unique<proxy::TokenHolder>(proxy::Token{"AK-bench", 0}, config_.Sign);
    names_.emplace(config_.Sign);
  }
  ~SignSetup() { std::filesystem::remove_all(dir_); }

  void signOnce(proxy::SigningCache& cache, const std::string& path) {
    proxy::OutboundRequest request;
    request.method = "POST";
    request.path = path;
    request.headers.add("Content-Encoding", "snappy");
    request.headers.add("X-Prometheus-Remote-Write-Version", "0.1.0");
    // The names made once, as the handler does.
    auto r = proxy::RequestSign(config_, *names_, *signer_, holder_.get(), request, "", cache, nullptr);
    if (!r) throw std::runtime_error("RequestSign: " + r.error());
    benchmark::DoNotOptimize(request);
  }

 private:
  std::string dir_;
  proxy::ReverseProxyConfig config_;
  std::unique_ptr<proxy::Signer> signer_;
  std::unique_ptr<proxy::TokenHolder> holder_;
  std::optional<proxy::SignedHeaderNames> names_;
};

// One set-up per key for the whole run.
SignSetup& setupFor(bool ecdsa) {
  static SignSetup ed(key(false)), ec(key(true));
  return ecdsa ? ec : ed;
}

// RequestSign through one loop's SigningCache. With one path every request
// of a second has the same message, so one signature serves the second;
// with 16 paths in turn (more than the cache keeps) every request signs,
// and only the kept contexts, date text and request-id block help.
void BM_RequestSignCached(benchmark::State& state) {
  const bool ecdsa = state.range(0) == 1;
  const int paths = static_cast<int>(state.range(1));
  SignSetup& setup = setupFor(ecdsa);
  proxy::SigningCache cache;
  std::vector<std::string> names;
  for (int i = 0; i < paths; ++i) names.push_back("/api/v1/write/" + std::to_string(i));
  // The first call writes the token file and keeps the token header, as the
  // proxy's first request does.
  setup.signOnce(cache, names[0]);
  size_t i = 0;
  for (auto _ : state) setup.signOnce(cache, names[i++ % names.size()]);
  state.SetLabel(key(ecdsa).algorithm + (paths == 1 ? ", one message per second" : ", a new message every request"));
}

BENCHMARK(BM_RawSignature)->Arg(0)->Arg(1);
BENCHMARK(BM_Signature)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
BENCHMARK(BM_RequestSignCached)->Args({0, 1})->Args({0, 16})->Args({1, 1})->Args({1, 16});

}  // namespace

int main(int argc, char** argv) {
  auto fips = proxy::crypto::enableFips();
  if (!fips) {
    std::fprintf(stderr, "%s\n", fips.error().c_str());
    return 2;
  }
  zrsbench::CpuTimeReporter reporter("mean");
  if (!zrsbench::runBenchmarks(argc, argv, reporter)) return 1;

  std::printf("\nRequestSign against raw signatures (CPU time, same run):\n");
  // A request carries two signatures, the auth header's and the token
  // record's; the token header is kept for the token's life, so one is made
  // per request when the message is new.
  for (const auto& [arg, name] : {std::pair{"0", "ed25519"}, std::pair{"1", "ecdsa"}}) {
    double raw = reporter.ns(std::string("BM_RawSignature/") + arg);
    double req = reporter.ns(std::string("BM_RequestSignCached/") + arg + "/16");
    double fresh = reporter.ns(std::string("BM_Signature/") + arg + "/0");
    double reused = reporter.ns(std::string("BM_Signature/") + arg + "/1");
    double hit = reporter.ns(std::string("BM_RequestSignCached/") + arg + "/1");
    if (raw <= 0 || req <= 0) continue;
    std::printf(
        "  %-8s raw signature %6.0f ns  RequestSign %6.0f ns  per request (RequestSign / 2 raw) %.2fx  "
        "per signature made (RequestSign / 1 raw) %.2fx\n",
        name, raw, req, req / (2 * raw), req / raw);
    if (fresh > 0 && reused > 0)
      std::printf("  %-8s signature with fresh contexts %6.0f ns, with reused contexts %6.0f ns (%.2fx)\n", name, fresh,
                  reused, reused / fresh);
    if (hit > 0)
      std::printf("  %-8s RequestSign of a message already signed this second %6.0f ns (%.3fx a new message)\n", name,
                  hit, hit / req);
  }
  return 0;
}
