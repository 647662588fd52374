// The metrics text parser: any input either parses or gives a line-numbered
// error; what parses is a consistent set of families that converts to one
// series per metric; and counters and gauges written back out by the
// registry's text writer read back with the same help, labels and values.
#include "promclient/exposition.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "promclient/metrics.h"
#include "support/check.h"

namespace {

// A digit is accepted anywhere but first: "a1" passes, "1a" does not.
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// NaN never equals itself, so a NaN sample that survives the round trip needs its own case.
// Positive and negative zero count as equal.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The pointer refers into m and is valid only as long as m is. Null means that the family is
// neither counter nor gauge, or that the metric lacks the member matching the family's type.
const promclient::SimpleValue* simpleValue(const promclient::MetricFamily& family, const promclient::Metric& m) {
  if (family.type == promclient::MetricType::Counter && m.counter) return &*m.counter;
  if (family.type == promclient::MetricType::Gauge && m.gauge) return &*m.gauge;
  return nullptr;
}

// Counters and gauges with a value, as the registry would hold them.
std::vector<proxy::metrics::MetricFamily> asRegistryFamilies(const promclient::MetricFamilies& families) {
  std::vector<proxy::metrics::MetricFamily> out;
  for (const auto& [name, family] : families) {
    if (family.type != promclient::MetricType::Counter && family.type != promclient::MetricType::Gauge) continue;
    proxy::metrics::MetricFamily f;
    f.name = name;
    // A missing help text becomes an empty one. checkRoundTrip reads the parsed help the same way,
    // so the two cases are not told apart.
    f.help = family.help.value_or("");
    f.type = family.type == promclient::MetricType::Counter ? proxy::metrics::MetricKind::Counter
                                                            : proxy::metrics::MetricKind::Gauge;
    for (const auto& metric : family.metrics) {
      const auto* v = simpleValue(family, metric);
      // The metric is left out rather than given a made-up value, so samples can be fewer than
      // family.metrics.
      if (v == nullptr || !v->value) continue;
      proxy::metrics::Sample s;
      for (const auto& label : metric.labels) s.labels.push_back({label.name.value_or(""), label.value.value_or("")});
      s.value = *v->value;
      f.samples.push_back(std::move(s));
    }
    // A family left without samples is dropped, since checkRoundTrip expects every family in the
    // list to come back from the text.
    if (!f.samples.empty()) out.push_back(std::move(f));
  }
  return out;
}

void checkRoundTrip(const std::vector<proxy::metrics::MetricFamily>& written, std::string_view input) {
  const std::string text = proxy::metrics::encodeText(written);
  std::istringstream in(text);
  auto back = promclient::parseExposition(in);
  if (!back) fuzz::fail(("written text does not parse: " + back.error()).c_str(), text);
  // Family names come from map keys and are distinct, so equal counts together with finding each
  // name below rule out extra families.
  FUZZ_CHECK(back->size() == written.size(), text);
  for (const auto& f : written) {
    auto it = back->find(f.name);
    FUZZ_CHECK(it != back->end(), text);
    const auto& family = it->second;
    FUZZ_CHECK(family.help.value_or("") == f.help, text);
    FUZZ_CHECK(family.metrics.size() == f.samples.size(), text);
    // Samples are paired by index, so the writer and parser must keep their order as well as their
    // content.
    for (size_t i = 0; i < f.samples.size(); ++i) {
      const auto* v = simpleValue(family, family.metrics[i]);
      FUZZ_CHECK(v != nullptr && v->value.has_value(), text);
      if (!sameValue(*v->value, f.samples[i].value)) fuzz::fail("value changed on the way back", text);
      const auto& labels = family.metrics[i].labels;
      FUZZ_CHECK(labels.size() == f.samples[i].labels.size(), text);
      // Labels are also compared by position; the same labels in another order would fail.
      for (size_t k = 0; k < labels.size(); ++k) {
        FUZZ_CHECK(labels[k].name.value_or("") == f.samples[i].labels[k].name, text);
        FUZZ_CHECK(labels[k].value.value_or("") == f.samples[i].labels[k].value, text);
      }
    }
  }
  (void)input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  auto families = promclient::parseReader(in);
  if (!families) {
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    FUZZ_CHECK(families.error().rfind("text format parsing error in line ", 0) == 0, families.error());
    return 0;
  }
  size_t metrics = 0;
  for (const auto& [name, family] : *families) {
    // The map key and the name stored in the family must agree, because later steps use either
    // one.
    FUZZ_CHECK(family.name.has_value() && *family.name == name, name);
    FUZZ_CHECK(validMetricName(name), name);
    FUZZ_CHECK(!family.metrics.empty(), name);
    for (const auto& metric : family.metrics) {
      // Each has_value() adds 0 or 1. A metric holding both a counter and a gauge gives 2 and
      // fails, while one holding none is accepted.
      int parts = metric.gauge.has_value() + metric.counter.has_value() + metric.untyped.has_value() +
                  metric.summary.has_value() + metric.histogram.has_value();
      FUZZ_CHECK(parts <= 1, name);
      for (const auto& label : metric.labels) FUZZ_CHECK(label.name.has_value() && !label.name->empty(), name);
      // Counted across all families for the comparison with the number of series below.
      ++metrics;
    }
  }

  const auto request = promclient::FormatData(*families, "fuzz");
  // Summaries and histograms also count as one series each. Two families with 3 and 1 metrics must
  // give 4 series and 2 metadata entries.
  FUZZ_CHECK(static_cast<size_t>(request.timeseries_size()) == metrics, text);
  FUZZ_CHECK(static_cast<size_t>(request.metadata_size()) == families->size(), text);
  for (const auto& series : request.timeseries()) {
    // The label positions are fixed, name first and job second. The size test comes first so that
    // labels(1) exists when the next line reads it.
    FUZZ_CHECK(series.labels_size() >= 2 && series.labels(0).name() == "__name__", text);
    FUZZ_CHECK(series.labels(1).name() == "job" && series.labels(1).value() == "fuzz", text);
    FUZZ_CHECK(series.samples_size() == 1, text);
  }

  // Input with no counters or gauges still runs this with an empty list; the text written for it
  // must then parse to zero families.
  checkRoundTrip(asRegistryFamilies(*families), text);
  return 0;
}
