// Standard Base64: whatever is encoded decodes back to the same bytes, and
// whatever decodes is stable under another encode and decode.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "signing/crypto.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = proxy::crypto::base64Std(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, encoded);
  auto back = proxy::crypto::decodeBase64Std(encoded);
  FUZZ_CHECK(back.ok(), encoded);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == text, encoded);

  auto decoded = proxy::crypto::decodeBase64Std(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty(), text);
    return 0;
  }
  // Line breaks are skipped, everything else counts: four characters per
  // three bytes, less one byte per padding character.
  size_t significant = 0;
  for (char c : text) significant += c != '\r' && c != '\n';
  FUZZ_CHECK(significant % 4 == 0, text);
  FUZZ_CHECK(decoded->size() <= significant / 4 * 3 && decoded->size() + 2 >= significant / 4 * 3, text);
  const std::string again = proxy::crypto::base64Std(*decoded);
  FUZZ_CHECK(again.size() == significant, text);
  auto twice = proxy::crypto::decodeBase64Std(again);
  FUZZ_CHECK(twice.ok() && *twice == *decoded, text);
  return 0;
}
