#include "common/field_names.h"

#include <array>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <vector>

#include "common/headers.h"

namespace proxy {

namespace {

// Beast spells a few names its own way ("WWW-Authenticate", "ETag"): the
// table holds what canonicalHeaderName makes of each, built once and only
// read after that.
const std::vector<std::string>& knownNames() {
  static const std::vector<std::string> kNames = [] {
    namespace bhttp = boost::beast::http;
    const auto count = static_cast<size_t>(bhttp::field::xref) + 1;
    std::vector<std::string> out(count);
    for (size_t i = 1; i < count; ++i) {
      const auto text = bhttp::to_string(static_cast<bhttp::field>(i));
      out[i] = canonicalHeaderName(std::string_view(text.data(), text.size()));
    }
    return out;
  }();
  return kNames;
}

}  // namespace

std::string canonicalFieldName(boost::beast::http::field known, std::string_view text) {
  const auto& names = knownNames();
  const auto i = static_cast<size_t>(known);
  // A name the parser recognised matches its table entry but for case.
  if (i == 0 || i >= names.size() || names[i].size() != text.size()) return canonicalHeaderName(text);
  return names[i];
}

}  // namespace proxy
