#include "common/capped_read.h"

#include <string>

namespace proxy {
namespace {

class LimitCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.limit"; }
  std::string message(int ev) const override {
    switch (static_cast<LimitError>(ev)) {
      case LimitError::FieldTooLarge:
        return "header field too large";
      case LimitError::ChunkLineTooLong:
        return "chunk line too long";
      case LimitError::TrailersTooLarge:
        return "trailer section too large";
      case LimitError::TooManyFields:
        return "too many header fields";
    }
    return "limit exceeded";
  }
};

}  // namespace

const boost::system::error_category& limitCategory() {
  static const LimitCategory kCategory;
  return kCategory;
}

boost::system::error_code makeError(LimitError e) { return {static_cast<int>(e), limitCategory()}; }

boost::system::error_code chunkFramingFault(std::string_view pending, size_t headBytes, const ReadLimits& limits) {
  // The line end after a chunk's data is read together with the next line.
  size_t start = pending.starts_with("\r\n") ? 2 : 0;
  size_t eol = pending.find("\r\n", start);
  if (eol == std::string_view::npos) {
    // A carriage return at the end may begin the line end.
    size_t line = pending.size() - start - (pending.size() > start && pending.back() == '\r' ? 1 : 0);
    if (line > limits.chunkLine) return makeError(LimitError::ChunkLineTooLong);
    return {};
  }
  if (eol - start > limits.chunkLine) return makeError(LimitError::ChunkLineTooLong);
  // A whole line the parser still waits behind is the last chunk's: what
  // follows is the trailer section, which shares the head's limit.
  size_t trailers = pending.size() - (eol + 2);
  size_t allowance = headBytes < limits.head ? limits.head - headBytes : 0;
  if (trailers > allowance) return makeError(LimitError::TrailersTooLarge);
  return {};
}

}  // namespace proxy
