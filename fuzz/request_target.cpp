// The inbound request target: any text either parses or gives a `parse "..."`
// error; an origin-form target survives being written out and read again;
// and path escaping is undone exactly by path unescaping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto escaped = proxy::unescapePath(proxy::escapePathText(text));
  FUZZ_CHECK(escaped.ok() && *escaped == text, text);

  auto url = proxy::parseRequestUri(text);
  if (!url) {
    FUZZ_CHECK(url.error().rfind("parse \"", 0) == 0, url.error());
    return 0;
  }
  const std::string written = url->requestUrl();
  if (url->Path != "*") {
    auto path = proxy::unescapePath(url->escapedPath());
    FUZZ_CHECK(path.ok() && *path == url->Path, written);
  }
  if (url->Scheme.empty() && url->Opaque.empty() && url->Path != "*") {
    auto again = proxy::parseRequestUri(written);
    FUZZ_CHECK(again.ok(), written);
    FUZZ_CHECK(again->Path == url->Path, written);
    FUZZ_CHECK(again->RawQuery == url->RawQuery, written);
  }
  return 0;
}
