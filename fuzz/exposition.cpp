// The metrics text parser: any input either parses or gives a line-numbered
// error, and what parses is a consistent set of families.
#include "promclient/exposition.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "support/check.h"

namespace {

bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto families = promclient::parseExposition(in);
  if (!families) {
    FUZZ_CHECK(families.error().rfind("text format parsing error in line ", 0) == 0, families.error());
    return 0;
  }
  for (const auto& [name, family] : *families) {
    FUZZ_CHECK(family.name.has_value() && *family.name == name, name);
    FUZZ_CHECK(validMetricName(name), name);
    FUZZ_CHECK(!family.metrics.empty(), name);
    for (const auto& metric : family.metrics) {
      int parts = metric.gauge.has_value() + metric.counter.has_value() + metric.untyped.has_value() +
                  metric.summary.has_value() + metric.histogram.has_value();
      FUZZ_CHECK(parts <= 1, name);
      for (const auto& label : metric.labels) {
        FUZZ_CHECK(label.name.has_value() && !label.name->empty(), name);
      }
    }
  }
  return 0;
}
