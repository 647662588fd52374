// The credentials file reader: any text either parses or gives an error, and
// a parsed document keeps its promises about names.
#include "signing/ini.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/check.h"

namespace {

bool hasUpper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// The section of that name, or null.
const proxy::ini::Section* findSection(const proxy::ini::Document& doc, const std::string& name) {
  for (const auto& section : doc.sections)
    if (section.name == name) return &section;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = proxy::ini::parse(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty(), text);
    return 0;
  }
  for (const auto& section : doc->sections) {
    FUZZ_CHECK(!section.name.empty(), text);
    FUZZ_CHECK(section.name == "DEFAULT" || !hasUpper(section.name), section.name);
    // Names are unique, so a lookup finds this very section.
    FUZZ_CHECK(findSection(*doc, section.name) == &section, section.name);
    for (const auto& [key, value] : section.keys) {
      FUZZ_CHECK(!key.empty(), text);
      FUZZ_CHECK(!hasUpper(key), key);
      FUZZ_CHECK(value.size() <= text.size(), value);
    }
  }

  // A section appended after a blank line reads on its own and leaves
  // everything before it as it was.
  const std::string extended = std::string(text) + "\n\n[zz-appended]\nzz-key = zz value\n";
  auto more = proxy::ini::parse(extended);
  FUZZ_CHECK(more.ok(), extended);
  const auto* added = findSection(*more, "zz-appended");
  FUZZ_CHECK(added != nullptr && added->keys.count("zz-key") == 1 && added->keys.at("zz-key") == "zz value", extended);
  for (const auto& section : doc->sections) {
    if (section.name == "zz-appended") continue;
    const auto* same = findSection(*more, section.name);
    FUZZ_CHECK(same != nullptr && same->keys == section.keys, extended);
  }
  return 0;
}
