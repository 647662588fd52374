/*
 * Checks how exposition text becomes a remote write request with one series per metric and one
 * metadata entry per family. The tests send text through convert, which calls ParseAndFormat with
 * a job name, and then read labels, samples and metadata back from the protobuf message. Samples
 * are stamped with the time of the conversion, so the tests take the clock before and after and
 * expect the stamp in between. The last two tests look at the parts beneath: the choice of a
 * metric's value and the table of type names.
 */
#include "promclient/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using promclient::FormatData;
using promclient::ParseAndFormat;

// Milliseconds since the epoch on the system clock, the unit of the sample timestamps it is
// compared with.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Copies the labels without sorting them, so comparing the result also checks their order:
// __name__, job, then the labels of the sample in text order.
Labels labelsOf(const prometheus::TimeSeries& series) {
  Labels out;
  for (const auto& l : series.labels()) out.emplace_back(l.name(), l.value());
  return out;
}

prometheus::WriteRequest convert(const std::string& text, const std::string& job) {
  std::istringstream in(text);
  auto got = ParseAndFormat(in, job);
  // ASSERT works only in functions that return void. A failure is therefore recorded here, and the
  // caller goes on with an empty request.
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : prometheus::WriteRequest{};
}

TEST(FormatData, PingGaugeBecomesOneStampedSeries) {
  int64_t before = nowMs();
  prometheus::WriteRequest req = convert("# TYPE ping_metric gauge\nping_metric 1\n", "sre-uptime-test");
  int64_t after = nowMs();

  ASSERT_EQ(req.timeseries_size(), 1);
  const auto& series = req.timeseries(0);
  EXPECT_EQ(labelsOf(series), (Labels{{"__name__", "ping_metric"}, {"job", "sre-uptime-test"}}));
  ASSERT_EQ(series.samples_size(), 1);
  EXPECT_EQ(series.samples(0).value(), 1.0);
  EXPECT_GE(series.samples(0).timestamp(), before);
  EXPECT_LE(series.samples(0).timestamp(), after);

  ASSERT_EQ(req.metadata_size(), 1);
  EXPECT_EQ(req.metadata(0).type(), prometheus::MetricMetadata::GAUGE);
  EXPECT_EQ(req.metadata(0).metric_family_name(), "ping_metric");
  EXPECT_EQ(req.metadata(0).help(), "");
  EXPECT_EQ(req.metadata(0).unit(), "");
}

TEST(FormatData, LabelsValuesAndMetadataPerFamilyType) {
  // The first sample brings a job label and a timestamp of its own. Neither survives: the series
  // gets job "j" from the caller, and its stamp must lie between before and after instead of being
  // 1000.
  const std::string text =
      "# HELP reqs_total Requests.\n# TYPE reqs_total counter\n"
      "reqs_total{zone=\"eu\",job=\"own\",instance=\"a\",empty=\"\"} 7 1000\n"
      "reqs_total{zone=\"us\"} 9\n"
      "# TYPE rpc summary\n"
      "rpc{service=\"a\",quantile=\"0.5\"} 1\nrpc{service=\"a\",quantile=\"0.9\"} 2\n"
      "rpc{service=\"a\",quantile=\"0.99\"} 3\nrpc_sum{service=\"a\"} 10\nrpc_count{service=\"a\"} 4\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"1\"} 1\nlat_bucket{le=\"+Inf\"} 2\nlat_sum 3\nlat_count 2\n"
      "raw 4.5\n"
      "# TYPE gh gauge_histogram\ngh 5\n";
  int64_t before = nowMs();
  prometheus::WriteRequest req = convert(text, "j");
  int64_t after = nowMs();

  struct Want {
    Labels labels;
    double value;
  };
  // The summary, the histogram and the gauge histogram each give a single series with value 0;
  // their quantiles, buckets, sums and counts do not become series.
  std::map<std::string, std::vector<Want>> wantSeries = {
      {"reqs_total",
       {{{{"__name__", "reqs_total"}, {"job", "j"}, {"zone", "eu"}, {"instance", "a"}, {"empty", ""}}, 7},
        {{{"__name__", "reqs_total"}, {"job", "j"}, {"zone", "us"}}, 9}}},
      {"rpc", {{{{"__name__", "rpc"}, {"job", "j"}, {"service", "a"}}, 0}}},
      {"lat", {{{{"__name__", "lat"}, {"job", "j"}}, 0}}},
      {"raw", {{{{"__name__", "raw"}, {"job", "j"}}, 4.5}}},
      {"gh", {{{{"__name__", "gh"}, {"job", "j"}}, 0}}},
  };
  // The numbers are those of the metadata enum, next to the help text. The untyped raw and the
  // gauge histogram both come out as 0.
  std::map<std::string, std::pair<int, std::string>> wantMeta = {
      {"reqs_total", {1, "Requests."}}, {"rpc", {5, ""}}, {"lat", {3, ""}}, {"raw", {0, ""}}, {"gh", {0, ""}},
  };

  // Families come in some order; the series of one family keep the text's order
  // and the metadata entries follow the same family order as the series.
  ASSERT_EQ(req.metadata_size(), 5);
  std::vector<std::string> metaOrder, seriesOrder;
  for (const auto& m : req.metadata()) {
    metaOrder.push_back(m.metric_family_name());
    // Stops on an unknown family, because the [] lookups that follow would quietly insert a
    // default entry for it.
    ASSERT_TRUE(wantMeta.count(m.metric_family_name())) << m.metric_family_name();
    EXPECT_EQ(m.type(), wantMeta[m.metric_family_name()].first) << m.metric_family_name();
    EXPECT_EQ(m.help(), wantMeta[m.metric_family_name()].second);
    EXPECT_EQ(m.unit(), "");
  }
  std::map<std::string, std::vector<Want>> gotSeries;
  for (const auto& s : req.timeseries()) {
    ASSERT_EQ(s.samples_size(), 1);
    EXPECT_GE(s.samples(0).timestamp(), before);
    EXPECT_LE(s.samples(0).timestamp(), after);
    // Relies on the metric name being the first label; the label comparison further down confirms
    // it.
    const std::string& name = s.labels(0).value();
    // Neighbours of the same family collapse into one entry, so the two reqs_total series count
    // once. A family whose series were scattered would be listed twice and no longer match the
    // metadata order.
    if (seriesOrder.empty() || seriesOrder.back() != name) seriesOrder.push_back(name);
    gotSeries[name].push_back({labelsOf(s), s.samples(0).value()});
  }
  EXPECT_EQ(seriesOrder, metaOrder);
  // With equal sizes an unexpected family means that a wanted one is missing, and its lookup below
  // then gives an empty list that fails the count.
  ASSERT_EQ(gotSeries.size(), wantSeries.size());
  for (const auto& [name, want] : wantSeries) {
    // Must hold before the loop indexes both lists by i.
    ASSERT_EQ(gotSeries[name].size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(gotSeries[name][i].labels, want[i].labels) << name << " #" << i;
      EXPECT_EQ(gotSeries[name][i].value, want[i].value) << name << " #" << i;
    }
  }
}

// A family that has HELP and TYPE lines but no sample yields no metadata either. The size of 0
// bytes shows that no field at all was set in the message.
TEST(FormatData, TextWithoutSamplesGivesEmptyRequest) {
  for (const char* text : {"", "# only a comment\n# HELP a x\n# TYPE a gauge\n"}) {
    prometheus::WriteRequest req = convert(text, "j");
    EXPECT_EQ(req.timeseries_size(), 0) << text;
    EXPECT_EQ(req.metadata_size(), 0) << text;
    EXPECT_EQ(req.ByteSizeLong(), 0u) << text;
  }
}

TEST(FormatData, ParserErrorComesBackUnchanged) {
  // The sample line lacks its final new line, which the parser refuses; the message must arrive
  // without any added words.
  std::istringstream in("# TYPE ping_metric gauge\nping_metric 1");
  auto got = ParseAndFormat(in, "j");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "text format parsing error in line 2: unexpected end of input stream");
}

TEST(FormatData, GetValuePrefersGaugeThenCounterThenUntyped) {
  promclient::Metric m;
  // A metric with no value of any kind counts as 0.
  EXPECT_EQ(promclient::getValue(m), 0);
  m.untyped = promclient::SimpleValue{3};
  EXPECT_EQ(promclient::getValue(m), 3);
  m.counter = promclient::SimpleValue{2};
  EXPECT_EQ(promclient::getValue(m), 2);
  // Presence decides, not the number: the empty gauge hides the counter's 2 and gives 0.
  m.gauge = promclient::SimpleValue{};  // present without a value
  EXPECT_EQ(promclient::getValue(m), 0);
  m.gauge = promclient::SimpleValue{1};
  EXPECT_EQ(promclient::getValue(m), 1);
}

TEST(FormatData, TypeTableMatchesTheMetadataEnum) {
  // The lite runtime has no descriptors: walk the enum's number range.
  size_t values = 0;
  for (int n = prometheus::MetricMetadata::MetricType_MIN; n <= prometheus::MetricMetadata::MetricType_MAX; ++n) {
    // Numbers inside the range that the enum does not define are skipped and not counted.
    if (!prometheus::MetricMetadata::MetricType_IsValid(n)) continue;
    ++values;
    const std::string& name = prometheus::MetricMetadata::MetricType_Name(n);
    auto it = promclient::kMetricMetadataTypes.find(name);
    ASSERT_NE(it, promclient::kMetricMetadataTypes.end()) << name;
    EXPECT_EQ(it->second, n);
  }
  // Every enum name was found in the table above, so equal sizes mean that the table has no
  // further names.
  EXPECT_EQ(promclient::kMetricMetadataTypes.size(), values);
}

}  // namespace
