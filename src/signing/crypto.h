#pragma once
// Everything cryptographic goes through OpenSSL 3 in FIPS mode: FIPS start-up,
// RAII handles, signing, random bytes, base64.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace proxy::crypto {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

using Bytes = std::vector<uint8_t>;

// Switches the default library context to FIPS mode (default properties
// fips=yes) and checks that a FIPS provider is available through OpenSSL's
// configuration. On failure returns the text to print before exiting with 2.
Result<void> enableFips();

// Fills out from the FIPS random source; throws InternalFault on failure.
void randomBytes(std::span<uint8_t> out);

// The most recent OpenSSL error queue entries as text (and clears the queue).
std::string lastError();

std::string base64Std(std::span<const uint8_t> data);
// URL-safe alphabet, "=" padding kept.
std::string base64Url(std::span<const uint8_t> data);
inline std::string base64Url(std::string_view s) {
  return base64Url(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict standard Base64 with padding; CR and LF are skipped.
Result<Bytes> decodeBase64Std(std::string_view text);

}  // namespace proxy::crypto
