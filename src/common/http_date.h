#pragma once
// Dates in the form HTTP headers use: "Mon, 02 Jan 2006 15:04:05 GMT".
#include <cstdint>
#include <string>

namespace proxy {

// The date of a Unix time, in UTC whatever TZ says.
std::string httpDate(int64_t unixSeconds);

// The current date text, formatted at most once a second. Not thread-safe:
// one per connection or loop.
class HttpDateCache {
 public:
  const std::string& now();

 private:
  int64_t second_ = -1;
  std::string text_;
};

}  // namespace proxy
