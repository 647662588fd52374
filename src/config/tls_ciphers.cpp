#include "config/tls_ciphers.h"

#include <array>
#include <utility>

namespace proxy {

namespace {
constexpr std::array<std::pair<uint16_t, std::string_view>, 21> kNames{{
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0x0005, "RC4-SHA"},
    {0x000A, "DES-CBC3-SHA"},
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x003C, "AES128-SHA256"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {0xC011, "ECDHE-RSA-RC4-SHA"},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};
}  // namespace

std::string_view opensslCipherName(uint16_t codePoint) {
  for (const auto& [code, name] : kNames)
    if (code == codePoint) return name;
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
