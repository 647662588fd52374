// The real program's metrics and access log: what a scrape shows after a few
// forwarded, refused and failed requests (checked by promtool when it is
// installed), and the access line of each exchange.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/encoding.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/program.h"
#include "support/receiver.h"

// Requests and replies are written as designated initialisers naming only
// what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using zrstest::Program;

// Every sample line of a scrape, by series ("name{labels}" as written).
std::map<std::string, double> samples(const std::string& scrape) {
  std::map<std::string, double> out;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

std::string scrape(uint16_t port) {
  auto r = zrstest::httpRequest(port, {.method = "GET", .target = "/metrics"});
  EXPECT_EQ(r.status, 200) << r.error;
  return r.body;
}

// The access records among the program's log lines, decoded.
std::vector<std::vector<zrstest::JsonMember>> accessRecords(const std::string& log) {
  std::vector<std::vector<zrstest::JsonMember>> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = zrstest::parseFlatJsonObject(line);
    if (!entry) continue;
    const zrstest::JsonMember* message = zrstest::findMember(*entry, "message");
    if (message == nullptr || message->value.rfind("{\"event\":\"access\"", 0) != 0) continue;
    EXPECT_EQ(zrstest::findMember(*entry, "level")->value, "info");
    auto record = zrstest::parseFlatJsonObject(message->value);
    EXPECT_TRUE(record) << message->value;
    if (record) out.push_back(*record);
  }
  return out;
}

std::string member(const std::vector<zrstest::JsonMember>& record, const char* key) {
  const zrstest::JsonMember* m = zrstest::findMember(record, key);
  return m == nullptr ? "<absent>" : m->value;
}

TEST(ServerMetrics, ForwardedRefusedAndFailedExchangesAreMeasured) {
  std::optional<zrstest::Receiver> rx(std::in_place);
  rx->setReply({.status = 200, .body = "fine"});
  Program p(rx->url("/w"), {{"AUTH_USERNAME", "alice"}, {"AUTH_PASSWORD", "pw"}});
  p.start();
  const auto auth = std::make_pair(std::string("alice"), std::string("pw"));

  // Three forwarded on one kept-alive connection (so on one event loop, whose
  // outbound connection is then reused), one refused, one to an endpoint
  // that went away.
  zrstest::HttpClient client(p.port());
  for (const char* body : {"one", "three", "fifteen"}) {
    auto r = client.send({.method = "POST", .target = "/", .body = body, .basicAuth = auth});
    ASSERT_EQ(r.status, 200) << r.error;
  }
  auto refused = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/", .body = "x"});
  EXPECT_EQ(refused.status, 401);
  rx.reset();
  auto down = client.send({.method = "POST", .target = "/", .body = "lost", .basicAuth = auth});
  EXPECT_EQ(down.status, 502);

  const std::string text = scrape(p.port());
  auto m = samples(text);
  const std::string x = "zel_request_signer_";
  EXPECT_EQ(m["request_signer_remote_write_http_requests_total{status_code=\"200\"}"], 3) << text;
  EXPECT_EQ(m["request_signer_remote_write_http_requests_total{status_code=\"502\"}"], 1);
  EXPECT_EQ(m[x + "auth_refused_total"], 1);
  EXPECT_EQ(m[x + "outbound_failures_total{reason=\"connect\"}"], 1);
  for (const char* reason : {"dns", "tls", "reset", "timeout", "other"})
    EXPECT_EQ(m[x + "outbound_failures_total{reason=\"" + reason + "\"}"], 0) << reason;
  EXPECT_EQ(m[x + "signing_failures_total"], 0);
  // The refused request's body is never read. The failed one's is read when
  // it went out on the kept connection before that was found dead (a
  // connection back from an exchange a moment ago is reused unchecked).
  const double in = m[x + "request_body_bytes_total"];
  EXPECT_TRUE(in == 3 + 5 + 7 || in == 3 + 5 + 7 + 4) << in;
  EXPECT_EQ(m[x + "response_body_bytes_total"], 3 * 4);
  EXPECT_EQ(m[x + "exchanges_in_flight"], 0);
  EXPECT_EQ(m[x + "exchange_seconds_count"], 5);
  EXPECT_EQ(m[x + "exchange_seconds_bucket{le=\"+Inf\"}"], 5);
  EXPECT_GT(m[x + "exchange_seconds_sum"], 0);
  EXPECT_EQ(m[x + "endpoint_answer_seconds_count"], 3);
  EXPECT_LE(m[x + "endpoint_answer_seconds_sum"], m[x + "exchange_seconds_sum"]);
  EXPECT_GE(m[x + "outbound_connections_opened_total"], 1);
  EXPECT_GE(m[x + "outbound_connection_reuses_total"], 2);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(m[x + "token_expiry_timestamp_seconds"], now);
  EXPECT_LE(m[x + "token_expiry_timestamp_seconds"], now + 3600 + 60);
  const std::string version = std::string(ZRS_TEST_VERSION).empty() ? "0.1.0-SNAPSHOT" : ZRS_TEST_VERSION;
  const std::string buildInfo =
      x + "build_info{openssl_version=\"" + OpenSSL_version(OPENSSL_VERSION_STRING) + "\",version=\"" + version + "\"}";
  EXPECT_EQ(m[buildInfo], 1) << text;

  if (!zrstest::fileExists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  zrstest::writeFile(p.dir().file("scrape.txt"), text);
  auto lint = zrstest::runProcess(
      {.program = "/usr/bin/promtool", .args = {"check", "metrics"}, .stdinPath = p.dir().file("scrape.txt")}, 20s);
  EXPECT_FALSE(lint.timedOut);
  EXPECT_EQ(lint.status.code, 0) << lint.out << lint.err;
}

TEST(ServerMetrics, NoTokenHeaderNoExpiry) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"), {{"SIGN_USE_TOKEN_HEADER", "false"}});
  p.start();
  const std::string text = scrape(p.port());
  EXPECT_EQ(text.find("token_expiry"), std::string::npos) << text;
  EXPECT_NE(text.find("zel_request_signer_build_info{"), std::string::npos) << text;
}

TEST(ServerAccessLog, OffByDefault) {
  zrstest::Receiver rx;
  Program p(rx.url("/w"));
  p.start();
  auto r = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/a", .body = "x"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(accessRecords(p.stderrText()).empty()) << p.stderrText();
}

TEST(ServerAccessLog, OneLinePerExchangeWithoutQueryAndCut) {
  std::optional<zrstest::Receiver> rx(std::in_place);
  rx->setReply({.status = 201, .body = "made"});
  Program p(rx->url("/w"), {{"LOGGER_ACCESS_LOG", "true"}});
  p.start();

  // A line is written once its answer is out, and the next request may be
  // served by another loop: each line is waited for before the next request,
  // so the lines come in the order of the requests.
  const auto awaitRecords = [&p](size_t n) {
    for (int i = 0; i < 100 && accessRecords(p.stderrText()).size() < n; ++i) std::this_thread::sleep_for(20ms);
  };
  auto made = zrstest::httpRequest(p.port(), {.method = "POST", .target = "/push?token=s3cret", .body = "12345"});
  EXPECT_EQ(made.status, 201);
  awaitRecords(1);
  const std::string longPath = "/" + std::string(2000, 'p');
  auto cut = zrstest::httpRequest(p.port(), {.method = "GET", .target = longPath});
  EXPECT_EQ(cut.status, 201);
  awaitRecords(2);
  rx.reset();
  auto down = zrstest::httpRequest(p.port(), {.method = "PUT", .target = "/gone", .body = "ab"});
  EXPECT_EQ(down.status, 502);
  awaitRecords(3);

  const std::string log = p.stderrText();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  auto records = accessRecords(log);
  ASSERT_EQ(records.size(), 3u) << log;

  const auto& first = records[0];
  EXPECT_EQ(member(first, "method"), "POST");
  EXPECT_EQ(member(first, "path"), "/push");
  EXPECT_EQ(member(first, "status"), "201");
  EXPECT_EQ(member(first, "endpoint_status"), "201");
  EXPECT_EQ(member(first, "bytes_in"), "5");
  EXPECT_EQ(member(first, "bytes_out"), "4");
  EXPECT_EQ(member(first, "request_id").size(), 36u);  // the UUID the endpoint got
  EXPECT_EQ(member(first, "error"), "<absent>");
  EXPECT_GE(std::stod(member(first, "duration_seconds")), 0.0);

  EXPECT_EQ(member(records[1], "path"), longPath.substr(0, 256));

  const auto& failed = records[2];
  EXPECT_EQ(member(failed, "method"), "PUT");
  EXPECT_EQ(member(failed, "status"), "502");
  EXPECT_EQ(member(failed, "endpoint_status"), "0");
  EXPECT_EQ(member(failed, "error"), "connect");
}

}  // namespace
