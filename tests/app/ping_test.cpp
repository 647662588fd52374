// The one-shot --ping check, run with the real binary against a local
// endpoint that verifies signatures and decodes what was pushed.
#include "app/ping.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <future>
#include <string>

#include "promclient/remote.pb.h"
#include "support/certs.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/net.h"
#include "support/process.h"
#include "support/receiver.h"

namespace {

using namespace std::chrono_literals;

// Reads the system clock, not a steady one, because the result is compared with a sample timestamp
// that counts milliseconds since the epoch.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Couples a receiver that checks signatures with a real run of the program: the process gets the
// seed of key_, the receiver the public half. Googletest builds a new fixture for each TEST_F, so
// request counts start at zero in each of them.
class PingTest : public ::testing::Test {
 protected:
  PingTest() : receiver_(receiverOptions()) {}

  zrstest::ReceiverOptions receiverOptions() {
    zrstest::ReceiverOptions o;
    o.verifyKey = key_.publicKey;
    return o;
  }

  // Runs `zel-request-signer --ping` with the given extra configuration and
  // returns its exit status.
  zrstest::ExitStatus runPing(const std::string& extraConfig, std::chrono::seconds limit = 30s) {
    port_ = zrstest::freePort();
    zrstest::writeFile(dir_.file("c.yaml"), "endpoint: " + receiver_.url("/api/v1/write") +
                                                "\nport: " + std::to_string(port_) + "\n" + extraConfig);
    // Replaces the process of an earlier call, so process_ always refers to the latest run. It
    // stays set after the exit, which lets a test read the error output of that run.
    process_.emplace(
        zrstest::ProcessOptions{.args = {"--ping", "--config", dir_.file("c.yaml")},
                                .env = {{"ZEL_ACCESS_KEY_ID", "AKPING"}, {"ZEL_PRIVATE_KEY", key_.seedBase64}},
                                .workDir = dir_.path()});
    // An empty result means the limit passed. The failure is then recorded without leaving the
    // function, and the process is killed so that the caller still gets a status to look at.
    auto status = process_->waitExit(limit);
    if (!status) {
      ADD_FAILURE() << "--ping did not end within the limit\n" << process_->stderrText();
      return process_->kill();
    }
    return *status;
  }

  zrstest::TempDir dir_;
  // Must stay declared above receiver_: members are initialised in declaration order, and
  // receiverOptions() reads key_.publicKey while receiver_ is being built.
  zrstest::Ed25519Key key_ = zrstest::makeEd25519Key();
  zrstest::Receiver receiver_;
  uint16_t port_ = 0;
  std::optional<zrstest::Process> process_;
};

TEST(PingUrls, AlwaysPlainHttp) {
  EXPECT_EQ(proxy::pingLocalURL("127.0.0.1", 61095), "http://127.0.0.1:61095/");
  EXPECT_EQ(proxy::pingMetricsURL("[::1]", 8080), "http://[::1]:8080/metrics");
  EXPECT_EQ(std::string(proxy::kTestMetric), "# TYPE ping_metric gauge\nping_metric 1\n");
}

TEST(PingUrls, WildcardListenHostIsReachedOnLoopback) {
  struct Case {
    const char *host, *local, *metrics;
  } cases[] = {
      {"", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/metrics"},
      {"0.0.0.0", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/metrics"},
      {"[::]", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/metrics"},
      {"localhost", "http://localhost:8080/", "http://localhost:8080/metrics"},
      {"[::1]", "http://[::1]:8080/", "http://[::1]:8080/metrics"},
      {"10.1.2.3", "http://10.1.2.3:8080/", "http://10.1.2.3:8080/metrics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::pingLocalURL(c.host, 8080), c.local) << c.host;
    EXPECT_EQ(proxy::pingMetricsURL(c.host, 8080), c.metrics) << c.host;
  }
}

TEST_F(PingTest, SignedGaugeReachesTheEndpointAndExitsZeroOn200) {
  // The two readings enclose the whole run, so the sample's time must lie between them. With 5000
  // before and 5400 after, a sample at 5200 passes, while the same moment given in seconds, 5,
  // fails the lower bound.
  int64_t before = nowMs();
  auto status = runPing("");
  int64_t after = nowMs();
  ASSERT_TRUE(status.exited && status.code == 0) << status.describe() << "\n" << process_->stderrText();

  auto requests = receiver_.requests();
  // Fatal, since the next line indexes the list. Exactly one request also shows that the check
  // pushed once.
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/write");
  EXPECT_TRUE(got.signature.ok()) << got.signature.describe();
  EXPECT_EQ(got.header("Content-Encoding"), "snappy");
  EXPECT_EQ(got.header("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(got.count("Authorization"), 0u);

  // The body is protobuf compressed with snappy, so it is undone in the reverse order: decompress
  // first, then parse.
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(got.body.data(), got.body.size(), &raw));
  prometheus::WriteRequest wr;
  ASSERT_TRUE(wr.ParseFromString(raw));
  ASSERT_EQ(wr.timeseries_size(), 1);
  const auto& series = wr.timeseries(0);
  // Checking by index pins the label order as well. Remote write wants labels sorted by name, and
  // "__name__" comes before "job" because '_' is 0x5F and 'j' is 0x6A.
  ASSERT_EQ(series.labels_size(), 2);
  EXPECT_EQ(series.labels(0).name(), "__name__");
  EXPECT_EQ(series.labels(0).value(), "ping_metric");
  EXPECT_EQ(series.labels(1).name(), "job");
  EXPECT_EQ(series.labels(1).value(), "sre-uptime-test");
  ASSERT_EQ(series.samples_size(), 1);
  EXPECT_EQ(series.samples(0).value(), 1.0);
  EXPECT_GE(series.samples(0).timestamp(), before);
  EXPECT_LE(series.samples(0).timestamp(), after);
  // The metadata mirrors the exposition text in kTestMetric: its TYPE line says gauge, and it has
  // no HELP line, hence the empty help.
  ASSERT_EQ(wr.metadata_size(), 1);
  EXPECT_EQ(wr.metadata(0).type(), prometheus::MetricMetadata::GAUGE);
  EXPECT_EQ(wr.metadata(0).metric_family_name(), "ping_metric");
  EXPECT_EQ(wr.metadata(0).help(), "");
}

// Prometheus and VictoriaMetrics accept a write with 204.
TEST_F(PingTest, EndpointAnswering204IsSuccess) {
  receiver_.setReply({.status = 204});
  auto status = runPing("");
  EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << "\n" << process_->stderrText();
  EXPECT_EQ(receiver_.requestCount(), 1u);
  EXPECT_NE(process_->stderrText().find(" status=204 duration="), std::string::npos) << process_->stderrText();
}

// In the first case the endpoint would answer 200, so the 401 can only come from the program's own
// listener. In the second the receiver keeps listening, and the negative client timeout is what
// makes the push fail with 502.
TEST_F(PingTest, FailedPushEndsWithFatalLineAndStatusOne) {
  struct Case {
    const char* name;
    std::string config;
    int endpointStatus;
    bool endpointDown;
    std::string expected;
  } cases[] = {
      {"basic auth on the listener", "auth:\n  username: u\n  password: p\n", 200, false,
       "Unable to push timeseries: 401 - "},
      {"endpoint down", "", 200, true, "Unable to push timeseries: 502 - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_.setReply({.status = c.endpointStatus});
    std::string config = c.config;
    // Can be appended to any case's text because each fragment is a complete top-level block
    // ending in a newline.
    if (c.endpointDown) config += "client:\n  timeout: -1\n";  // every connection attempt fails at once
    auto status = runPing(config);
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe();
    std::string err = process_->stderrText();
    // The pattern has no closing quote after the message, so whatever follows " - " is left open.
    EXPECT_NE(err.find("\"level\":\"fatal\",\"message\":\"" + c.expected), std::string::npos) << err;
  }
}

// The check polls in plain HTTP, which a TLS listener never answers; run in
// process with a short readiness limit.
TEST(PingReadiness, TlsListenerIsNeverReadyForThePlainPoll) {
  EXPECT_EQ(proxy::kPingReadinessLimit, 10s);
  zrstest::TempDir dir;
  auto certs = zrstest::writeTestCertificates(dir.path());
  zrstest::Receiver tlsListener(zrstest::ReceiverOptions{.certFile = certs.cert, .keyFile = certs.key});
  // The limit passed here shows up in the error text as 300ms. No request is counted because plain
  // HTTP bytes do not complete a TLS handshake.
  auto outcome = proxy::runPing("127.0.0.1", tlsListener.port(), proxy::ProxySelector(), 300ms);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "server did not reply after 300ms");
  EXPECT_EQ(tlsListener.requestCount(), 0u);
}

// The outcome reaches the callback on the check's own thread.
TEST(PingReadiness, BackgroundCheckHandsItsOutcomeOver) {
  const uint16_t port = zrstest::freePort();  // nothing listens
  // Shared because the callback runs on another thread: its copy of the pointer keeps the promise
  // alive even if a failed assertion ends this test first.
  auto done = std::make_shared<std::promise<proxy::Result<void>>>();
  auto outcome = done->get_future();
  proxy::runPingClientInBackground(
      "127.0.0.1", port, proxy::ProxySelector(), [done](proxy::Result<void> r) { done->set_value(std::move(r)); },
      50ms);
  // A bounded wait, so a callback that never comes fails the test instead of blocking it in get().
  // Ten seconds leaves ample room over the 50 ms limit.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto r = outcome.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "server did not reply after 50ms");
}

}  // namespace
