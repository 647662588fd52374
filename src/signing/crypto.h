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

#include "common/base64.h"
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

// Base64 lives in common; signing code names it here as before.
using ::proxy::base64Std;
using ::proxy::base64Url;
using ::proxy::decodeBase64Std;

}  // namespace proxy::crypto
