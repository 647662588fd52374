#pragma once
// Conversion of exposition text into one remote-write request: one series with
// one sample per metric, tagged with the metric's name and a job, and one
// metadata entry per family.
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "promclient/exposition.h"
#include "promclient/remote.pb.h"

namespace promclient {

// Metric-type name to remote-write metadata type number (the MetricMetadata
// type enumeration). Looked up with the parser's type name, so "UNTYPED" and
// "GAUGE_HISTOGRAM" are not found and give 0.
extern const std::map<std::string, int32_t, std::less<>> kMetricMetadataTypes;

// Parses the whole stream and converts it; a parser error comes back unchanged.
proxy::Result<prometheus::WriteRequest> ParseAndFormat(std::istream& in, std::string_view job);

// Parses exposition text with the classic name rules.
proxy::Result<MetricFamilies> parseReader(std::istream& in);

// Labels of each series: "__name__", then "job" with the given job, then the
// metric's own labels in written order (its own "job" label is dropped). The
// sample is stamped with the wall clock at conversion, in milliseconds; a
// timestamp written in the text is not used.
prometheus::WriteRequest FormatData(const MetricFamilies& families, std::string_view job);

// The gauge, counter or untyped value, in that order of preference; 0 for
// summaries, histograms and parts without a value.
double getValue(const Metric& metric);

}  // namespace promclient
