#pragma once
// TEMPORARY stand-in until the real metrics registry lands.
#include <string>
#include <string_view>

namespace proxy::metrics {

void countResponse(int status);

struct Exposition {
  std::string contentType;
  std::string contentEncoding;
  std::string body;
};
Exposition renderMetrics(std::string_view acceptEncoding);

}  // namespace proxy::metrics
