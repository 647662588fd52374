// What the real program's log must not hold: a client's oversized or
// control-laden user name as sent, the endpoint URL's password, and auth or
// token header values that could be replayed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/net.h"
#include "support/program.h"
#include "support/receiver.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;

class LogSecrets : public ::testing::Test {
 protected:
  void start(const std::string& endpoint, const std::map<std::string, std::string>& extra = {}) {
    program_ = std::make_unique<zrstest::Program>(endpoint, extra);
    program_->start();
    port_ = program_->port();
  }

  // The log line that holds text, or "" when there is none.
  std::string lineWith(const std::string& text) const {
    std::string err = program_->stderrText();
    size_t at = err.find(text);
    if (at == std::string::npos) return {};
    size_t begin = err.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return err.substr(begin, err.find('\n', at) - begin);
  }

  std::unique_ptr<zrstest::Program> program_;
  uint16_t port_ = 0;
};

TEST_F(LogSecrets, WrongUserNameIsCutAndEscaped) {
  zrstest::Receiver rx;
  start(rx.url("/w"), {{"AUTH_USERNAME", "alice"}, {"AUTH_PASSWORD", "pw"}});
  const std::string user = "ab\x01\x7f\xc3\xa9" + std::string(40000, 'u');
  auto r = zrstest::httpRequest(port_, {.method = "POST", .body = "x", .basicAuth = std::make_pair(user, "pw")});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 401);
  // 64 bytes of the name: the six first ones (four escaped), then 58 of the rest.
  const std::string shown = "ab\\\\x01\\\\x7f\\\\xc3\\\\xa9" + std::string(58, 'u') + "...";
  std::string line = lineWith("Username provided is not correct: ");
  EXPECT_NE(line.find("\"message\":\"Username provided is not correct: " + shown + "\\n\""), std::string::npos)
      << line.substr(0, 300);
  EXPECT_LT(line.size(), 300u);
  EXPECT_EQ(rx.requestCount(), 0u);
}

TEST_F(LogSecrets, EndpointPasswordIsMaskedInResponseErrors) {
  start("http://svc:S3cretPw@127.0.0.1:" + std::to_string(zrstest::freePort()) + "/w");
  auto r = zrstest::httpRequest(port_, {.method = "POST", .body = "x"});
  ASSERT_TRUE(r.ok()) << r.error;
  std::string line = lineWith("Response error: ");
  EXPECT_NE(line.find("svc:********@127.0.0.1"), std::string::npos) << line;
  EXPECT_EQ(program_->stderrText().find("S3cretPw"), std::string::npos) << program_->stderrText();
}

TEST_F(LogSecrets, RequestDumpShowsOnlyTheStartOfReplayableHeaders) {
  zrstest::Receiver rx;
  start(rx.url("/w"), {{"CLIENT_DUMP", "true"}});
  auto r = zrstest::httpRequest(port_, {.method = "POST", .body = "x"});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(rx.requestCount(), 1u);
  auto sent = rx.requests()[0];
  std::string dump = lineWith("DUMP REQUEST:");
  ASSERT_FALSE(dump.empty()) << program_->stderrText();
  for (const char* name : {"X-Vorna-Auth", "X-Vorna-Token"}) {
    SCOPED_TRACE(name);
    std::string value = sent.header(name);
    ASSERT_GT(value.size(), 16u);
    EXPECT_EQ(dump.find(value), std::string::npos);
    EXPECT_NE(dump.find(std::string(name) + ": " + value.substr(0, 8) + "********\\r\\n"), std::string::npos) << dump;
  }
  // The rest of the head is shown as it went out.
  EXPECT_NE(dump.find("X-Vorna-Date: " + sent.header("X-Vorna-Date")), std::string::npos) << dump;
  EXPECT_NE(dump.find("X-Vorna-Msg: " + sent.header("X-Vorna-Msg")), std::string::npos) << dump;
}

}  // namespace
