#pragma once
// Keeps what a handler wrote, for calling handlers directly, without a
// connection.
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace zrstest {

class RecordingWriter final : public proxy::http::ResponseWriter {
 public:
  bool writeHead(int s, const proxy::HeaderMap& h, std::optional<uint64_t>) override {
    status = s;
    headers = h;
    return true;
  }
  proxy::Task<bool> write(std::string_view data) override {
    body.append(data);
    co_return true;
  }
  proxy::Task<bool> finish() override { co_return true; }
  void abort() override {}
  bool headWritten() const override { return status != 0; }

  int status = 0;
  proxy::HeaderMap headers;
  std::string body;
};

}  // namespace zrstest
