#include "config/tls_ciphers.h"

#include <openssl/ssl.h>

#include <cstring>

#include "config/models.h"

namespace proxy {

std::string_view opensslCipherName(uint16_t codePoint) {
  for (const auto& [ianaName, code] : cipherSuiteTable()) {
    if (code != codePoint) continue;
    // OpenSSL knows the IANA names of the suites it was built with. For one it
    // lacks (RC4 and 3DES are gone from current builds), the IANA name stands
    // in: OpenSSL matches nothing by it, so a list of nothing else is still
    // refused instead of quietly falling back to the defaults.
    const char* name = OPENSSL_cipher_name(ianaName.c_str());
    if (name == nullptr || std::strcmp(name, "(NONE)") == 0) return ianaName;
    return name;
  }
  return {};
}

std::string opensslCipherList(const std::vector<uint16_t>& codePoints) {
  std::string out;
  for (uint16_t code : codePoints) {
    std::string_view name = opensslCipherName(code);
    if (name.empty()) continue;
    if (!out.empty()) out += ':';
    out += name;
  }
  return out;
}

}  // namespace proxy
