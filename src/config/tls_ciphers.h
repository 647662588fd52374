#pragma once
// TLS 1.2 cipher suites travel through the configuration as IANA code points;
// OpenSSL wants its own names. Shared by the listener and the outbound client.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// OpenSSL's name for an IANA cipher-suite code point of the configuration's
// table, as OpenSSL itself gives it; the IANA name for a suite of the table
// this OpenSSL lacks; empty for a code point not in the table.
std::string_view opensslCipherName(uint16_t codePoint);

// The colon-separated OpenSSL cipher list for the given code points, in their
// order; unknown code points are left out. Empty input (or nothing known)
// gives an empty text, which means: keep OpenSSL's defaults.
std::string opensslCipherList(const std::vector<uint16_t>& codePoints);

}  // namespace proxy
