// Inbound paths against the real program, sent exactly as written: each one
// reaches the endpoint under the endpoint's path, decoded once and escaped
// once, and the resource it is signed for is what went out on the wire. Paths
// with "." or ".." segments are refused before anything is signed, whatever
// the method.
#include <gtest/gtest.h>

#include <string>

#include "support/counters.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/receiver.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zrstest::counterValue;

// The fourth line of the signed message: the resource path.
std::string signedResource(const std::string& message) {
  size_t start = 0;
  for (int line = 0; line < 3; ++line) {
    start = message.find('\n', start);
    if (start == std::string::npos) return "<no resource line>";
    ++start;
  }
  return message.substr(start, message.find('\n', start) - start);
}

class OutboundPath : public ::testing::Test {
 protected:
  void start(const std::string& endpointPath) {
    program_ = std::make_unique<zrstest::Program>();
    zrstest::ReceiverOptions ro;
    ro.verifyKey = program_->key().publicKey;
    rx_ = std::make_unique<zrstest::Receiver>(ro);
    program_->setEnv("ENDPOINT", rx_->url(endpointPath));
    program_->start();
    port_ = program_->port();
  }

  struct Case {
    const char* method;
    const char* target;  // as it goes on the request line
    const char* wire;    // what the endpoint must see; nullptr: refused with 400
  };

  void check(const Case& c) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    rx_->clear();
    long refusedBefore = counterValue(port_, "400");
    auto r = zrstest::httpRequest(port_, {.method = c.method, .target = c.target, .body = "x"});
    ASSERT_TRUE(r.ok()) << r.error;
    if (c.wire == nullptr) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(rx_->requestCount(), 0u);
      EXPECT_EQ(counterValue(port_, "400"), refusedBefore + 1);
      return;
    }
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(rx_->requestCount(), 1u);
    auto got = rx_->requests()[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.wire);
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(rx_->port()));
    EXPECT_TRUE(got.signature.ok()) << got.signature.describe();
    ASSERT_TRUE(got.signature.msgPresent);
    EXPECT_EQ(signedResource(got.signature.msg), c.wire);
  }

  std::unique_ptr<zrstest::Receiver> rx_;
  std::unique_ptr<zrstest::Program> program_;
  uint16_t port_ = 0;
};

TEST_F(OutboundPath, DecodedOnceEscapedOnceAndNeverOutsideTheEndpoint) {
  start("/api/v1/push");
  const Case cases[] = {
      {"POST", "/", "/api/v1/push"},
      {"POST", "/push", "/api/v1/push/push"},
      {"POST", "/push/?dropped=1", "/api/v1/push/push"},
      {"POST", "/a%20b", "/api/v1/push/a%20b"},
      {"POST", "/a%2Fb", "/api/v1/push/a/b"},
      {"POST", "/.well/..x/a.b", "/api/v1/push/.well/..x/a.b"},
      // An escaped escape is a literal "%" after the one decoding.
      {"POST", "/%252e%252e/%252e%252e/admin%20x", "/api/v1/push/%252e%252e/%252e%252e/admin%20x"},
      {"POST", "/x%253Fq=1", "/api/v1/push/x%253Fq=1"},
      // A decoded "?" or "#" is part of the path, never a query or fragment.
      {"POST", "/x%3Fq=1", "/api/v1/push/x%3Fq=1"},
      {"POST", "/x%23f", "/api/v1/push/x%23f"},
      {"CONNECT", "/../../admin", nullptr},
      {"CONNECT", "/a/./b", nullptr},
      {"CONNECT", "/%2e%2e/admin", nullptr},
      {"CONNECT", "/a%2F..%2F..%2Fadmin", nullptr},
      {"CONNECT", "/..", nullptr},
  };
  for (const auto& c : cases) check(c);
  std::string err = program_->stderrText();
  EXPECT_NE(err.find("\"level\":\"error\",\"message\":\"Error during request processing: "), std::string::npos) << err;
  EXPECT_TRUE(program_->running());
}

TEST_F(OutboundPath, EndpointPathWithTrailingSlash) {
  start("/api/");
  const Case cases[] = {
      {"POST", "/", "/api"},
      {"POST", "/push", "/api/push"},
      {"POST", "/a%3Bb,c", "/api/a%3Bb%2Cc"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
