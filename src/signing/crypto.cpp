/*
 * Switches OpenSSL's default library context to FIPS mode, supplies random bytes and turns
 * OpenSSL's error queue into text. enableFips() belongs at start-up, before other code fetches
 * algorithms from that context.
 */
#include "signing/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "common/fault.h"
#include "common/strings.h"

namespace proxy::crypto {

Result<void> enableFips() {
  // Loads OpenSSL's standard configuration (OPENSSL_CONF or the system file).
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1)
    return Error{"Failed to initialize OpenSSL (libcrypto.so.3): " + lastError()};
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1 || OSSL_PROVIDER_available(nullptr, "fips") != 1) {
    // The message below does not use the queued errors, so they are dropped before a later
    // lastError() can report them.
    ERR_clear_error();
    return Error{
        proxy::formatString("FIPS mode is required but not available in %s", OpenSSL_version(OPENSSL_VERSION))};
  }
  // A provider that is configured but fails its self-test is as good as none.
  if (EVP_default_properties_is_fips_enabled(nullptr) != 1)
    return Error{
        proxy::formatString("FIPS mode is required but not available in %s", OpenSSL_version(OPENSSL_VERSION))};
  return {};
}

void randomBytes(std::span<uint8_t> out) {
  // The length is passed as an int, so a request must not exceed that range.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw InternalFault("crypto/rand: failed to read random data: " + lastError());
}

std::string lastError() {
  std::string out;
  unsigned long code;
  // Takes entries off the queue oldest first, so two of them read "first; second".
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

}  // namespace proxy::crypto
