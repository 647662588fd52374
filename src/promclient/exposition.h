#pragma once
// Parser of the Prometheus text exposition format (version 0.0.4) into metric
// families. Only the classic name rules are accepted: metric names match
// [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*.
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace promclient {

enum class MetricType { Counter, Gauge, Summary, Untyped, Histogram, GaugeHistogram };

// The upper-case type name: "COUNTER", "GAUGE", "SUMMARY", "UNTYPED",
// "HISTOGRAM" or "GAUGE_HISTOGRAM".
const char* metricTypeName(MetricType type);

struct LabelPair {
  std::optional<std::string> name;
  std::optional<std::string> value;
};

// A value part (gauge, counter or untyped) that may be present without a value.
struct SimpleValue {
  std::optional<double> value;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Summary {
  std::optional<uint64_t> sampleCount;
  std::optional<double> sampleSum;
  std::vector<Quantile> quantiles;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

struct Histogram {
  std::optional<uint64_t> sampleCount;
  std::optional<double> sampleSum;
  std::vector<Bucket> buckets;
};

// One metric: its labels in written order ("quantile" of summaries and "le"
// of histograms are kept out) and at most one value part.
struct Metric {
  std::vector<LabelPair> labels;
  std::optional<SimpleValue> gauge;
  std::optional<SimpleValue> counter;
  std::optional<SimpleValue> untyped;
  std::optional<Summary> summary;
  std::optional<Histogram> histogram;
  std::optional<int64_t> timestampMs;
};

struct MetricFamily {
  std::optional<std::string> name;
  std::optional<std::string> help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metrics;  // in the order they were created
};

// Keyed by family name; families that ended up without metrics are left out.
using MetricFamilies = std::map<std::string, MetricFamily>;

// Reads the whole stream. Errors read "text format parsing error in line N: ...".
// Every line, the last one included, must end with a line feed.
proxy::Result<MetricFamilies> parseExposition(std::istream& in);

}  // namespace promclient
