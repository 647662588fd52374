/*
 * Builds a remote-write request out of exposition text. The text is first parsed into families; a
 * failed parse ends the conversion, and otherwise each family yields one metadata entry and each
 * of its metrics one series holding one sample. The functions keep no state between calls, so the
 * result depends only on the input, the job and the wall clock.
 */
#include "promclient/metrics.h"

#include <chrono>

namespace promclient {

const std::map<std::string, int32_t, std::less<>> kMetricMetadataTypes = {
    {"UNKNOWN", 0},        {"COUNTER", 1}, {"GAUGE", 2}, {"HISTOGRAM", 3},
    {"GAUGEHISTOGRAM", 4}, {"SUMMARY", 5}, {"INFO", 6},  {"STATESET", 7},
};

namespace {

int64_t nowMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The division truncates: 1,999,999 ns gives 1 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 1000000;
}

int32_t metadataType(MetricType type) {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string first.
  auto it = kMetricMetadataTypes.find(std::string_view(metricTypeName(type)));
  return it == kMetricMetadataTypes.end() ? 0 : it->second;
}

void addLabel(prometheus::TimeSeries& series, std::string_view name, std::string_view value) {
  prometheus::Label* label = series.add_labels();
  label->set_name(std::string(name));
  label->set_value(std::string(value));
}

}  // namespace

proxy::Result<prometheus::WriteRequest> ParseAndFormat(std::istream& in, std::string_view job) {
  auto families = parseReader(in);
  if (!families.ok()) return proxy::Error{families.error()};
  return FormatData(*families, job);
}

proxy::Result<MetricFamilies> parseReader(std::istream& in) { return parseExposition(in); }

prometheus::WriteRequest FormatData(const MetricFamilies& families, std::string_view job) {
  prometheus::WriteRequest request;
  for (const auto& [name, family] : families) {
    prometheus::MetricMetadata* metadata = request.add_metadata();
    metadata->set_type(static_cast<prometheus::MetricMetadata_MetricType>(metadataType(family.type)));
    metadata->set_metric_family_name(family.name.value_or(""));
    metadata->set_help(family.help.value_or(""));

    for (const Metric& metric : family.metrics) {
      prometheus::TimeSeries* series = request.add_timeseries();
      // The series name is the map key, while the metadata above takes the family's own name
      // field, which may be absent and is then written as empty.
      addLabel(*series, "__name__", name);
      addLabel(*series, "job", job);
      for (const LabelPair& pair : metric.labels) {
        // The caller's job replaces any job the metric was written with.
        if (pair.name && *pair.name == "job") continue;
        addLabel(*series, pair.name.value_or(""), pair.value.value_or(""));
      }
      prometheus::Sample* sample = series->add_samples();
      // The clock is read once per metric, so samples of one request can differ by some
      // milliseconds.
      sample->set_timestamp(nowMillis());
      sample->set_value(getValue(metric));
    }
  }
  return request;
}

double getValue(const Metric& metric) {
  // A part that is present decides the result even without a value: an empty gauge gives 0 and the
  // counter is not tried.
  if (metric.gauge) return metric.gauge->value.value_or(0);
  if (metric.counter) return metric.counter->value.value_or(0);
  if (metric.untyped) return metric.untyped->value.value_or(0);
  return 0;
}

}  // namespace promclient
