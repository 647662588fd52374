// Histograms and families read at scrape time, in the exposition text.
#include "metrics/histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/callback.h"

namespace proxy::metrics {
namespace {

// The histogram is added before the counter, yet aa_total is expected first, so the text is
// ordered by family name and not by the order of the add calls.
TEST(MetricsHistogram, CumulativeBucketsInclusiveBoundsSumAndCount) {
  Registry registry;
  auto h = std::make_shared<Histogram>("zz_wait_seconds", "Waits.", std::vector<double>{0.1, 1, 2.5});
  auto other = std::make_shared<CounterVec>("aa_total", "Other.", std::vector<std::string>{"x"});
  registry.add(h);
  registry.add(other);
  other->withLabelValues({"z"}).inc();
  // 0.1 and 1.0 lie exactly on a bound and count in that bound's bucket. So le 0.1 holds 0.05 and
  // 0.1 (2), le 1 adds 0.7 and 1.0 (4), le 2.5 gains nothing (still 4), and +Inf takes in 3.0 and
  // 100.0 (6). The six values add up to 104.85.
  for (double v : {0.05, 0.1, 0.7, 1.0, 3.0, 100.0}) h->observe(v);

  EXPECT_EQ(encodeText(registry.gather()),
            "# HELP aa_total Other.\n"
            "# TYPE aa_total counter\n"
            "aa_total{x=\"z\"} 1\n"
            "# HELP zz_wait_seconds Waits.\n"
            "# TYPE zz_wait_seconds histogram\n"
            "zz_wait_seconds_bucket{le=\"0.1\"} 2\n"
            "zz_wait_seconds_bucket{le=\"1\"} 4\n"
            "zz_wait_seconds_bucket{le=\"2.5\"} 4\n"
            "zz_wait_seconds_bucket{le=\"+Inf\"} 6\n"
            "zz_wait_seconds_sum 104.85\n"
            "zz_wait_seconds_count 6\n");
}

TEST(MetricsHistogram, EmptyOneIsExposedWithZeroes) {
  Registry registry;
  auto h = std::make_shared<Histogram>("h_seconds", "H.", std::vector<double>{1});
  registry.add(h);
  EXPECT_EQ(encodeText(registry.gather()),
            "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"1\"} 0\nh_seconds_bucket{le=\"+Inf\"} 0\nh_seconds_sum 0\nh_seconds_count 0\n");
}

TEST(MetricsHistogram, RefusesBoundsOutOfOrder) {
  EXPECT_THROW(Histogram("h", "h", {1, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram("h", "h", {2, 1}), std::invalid_argument);
  // Infinity is refused even though it is in ascending order: the histogram adds the +Inf bucket
  // itself, as the texts expected above show.
  EXPECT_THROW(Histogram("h", "h", {1, std::numeric_limits<double>::infinity()}), std::invalid_argument);
  EXPECT_NO_THROW(Histogram("h", "h", latencyBuckets()));
}

// A signed exchange with a nearby endpoint takes a fraction of a millisecond:
// latencies a few tenths of a millisecond apart must fall in buckets of their
// own, not all in one that reads as a few milliseconds.
TEST(MetricsHistogram, LatencyBucketsResolveSubMillisecondExchanges) {
  Histogram h("x_seconds", "X.", latencyBuckets());
  const std::vector<double> latencies = {0.0002, 0.0004, 0.0008, 0.002};
  for (double v : latencies) h.observe(v);
  std::vector<MetricFamily> out;
  h.collect(out);
  // The cumulative count at each bound up to 5 ms: each latency adds a step.
  std::vector<double> counts;
  for (const auto& s : out.at(0).samples) {
    // The suffix is tested first because the _sum and _count samples of this histogram carry no
    // label, and at(0) would throw on them.
    if (s.suffix != "_bucket" || s.labels.at(0).value == "+Inf" || std::stod(s.labels.at(0).value) > 0.005) continue;
    // Repeated counts collapse, so extra bounds between two latencies do no harm. If 0.0002 and
    // 0.0004 shared a bucket, the first step would be 2 and the expected 1 would be missing.
    if (counts.empty() || counts.back() != s.value) counts.push_back(s.value);
  }
  EXPECT_EQ(counts, (std::vector<double>{1, 2, 3, 4}));
}

TEST(MetricsHistogram, ConcurrentObservationsAreNotLost) {
  Histogram h("h_seconds", "H.", {0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h, t] {
      // Threads 0 and 2 observe 0.25, threads 1 and 3 observe 1.0, which makes 20000 of each. Both
      // values are exact in binary, so the sum can be compared for equality whatever order the
      // additions take.
      for (int i = 0; i < 10000; ++i) h.observe(t % 2 == 0 ? 0.25 : 1.0);
    });
  for (auto& t : threads) t.join();
  std::vector<MetricFamily> out;
  h.collect(out);
  // The samples are read by position: the buckets in bound order, then the sum, then the count.
  const auto& s = out.at(0).samples;
  EXPECT_EQ(s.at(0).value, 20000);  // le 0.5
  EXPECT_EQ(s.at(1).value, 40000);  // +Inf
  EXPECT_EQ(s.at(2).value, 20000 * 0.25 + 20000 * 1.0);
  EXPECT_EQ(s.at(3).value, 40000);
}

TEST(MetricsCallback, ReadAtEachScrapeAndLeftOutWithoutSamples) {
  Registry registry;
  double current = 7;
  bool present = true;
  // The labels are given as version, a and expected as a, version: the text sorts them by name for
  // callbacks as well.
  auto info = std::make_shared<CallbackCollector>("app_build_info", "Build.", MetricKind::Gauge, [] {
    return std::vector<Sample>{{{{"version", "1.2"}, {"a", "b"}}, 1}};
  });
  // The callback holds references to current and present, so the changes made below show up in the
  // next gather without registering anything again.
  auto value = std::make_shared<CallbackCollector>("app_expiry_timestamp_seconds", "Expiry.", MetricKind::Gauge, [&] {
    std::vector<Sample> out;
    if (present) out.push_back({{}, current});
    return out;
  });
  registry.add(info);
  registry.add(value);
  const std::string infoText =
      "# HELP app_build_info Build.\n# TYPE app_build_info gauge\n"
      "app_build_info{a=\"b\",version=\"1.2\"} 1\n";
  EXPECT_EQ(encodeText(registry.gather()),
            infoText +
                "# HELP app_expiry_timestamp_seconds Expiry.\n# TYPE app_expiry_timestamp_seconds gauge\n"
                "app_expiry_timestamp_seconds 7\n");
  current = 1700000000;
  EXPECT_NE(encodeText(registry.gather()).find("app_expiry_timestamp_seconds 1.7e+09\n"), std::string::npos);
  // With no samples the whole family goes, its HELP and TYPE lines included, and only the build
  // info is left.
  present = false;
  EXPECT_EQ(encodeText(registry.gather()), infoText);
}

}  // namespace
}  // namespace proxy::metrics
