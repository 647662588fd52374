// The JSON string writer: any bytes give one valid JSON string literal in
// valid UTF-8, which reads back as the input with each byte that is not part
// of well-formed UTF-8 replaced by U+FFFD, and which never carries the
// characters that must stay escaped in log lines and headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = proxy::json::quote(text);
  FUZZ_CHECK(fuzz::validUtf8(quoted), quoted);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20, quoted);
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos, quoted);
  FUZZ_CHECK(quoted.find("\xe2\x80\xa8") == std::string::npos, quoted);
  FUZZ_CHECK(quoted.find("\xe2\x80\xa9") == std::string::npos, quoted);

  auto read = fuzz::readJsonString(quoted);
  FUZZ_CHECK(read.has_value(), quoted);
  FUZZ_CHECK(*read == fuzz::repairUtf8(text), quoted);

  // Appending writes the same literal after what is already there.
  std::string out = "x";
  proxy::json::appendString(out, text);
  FUZZ_CHECK(out == "x" + quoted, out);
  return 0;
}
