/*
 * Checks the path from counters and gauges through a registry to the exposition text, and on to
 * the scrape response with its optional gzip body. Most tests build a fresh Registry, add
 * collectors held by shared pointers, change their values and compare the encoded text or pick
 * single samples out of it. Expected texts are compared whole where all values are known; process
 * metrics, which vary from run to run, are only checked against plausible ranges. The owners must
 * keep their shared pointers for as long as a family should appear, since the registry does not
 * keep it alive.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proxy::metrics {
namespace {

using Names = std::vector<std::string>;

// Inflates a complete gzip body in rounds of up to 4096 bytes. Failures are recorded with EXPECT,
// so whatever was decoded is still returned to the caller.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 selects the largest window, and the added 16 makes zlib accept a gzip wrapper only, so a
  // body in plain zlib format would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so only the bytes written in this round are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // The loop stops at the first code other than Z_OK. Input that is cut short stops it too, with
  // an error code, and this check tells that apart from a finished stream.
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Value of the first sample line that starts with prefix, or NaN.
double sampleValue(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  // The blank added to the prefix makes it match the full series name with its labels: "foo" finds
  // "foo 1" but not "foo_bar 1". Comment lines start with # and so do not match a metric name.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix + " ", 0) == 0) return std::stod(line.substr(prefix.size() + 1));
  // Every ordered or equal comparison with NaN is false, so a missing sample fails the range
  // checks of the callers instead of passing as 0.
  return std::nan("");
}

TEST(MetricsExposition, ExactTextSortedAndEscaped) {
  Registry registry;
  auto requests = std::make_shared<CounterVec>("zz_requests_total", "Requests by code.", Names{"code"});
  auto odd = std::make_shared<CounterVec>("aa_odd_total", "Help with \\ backslash, \"quotes\"\nand a new line.",
                                          Names{"path", "kind"});
  auto level = std::make_shared<Gauge>("mm_level", "Current level.");
  // No label values are ever asked of this one, so it has no series, and the expected text leaves
  // out the family altogether.
  auto unused = std::make_shared<CounterVec>("bb_unused_total", "Never counted.", Names{"x"});
  registry.add(requests);
  registry.add(odd);
  registry.add(level);
  registry.add(unused);

  requests->withLabelValues({"503"}).inc();
  // The add and the inc that follows hit the same series, since equal label values give the same
  // counter: 1000000 + 1 is printed as 1.000001e+06.
  requests->withLabelValues({"200"}).add(1000000);
  requests->withLabelValues({"200"}).inc();
  // Values are passed in the order the names were declared, path then kind, while the text lists
  // kind first. Label values escape quotes, backslashes and new lines; the help text above keeps
  // its quotes as they are.
  odd->withLabelValues({"a\"b\\c\nd", "x"}).inc();
  level->set(-3);

  EXPECT_EQ(encodeText(registry.gather()),
            "# HELP aa_odd_total Help with \\\\ backslash, \"quotes\"\\nand a new line.\n"
            "# TYPE aa_odd_total counter\n"
            "aa_odd_total{kind=\"x\",path=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP mm_level Current level.\n"
            "# TYPE mm_level gauge\n"
            "mm_level -3\n"
            "# HELP zz_requests_total Requests by code.\n"
            "# TYPE zz_requests_total counter\n"
            "zz_requests_total{code=\"200\"} 1.000001e+06\n"
            "zz_requests_total{code=\"503\"} 1\n");
  // The number of values must match the number of declared names; here two are given for the
  // single name code.
  EXPECT_THROW(requests->withLabelValues({"200", "extra"}), std::invalid_argument);
}

TEST(MetricsExposition, NumberFormat) {
  // The switch to an exponent comes at a million: 999999 stays plain and 1e6 becomes 1e+06. At the
  // small end 0.0001 is plain and 0.00001234 is not. The digits are as many as the value needs,
  // from 1 up to the 17 of 1.8446744073709552e+19.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.7000000012e9, "1.7000000012e+09"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {0.25, "0.25"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatValue(value), text) << value;
}

TEST(MetricsExposition, GzipNegotiation) {
  // Case and surrounding blanks do not matter, and q=0 means refusal. An explicit gzip entry
  // outranks the wildcard, so "gzip;q=0, *" is refused although * alone is accepted. An empty
  // header gives plain text.
  const std::pair<const char*, bool> cases[] = {
      {"", false},       {"gzip", true},      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {" GZIP ", true},  {"gzip;q=0", false}, {"identity", false},
      {"*", true},       {"*;q=0", false},    {"gzip;q=0, *", false},
      {"x-gzip", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(gzipAccepted(header), accepted) << header;
}

TEST(MetricsScrape, CountsItselfAndCompressesOnRequest) {
  Registry registry;
  auto scrapes = std::make_shared<CounterVec>("promhttp_metric_handler_requests_total",
                                              "Total number of scrapes by HTTP status code.", Names{"code"});
  auto inFlight =
      std::make_shared<Gauge>("promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.");
  // Asking for a counter creates it at 0, which is why all three codes are in the very first
  // scrape.
  for (const char* code : {"200", "500", "503"}) scrapes->withLabelValues({code});
  registry.add(scrapes);
  registry.add(inFlight);

  MetricsResponse first = renderMetrics(registry, *scrapes, *inFlight, "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.contentEncoding, "");
  // The scrape sees itself in flight, so the gauge reads 1, but it is not yet counted under code
  // 200, because that counter goes up only after the body has been gathered.
  EXPECT_EQ(first.body,
            "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
            "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
            "promhttp_metric_handler_requests_in_flight 1\n"
            "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
            "# TYPE promhttp_metric_handler_requests_total counter\n"
            "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
            "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
            "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");
  // The gauge has to be back at 0 once the response is returned, or each scrape would leave one
  // behind.
  EXPECT_EQ(inFlight->value(), 0);

  MetricsResponse second = renderMetrics(registry, *scrapes, *inFlight, "br, gzip");
  EXPECT_EQ(second.contentEncoding, "gzip");
  std::string text = gunzip(second.body);
  // This second scrape reports the first one only: 1, not 2.
  EXPECT_EQ(sampleValue(text, "promhttp_metric_handler_requests_total{code=\"200\"}"), 1);
  EXPECT_LT(second.body.size(), text.size());
}

TEST(MetricsScrape, ScrapeRegistryHoldsProcessMetricsAndWhatIsRegistered) {
  ScrapeRegistry registry;
  auto counter =
      std::make_shared<CounterVec>("zrs_test_registered_total", "Registered by a test.", Names{"status_code"});
  registry.add(counter);
  Counter& c444 = counter->withLabelValues({"444"});
  // The value is read before the increment, and the check below expects one more than that rather
  // than a fixed number.
  uint64_t before = c444.value();
  c444.inc();

  std::string text = registry.render("").body;
  EXPECT_NE(text.find("# HELP zrs_test_registered_total Registered by a test.\n"
                      "# TYPE zrs_test_registered_total counter\n"),
            std::string::npos);
  EXPECT_EQ(sampleValue(text, "zrs_test_registered_total{status_code=\"444\"}"), static_cast<double>(before + 1));
  EXPECT_GT(sampleValue(text, "process_open_fds"), 2);
  EXPECT_GT(sampleValue(text, "process_max_fds"), 0);
  EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(sampleValue(text, "process_virtual_memory_bytes"), sampleValue(text, "process_resident_memory_bytes"));
  EXPECT_GE(sampleValue(text, "process_cpu_seconds_total"), 0);
  // The value depends on the limits of the machine, so only its presence is checked.
  EXPECT_FALSE(std::isnan(sampleValue(text, "process_virtual_memory_max_bytes")));
  double start = sampleValue(text, "process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of the second: a start at 100.9 would lie after a now of 100, hence
  // the extra second.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);
  EXPECT_FALSE(std::isnan(sampleValue(text, "promhttp_metric_handler_requests_in_flight")));
  // Families come sorted by name.
  EXPECT_LT(text.find("# HELP process_cpu_seconds_total"), text.find("# HELP process_max_fds"));
  EXPECT_LT(text.find("# HELP promhttp_metric_handler_requests_total"),
            text.find("# HELP request_signer_remote_write_http_requests_total"));
}

// The registry holds its collectors weakly: one whose owner let it go is left
// out of the scrape, and the registry may outlive it (ASan tells otherwise).
TEST(MetricsRegistry, CollectorsThatAreGoneAreLeftOut) {
  Registry registry;
  auto kept = std::make_shared<Gauge>("kept", "Kept.");
  auto gone = std::make_shared<Gauge>("gone", "Gone.");
  registry.add(kept);
  registry.add(gone);
  // This was the only strong reference, so the gauge is destroyed here while still registered.
  gone.reset();
  EXPECT_EQ(encodeText(registry.gather()), "# HELP kept Kept.\n# TYPE kept gauge\nkept 0\n");
  kept.reset();
  EXPECT_TRUE(registry.gather().empty());
}

TEST(MetricsCounter, ConcurrentIncrementsAreNotLost) {
  CounterVec vec("c_total", "c", {"status_code"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&vec, t] {
      // Each thread cycles through codes 200 to 202 from its own offset, so the threads look up,
      // create and increment the same counters at the same time. Neither a lost increment nor a
      // counter created twice may change the total of 4 * 20000 = 80000.
      for (int i = 0; i < 20000; ++i) vec.withLabelValues({std::to_string(200 + (i + t) % 3)}).inc();
    });
  for (auto& th : threads) th.join();
  uint64_t total = 0;
  for (const char* code : {"200", "201", "202"}) total += vec.withLabelValues({code}).value();
  EXPECT_EQ(total, 80000u);
}

}  // namespace
}  // namespace proxy::metrics
