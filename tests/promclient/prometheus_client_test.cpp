/*
 * Checks the push client mostly from the outside: a test starts a local receiver, points a client
 * at its URL, calls Push or WaitForServer, and then compares the recorded requests with the
 * returned result. Push tests that look at logging also capture stderr around the call, and the
 * capture has to end before the assertions run. Small helpers build a one-gauge request and undo
 * the Snappy and protobuf layers of a received body. Ports with no listener and handlers that
 * never answer stand for failing servers, so several tests depend on real time and give their
 * limits some slack.
 */
#include "promclient/prometheus_client.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "promclient/duration.h"
#include "promclient/metrics.h"
#include "promclient/text_format.h"
#include "support/net.h"
#include "support/receiver.h"

namespace {

using namespace std::chrono_literals;
using promclient::PromClient;
using zrstest::Receiver;
using zrstest::RecordedRequest;
using zrstest::Reply;
using Clock = std::chrono::steady_clock;

// A remote-write receiver: every answer is plain text and closes its connection.
Reply answer(int status, std::string body) {
  return Reply{
      .status = status, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body), .closeConnection = true};
}

// A receiver answering every request, from the first one on, as handler says.
Receiver receiverAnswering(std::function<Reply(const RecordedRequest&)> handler) {
  // Only the handler is set here, so the port comes from the receiver's defaults and tests must
  // ask url() or port() for it.
  return Receiver({.handler = std::move(handler)});
}

// Every value sent under exactly this name (case as sent).
std::vector<std::string> valuesNamed(const RecordedRequest& req, const std::string& name) {
  // A vector tells apart what a single string could not: a missing header gives {}, an empty one
  // gives {""}, and a header sent twice gives two entries.
  std::vector<std::string> out;
  for (const auto& [n, v] : req.headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// Builds the smallest useful payload: one gauge with one sample and a job label. The text carries
// no timestamp, so a test has to compare against the sent request instead of a constant. EXPECT is
// used because ASSERT macros need a function returning void.
prometheus::WriteRequest pingRequest() {
  std::istringstream in("# TYPE ping_metric gauge\nping_metric 1\n");
  auto req = promclient::ParseAndFormat(in, "sre-uptime-test");
  EXPECT_TRUE(req.ok());
  return *req;
}

// Undoes the body encoding in reverse order, Snappy first and protobuf second. A failed step marks
// the test as failed but still returns a message, so callers check sizes before they index into
// it.
prometheus::WriteRequest decodeBody(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw)) << "body is not a Snappy block";
  prometheus::WriteRequest got;
  EXPECT_TRUE(got.ParseFromString(raw));
  return got;
}

// A final newline does not add an empty entry: "a\nb\n" gives two lines. Empty lines in the middle
// are kept, and a carriage return stays at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Log lines of the plain logger begin with the local date and time.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Larger units stay visible once reached, even when the smaller ones are zero, as in 2m0s and
// 1h0m0s. Below one second a single unit with a fraction is used, so 100 ms plus 500 us reads
// 100.5ms.
TEST(Duration, WritesGoStyleText) {
  // The sum 1h + 2min + 3004ms has 3004 ms left after hours and minutes, which becomes 3.004s. The
  // bytes C2 B5 are the UTF-8 form of the micro sign; the s after them is no hex digit, so it ends
  // the escape.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {10s, "10s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {250ms, "250ms"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {1001ms, "1.001s"},
      {-2s, "-2s"},
      {100ms + 500us, "100.5ms"},
  };
  // The raw nanosecond count is added to a failure because the two texts alone do not show which
  // input produced them.
  for (const auto& c : cases) EXPECT_EQ(promclient::formatDuration(c.d), c.want) << c.d.count();
}

TEST(Push, SendsSnappyProtobufWithProtocolHeaders) {
  Receiver receiver = receiverAnswering([](const RecordedRequest&) { return answer(200, "ignored"); });
  PromClient client = promclient::Configure(receiver.url("/api/v1/write?tenant=a"));
  // Each entry covers one rule: text after a second equals sign is dropped, the later of two equal
  // names wins, a protocol header cannot be overridden, and an empty value is still sent.
  client.Headers = {"x-scope-orgid=tenant=dropped", "X-Extra=1", "X-Extra=2", "Content-Type=text/plain", "X-Empty="};
  prometheus::WriteRequest sent = pingRequest();

  // The capture covers just the Push call. GoogleTest allows one stderr capture at a time, so it
  // is closed before the first assertion that could leave the test early.
  testing::internal::CaptureStderr();
  auto result = client.Push(sent);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();

  auto requests = receiver.requests();
  // This has to be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/write?tenant=a");
  EXPECT_EQ(valuesNamed(req, "Content-Type"), std::vector<std::string>{"application/x-protobuf"});
  EXPECT_EQ(valuesNamed(req, "Content-Encoding"), std::vector<std::string>{"snappy"});
  EXPECT_EQ(valuesNamed(req, "X-Prometheus-Remote-Write-Version"), std::vector<std::string>{"0.1.0"});
  // Names go out in canonical case (the outbound client's header map).
  EXPECT_EQ(valuesNamed(req, "X-Scope-Orgid"), std::vector<std::string>{"tenant"});
  EXPECT_EQ(valuesNamed(req, "X-Extra"), std::vector<std::string>{"2"});
  EXPECT_EQ(valuesNamed(req, "X-Empty"), std::vector<std::string>{""});
  // Content-Length must count the compressed bytes on the wire, not the size of the protobuf
  // message.
  EXPECT_EQ(valuesNamed(req, "Content-Length"), std::vector<std::string>{std::to_string(req.body.size())});
  // The client must not add these on its own; none of them was configured above.
  EXPECT_EQ(req.count("Authorization"), 0u);
  EXPECT_EQ(req.count("User-Agent"), 0u);
  EXPECT_EQ(req.count("Expect"), 0u);

  prometheus::WriteRequest got = decodeBody(req.body);
  // Byte-equal encodings: every field, in order, and nothing unknown added.
  EXPECT_EQ(got.SerializeAsString(), sent.SerializeAsString()) << promclient::toTextFormat(got);
  // Sizes are asserted before elements are read, because protobuf's indexed accessors expect an
  // index in range.
  ASSERT_EQ(got.timeseries_size(), 1);
  ASSERT_EQ(got.timeseries(0).labels_size(), 2);
  EXPECT_EQ(got.timeseries(0).labels(0).name(), "__name__");
  EXPECT_EQ(got.timeseries(0).labels(0).value(), "ping_metric");
  EXPECT_EQ(got.timeseries(0).labels(1).name(), "job");
  EXPECT_EQ(got.timeseries(0).labels(1).value(), "sre-uptime-test");
  ASSERT_EQ(got.timeseries(0).samples_size(), 1);
  EXPECT_EQ(got.timeseries(0).samples(0).value(), 1.0);
  EXPECT_EQ(got.timeseries(0).samples(0).timestamp(), sent.timeseries(0).samples(0).timestamp());
  ASSERT_EQ(got.metadata_size(), 1);
  EXPECT_EQ(got.metadata(0).type(), prometheus::MetricMetadata::GAUGE);
  EXPECT_EQ(got.metadata(0).metric_family_name(), "ping_metric");

  // Not verbose: the request summary is the only line.
  auto logged = lines(log);
  ASSERT_EQ(logged.size(), 1u) << log;
  std::regex summary(kStamp + "method=POST url=" + std::regex_replace(client.URL, std::regex(R"([?.])"), R"(\$&)") +
                     " length=" + std::to_string(req.body.size()) + R"( status=200 duration=\d+)");
  EXPECT_TRUE(std::regex_match(logged[0], summary)) << logged[0];
}

// A message without fields serializes to zero bytes, yet Snappy still writes the uncompressed
// length in front. Length 0 is a single zero byte, hence length=1 in the log.
TEST(Push, EmptyRequestIsStillSentAsOneByteBody) {
  Receiver receiver = receiverAnswering([](const RecordedRequest&) { return answer(200, ""); });
  PromClient client = promclient::Configure(receiver.url());
  testing::internal::CaptureStderr();
  auto result = client.Push(prometheus::WriteRequest{});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(receiver.requestCount(), 1u);
  // The count constructor is needed here, as a string made from the literal "\0" would stop at the
  // terminator and be empty.
  EXPECT_EQ(receiver.requests()[0].body, std::string(1, '\0'));
  EXPECT_NE(log.find(" length=1 status=200 "), std::string::npos) << log;
}

// Receivers accept a write with 200 or 204 (Prometheus, VictoriaMetrics); any 2xx is success.
TEST(Push, Any2xxIsSuccess) {
  // The error text is the status, a dash and the body unchanged: the newline after "unauthorized"
  // stays, and an empty body leaves the text ending in "302 - ".
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: success
  } cases[] = {
      {200, "fine", ""},
      {204, "", ""},
      {202, "accepted", ""},
      {302, "", "Unable to push timeseries: 302 - "},
      {401, "unauthorized\n", "Unable to push timeseries: 401 - unauthorized\n"},
      {500, "boom", "Unable to push timeseries: 500 - boom"},
  };
  for (const auto& c : cases) {
    // The handler refers to c by reference, which works because the receiver lives inside the loop
    // body and is gone before c moves to the next case.
    Receiver receiver = receiverAnswering([&](const RecordedRequest&) { return answer(c.status, c.body); });
    PromClient client = promclient::Configure(receiver.url());
    testing::internal::CaptureStderr();
    auto result = client.Push(pingRequest());
    std::string log = testing::internal::GetCapturedStderr();
    if (c.wantError.empty()) {
      EXPECT_TRUE(result.ok()) << c.status << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.status;
      EXPECT_EQ(result.error(), c.wantError);
    }
    // The summary is expected for failures too: once a response has arrived, its status is logged
    // whatever it is.
    EXPECT_NE(log.find(" status=" + std::to_string(c.status) + " duration="), std::string::npos) << log;
  }
}

// Verbose mode adds dumps of both directions around the summary line, and this pins their order as
// well as their presence.
TEST(Push, VerboseLogsDumpsInOrder) {
  Receiver receiver = receiverAnswering([](const RecordedRequest&) { return answer(200, "ok-body"); });
  PromClient client = promclient::Configure(receiver.url("/write"));
  client.Verbose = true;
  testing::internal::CaptureStderr();
  auto result = client.Push(pingRequest());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();

  const std::string port = std::to_string(receiver.port());
  const char* expectedInOrder[] = {
      "Sending 1 timeseries",
      "request: \nPOST /write HTTP/1.1\r\nHost: 127.0.0.1:",
      "Content-Encoding: snappy\r\n",
      "request body: \n",
      "name: \"__name__\"",
      "method=POST url=",
      "response: \nHTTP/1.1 200 OK\r\n",
      "ok-body",
  };
  size_t at = 0;
  for (const char* want : expectedInOrder) {
    // Each search starts where the previous text was found, so a text that occurs only earlier in
    // the log counts as missing.
    size_t found = log.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    at = found;
  }
  EXPECT_NE(log.find("Host: 127.0.0.1:" + port + "\r\n"), std::string::npos);
  // Five log lines, each with the logger's stamp.
  const std::regex stamped("^" + kStamp + ".*");
  // The dumps span several lines and just their first line carries a stamp, so counting stamps
  // counts log calls, not lines of text.
  int stampedLines = 0;
  for (const std::string& l : lines(log)) stampedLines += std::regex_match(l, stamped) ? 1 : 0;
  EXPECT_EQ(stampedLines, 5) << log;
}

// Sent as is, the CR LF in the value would end the X-Bad line and turn the rest into a header of
// its own. The request count of zero shows that the refusal comes before anything is sent.
TEST(Push, RefusesHeaderValuesThatWouldSplitTheRequest) {
  Receiver receiver = receiverAnswering([](const RecordedRequest&) { return answer(200, ""); });
  PromClient client = promclient::Configure(receiver.url());
  client.Headers = {"X-Bad=a\r\nInjected: 1"};
  auto result = client.Push(pingRequest());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("invalid header field value for \"X-Bad\""), std::string::npos) << result.error();
  EXPECT_EQ(receiver.requestCount(), 0u);
}

// Covers two failures without a response: a refused connection and a server that stays silent.
// Without a status there is nothing to summarize, so the log must stay empty in both.
TEST(Push, TransportErrorsComeBackWithoutSummary) {
  // Nothing listens on the port.
  PromClient refused = promclient::Configure("http://127.0.0.1:" + std::to_string(zrstest::freePort()) + "/");
  testing::internal::CaptureStderr();
  auto result = refused.Push(pingRequest());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  // rfind with position 0 can match only at the very start, which makes this a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(result.error().rfind("Post \"" + refused.URL + "\": ", 0), 0u) << result.error();
  EXPECT_EQ(log, "");

  // A receiver that takes the request and never answers runs into the
  // client's overall limit.
  Receiver silent = receiverAnswering([](const RecordedRequest&) { return Reply{.fault = Reply::Fault::NeverAnswer}; });
  // Built by hand instead of with Configure, to replace the 30 s limit with 400 ms and keep the
  // test short.
  PromClient client{std::make_shared<promclient::HttpClient>(400ms), false, {}, silent.url()};
  auto start = Clock::now();
  testing::internal::CaptureStderr();
  result = client.Push(pingRequest());
  log = testing::internal::GetCapturedStderr();
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  // The lower bound allows 10 ms of timer inaccuracy below the 400 ms limit. The upper one is
  // wide, for slow machines, but still far below the default limit.
  EXPECT_GE(elapsed, 390ms);
  EXPECT_LT(elapsed, 5s);
  // The request did arrive, so the time ran out while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(silent.requestCount(), 1u);
  EXPECT_EQ(log, "");
}

// Looks at the configured values alone; no request is made, so nothing has to listen on the port.
TEST(Push, ConfigureUsesThirtySecondLimit) {
  PromClient client = promclient::Configure("http://127.0.0.1:1/");
  ASSERT_TRUE(client.HTTPClient);
  EXPECT_EQ(client.HTTPClient->timeLimit(), 30s);
  EXPECT_FALSE(client.Verbose);
  EXPECT_TRUE(client.Headers.empty());
  // Copies share the HTTP client.
  PromClient copy = client;
  EXPECT_EQ(copy.HTTPClient.get(), client.HTTPClient.get());
}

// The IPv6 bracket is never closed. Configure takes the URL without complaint and the error
// appears at Push.
TEST(Push, UnparsableUrlIsAnErrorWithoutAnyRequest) {
  PromClient client = promclient::Configure("http://[::1/");
  auto result = client.Push(pingRequest());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("parse \"http://[::1/\""), std::string::npos) << result.error();
}

TEST(WaitForServer, SucceedsSoonAfterTheServerStartsAnswering) {
  const uint16_t port = zrstest::freePort();
  const auto began = Clock::now();
  // Nanoseconds from began to the first 200 answer; 0 means there was none yet. It is atomic
  // because the handler writes it while the test thread is using other state.
  std::atomic<int64_t> firstOkNs{0};
  // Created on the starter thread but owned here, so it outlives that thread. The test may touch
  // it only after the join.
  std::unique_ptr<Receiver> receiver;
  // Nothing listens for 300 ms, then the server answers 503 for 200 ms more.
  std::thread starter([&] {
    std::this_thread::sleep_for(300ms);
    // Copied into the handler, since the handler goes on running after this lambda has returned.
    // The variables it takes by reference belong to the test itself.
    const auto answering = began + 500ms;
    receiver = std::make_unique<Receiver>(
        zrstest::ReceiverOptions{.port = port, .handler = [&, answering](const RecordedRequest&) {
                                   auto now = Clock::now();
                                   if (now < answering) return answer(503, "starting");
                                   int64_t expected = 0;
                                   // The exchange succeeds only while the value is still 0, so
                                   // later 200 answers do not move the recorded time.
                                   firstOkNs.compare_exchange_strong(expected, (now - began).count());
                                   return answer(200, "up");
                                 }});
  });
  // The client's own URL points elsewhere, which shows that WaitForServer polls the address passed
  // to it.
  PromClient client = promclient::Configure("http://127.0.0.1:1/");
  auto result = client.WaitForServer("http://127.0.0.1:" + std::to_string(port) + "/metrics", 5s);
  // Taken before the join, so that waiting for the starter thread is not counted as time spent in
  // WaitForServer.
  auto returnedNs = (Clock::now() - began).count();
  // The join comes before any ASSERT: leaving the test with a joinable std::thread would terminate
  // the whole program.
  starter.join();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_GT(firstOkNs.load(), 0);
  EXPECT_GE(std::chrono::nanoseconds(firstOkNs.load()), 500ms);
  // Measured from the first 200 and not from the start, so a slow start of the server does not
  // count against the client.
  EXPECT_LT(std::chrono::nanoseconds(returnedNs - firstOkNs.load()), 250ms);
  auto requests = receiver->requests();
  ASSERT_GE(requests.size(), 2u);  // at least one 503 before the 200
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().target, "/metrics");
}

// A 404 is an answer but not a success, so polling goes on to the limit and must then end.
TEST(WaitForServer, TimesOutWhenNeverAnswered2xxAndStopsPolling) {
  Receiver receiver = receiverAnswering([](const RecordedRequest&) { return answer(404, "no"); });
  PromClient client = promclient::Configure(receiver.url());
  auto start = Clock::now();
  auto result = client.WaitForServer(receiver.url("/metrics"), 300ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "server did not reply after 300ms");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_GE(receiver.requestCount(), 3u);  // polled every 10 ms meanwhile

  // A request already under way at the timeout gets 100 ms to arrive. Polling that went on every
  // 10 ms would then add about 20 requests during the next 200 ms and change the count.
  std::this_thread::sleep_for(100ms);
  size_t settled = receiver.requestCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receiver.requestCount(), settled);
}

// The limit appears in the message in the same form as formatDuration gives, so 1500 ms reads
// 1.5s.
TEST(WaitForServer, TimeOutTextUsesDurationForm) {
  // Nothing listens: every attempt fails to connect.
  PromClient client = promclient::Configure("http://127.0.0.1:1/");
  auto result = client.WaitForServer("http://127.0.0.1:" + std::to_string(zrstest::freePort()) + "/", 1500ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "server did not reply after 1.5s");
}

}  // namespace
