#pragma once
// A request body whose length is known before it is sent: it goes out with
// Content-Length instead of chunked, as receivers of pushed writes expect.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "upstream/upstream.h"

namespace proxy {

class FixedLengthBody : public UpstreamBody {
 public:
  virtual uint64_t length() const = 0;
};

// The whole body in memory; it can be read again after rewind().
class TextBody final : public FixedLengthBody {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  uint64_t length() const override { return text_.size(); }
  void rewind() { offset_ = 0; }
  bool ended() const override { return offset_ == text_.size(); }
  Task<size_t> read(char* buf, size_t len) override {
    size_t n = std::min(len, text_.size() - offset_);
    std::memcpy(buf, text_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
};

}  // namespace proxy
