// The configuration file: any YAML text either parses into a mapping or gives
// "While parsing config: ..."; every value converts to every key type without
// failing; and the configuration record builds from the same text as a file.
#include "config/settings.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/models.h"
#include "support/check.h"

namespace {

// Conversion results are thrown away on purpose: the calls only have to return for every kind of
// value. Map keys and items are parallel lists, so their sizes must agree before lookups mean
// anything. The depth test stops descent below level 64, which bounds the recursion on deeply
// nested input.
void walk(const proxy::settings::Value& v, int depth) {
  using Kind = proxy::settings::Value::Kind;
  (void)proxy::settings::toInt64(v);
  (void)proxy::settings::toInt32(v);
  (void)proxy::settings::toBool(v);
  (void)proxy::settings::toText(v);
  (void)proxy::settings::toList(v);
  if (v.kind == Kind::Map) {
    FUZZ_CHECK(v.keys.size() == v.items.size(), "map keys and values differ in number");
    for (const auto& key : v.keys) {
      // Parsed keys must already be in lower case, which the case-blind lookups below rely on.
      for (char c : key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), key);
      FUZZ_CHECK(v.member(key) != nullptr, key);
    }
  }
  if (depth < 64)
    for (const auto& item : v.items) walk(item, depth + 1);
}

// One file per process, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    char dir[] = "/tmp/zrs-fuzz-settings-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array, and the name is
    // copied only afterwards.
    if (::mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/config.yaml";
  }
  // The file goes first because rmdir removes only an empty directory. A failed check ends in
  // abort, which runs no destructors, so the last input then stays on disk.
  ~ScratchFile() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = proxy::settings::parseYaml(text);
  if (!root) {
    FUZZ_CHECK(root.error().rfind("While parsing config: ", 0) == 0, root.error());
  } else {
    FUZZ_CHECK(root->kind == proxy::settings::Value::Kind::Map, text);
    walk(*root, 0);
    proxy::settings::Settings s([](const std::string&) { return std::optional<std::string>(); });
    s.setFile(*root);
    for (std::string_view key : {"endpoint", "port", "sign", "sign.auth_header_name", "tls.cipher_suites",
                                 "sign.token_validity_min", "a.b.c.d"})
      walk(s.find(key), 0);
    // Lookups ignore letter case.
    for (const auto& key : root->keys) {
      // Dotted names serve as paths in the lookups above, so a key that itself holds a dot is left
      // out of this comparison.
      if (key.find('.') != std::string::npos) continue;
      std::string upper = key;
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      auto lower = s.find(key), other = s.find(upper);
      FUZZ_CHECK(lower.kind == other.kind && proxy::settings::toText(lower) == proxy::settings::toText(other), key);
    }
  }

  static const ScratchFile scratch;
  const std::string& file = scratch.path();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  // Opening with "wb" has already truncated the file, so an empty input needs no write.
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto config = proxy::CreateReverseProxyConfig(file, [](const std::string&) { return std::optional<std::string>(); });
  // The record must build exactly when the text parses; a value of the wrong type in well-formed
  // YAML may not make it fail.
  FUZZ_CHECK(config.ok() == root.ok(), text);
  if (config) FUZZ_CHECK(fuzz::validUtf8(proxy::configReport(*config)), text);
  return 0;
}
