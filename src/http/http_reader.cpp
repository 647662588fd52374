#include "http/http_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "common/field_names.h"

namespace proxy::http {

RequestParser::RequestParser(const ReadLimits& limits) : fieldLimit_(limits.field), countLimit_(limits.fields) {
  header_limit(static_cast<uint32_t>(std::min<size_t>(limits.head, std::numeric_limits<uint32_t>::max())));
  // Boost 1.74 compares a disabled body limit as smaller than any length, so
  // "no limit" is the largest value.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_field_impl(boost::beast::http::field known, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  if (nameText.size() > fieldLimit_ || value.size() > fieldLimit_) {
    ec = makeError(LimitError::FieldTooLarge);
    return;
  }
  ec = {};
  // Trailer fields: nothing reads them.
  if (is_header_done()) return;
  if (fields_.entries().size() >= countLimit_) {
    ec = makeError(LimitError::TooManyFields);
    return;
  }
  // Room for a usual head at once rather than growing four times.
  if (fields_.empty()) fields_.reserve(16);
  fields_.addCanonical(canonicalFieldName(known, std::string_view(nameText.data(), nameText.size())),
                       std::string(value.data(), value.size()));
}

}  // namespace proxy::http
