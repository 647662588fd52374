#pragma once
// Base64 text: the standard and the URL-safe alphabet, both with "=" padding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace proxy {

std::string base64Std(std::span<const uint8_t> data);
inline std::string base64Std(std::string_view s) {
  return base64Std(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// URL-safe alphabet, "=" padding kept.
std::string base64Url(std::span<const uint8_t> data);
inline std::string base64Url(std::string_view s) {
  return base64Url(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict standard Base64 with padding; CR and LF are skipped.
Result<std::vector<uint8_t>> decodeBase64Std(std::string_view text);

}  // namespace proxy
