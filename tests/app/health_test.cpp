// The probe routes of the real program: answered locally (never forwarded or
// signed), GET and HEAD only, and readiness following the key and the token.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/receiver.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using zrstest::Program;

zrstest::ClientResponse get(const Program& p, const std::string& target, const std::string& method = "GET") {
  return zrstest::httpRequest(p.port(), {.method = method, .target = target});
}

TEST(ServerProbes, AnsweredLocallyWithGetAndHeadOnly) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  for (const std::string target : {"/-/healthy", "/-/ready"}) {
    SCOPED_TRACE(target);
    auto r = get(p, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    auto head = get(p, target, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
      auto refused = zrstest::httpRequest(p.port(), {.method = method, .target = target, .body = "x"});
      EXPECT_EQ(refused.status, 405) << method;
      EXPECT_EQ(refused.header("Allow"), "GET, HEAD");
    }
  }
  // Neither reached the endpoint nor counted as a forwarded answer.
  EXPECT_EQ(rx.requestCount(), 0u);
  EXPECT_EQ(get(p, "/metrics").body.find("request_signer_remote_write_http_requests_total"), std::string::npos);
  // A path beside them is still forwarded.
  EXPECT_EQ(get(p, "/-/readyz").status, 200);
  EXPECT_EQ(rx.requestCount(), 1u);
}

// A key that does not load lets the program start (it fails on the first
// signed request): alive, but not ready.
TEST(ServerProbes, NotReadyWhileTheKeyCannotSign) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"ZEL_PRIVATE_KEY", "c2hvcnQ="}});
  p.start();
  EXPECT_EQ(get(p, "/-/healthy").status, 200);
  auto ready = get(p, "/-/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "credential not usable: the key cannot sign\n");
  EXPECT_EQ(rx.requestCount(), 0u);
}

// The token runs out while its validity file cannot be rewritten: no signed
// request can go out, so the program is not ready until the file can be
// written again.
TEST(ServerProbes, NotReadyWhileTheTokenCannotBeRenewed) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  const auto token = zrstest::useExpiringToken(p);
  p.start();
  EXPECT_EQ(get(p, "/-/ready").status, 200);

  std::filesystem::remove_all(token.dir);
  token.waitUntilExpired();
  auto ready = get(p, "/-/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "no valid token: the token validity file cannot be renewed\n");
  EXPECT_EQ(get(p, "/-/healthy").status, 200);

  // Ready again once the token can be renewed; the probe renews it as a
  // request would.
  std::filesystem::create_directory(token.dir);
  EXPECT_EQ(get(p, "/-/ready").status, 200);
  EXPECT_TRUE(zrstest::fileExists(token.file));
  EXPECT_EQ(rx.requestCount(), 0u);
}

}  // namespace
