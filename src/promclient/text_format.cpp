/*
 * Renders a write request as indented text for the log. The entry point walks the series and then
 * the metadata, and the print overloads write the fields of each message into one Printer, which
 * holds the text so far and the current indentation. Strings and numbers are turned into text
 * before they reach the Printer, which adds only names, braces and line ends.
 */
#include "promclient/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/quote.h"

namespace promclient {

namespace {

// A single quote escaped as well, and control and non-ASCII bytes as three
// octal digits.
std::string quoted(std::string_view s) {
  std::string out;
  proxy::appendQuoted(out, s, [](std::string& to, std::string_view text, size_t i) -> size_t {
    // Unsigned, so bytes from 0x80 up compare as large values, not negative ones. Byte 0xC3 (195)
    // gives the digits 3, 0 and 3, written as \303.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      to += "\\'";
    } else if (c < 0x20 || c >= 0x7f) {
      to += '\\';
      to += static_cast<char>('0' + (c >> 6));
      to += static_cast<char>('0' + ((c >> 3) & 7));
      to += static_cast<char>('0' + (c & 7));
    } else {
      to += text[i];
    }
    return 1;
  });
  return out;
}

// 15 significant digits when they read back as the same double, else 17
// (always enough). to_chars keeps the point a '.' whatever the locale.
std::string formatDouble(double v) {
  // Handled apart because a NaN never equals itself and would fail the read-back test below; its
  // sign is not shown.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  // 0.1 reads back unchanged and stays "0.1". The sum 0.1 + 0.2 gives "0.3" at 15 digits, which is
  // a different double, so it is written as 0.30000000000000004.
  auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  double back = 0;
  auto read = std::from_chars(buf, written.ptr, back);
  if (read.ec != std::errc{} || back != v) {
    written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  }
  return std::string(buf, written.ptr);
}

// Each open needs its close: the indentation is unsigned, and a surplus close would wrap it round
// to a huge count.
class Printer {
 public:
  void field(std::string_view name, const std::string& value) {
    out_.append(indent_, ' ').append(name).append(": ").append(value).append("\n");
  }
  void open(std::string_view name) {
    out_.append(indent_, ' ').append(name).append(" {\n");
    indent_ += 2;
  }
  void close() {
    indent_ -= 2;
    out_.append(indent_, ' ').append("}\n");
  }
  // Moves the text out, so it is called once, after the last close.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  size_t indent_ = 0;
};

void print(Printer& p, const prometheus::TimeSeries& series) {
  // The block is printed for every label, even when name and value are both empty and nothing
  // stands between the braces.
  for (const auto& label : series.labels()) {
    p.open("labels");
    if (!label.name().empty()) p.field("name", quoted(label.name()));
    if (!label.value().empty()) p.field("value", quoted(label.value()));
    p.close();
  }
  for (const auto& sample : series.samples()) {
    p.open("samples");
    // A proto3 double counts as set when any bit is, so -0 is printed.
    if (sample.value() != 0 || std::signbit(sample.value())) p.field("value", formatDouble(sample.value()));
    if (sample.timestamp() != 0) p.field("timestamp", std::to_string(sample.timestamp()));
    p.close();
  }
}

void print(Printer& p, const prometheus::MetricMetadata& metadata) {
  if (metadata.type() != 0) {
    // Proto3 enums are open, so a number without a known name can be stored; it is printed as the
    // number.
    const int type = metadata.type();
    p.field("type", prometheus::MetricMetadata_MetricType_IsValid(type)
                        ? prometheus::MetricMetadata_MetricType_Name(metadata.type())
                        : std::to_string(type));
  }
  if (!metadata.metric_family_name().empty()) p.field("metric_family_name", quoted(metadata.metric_family_name()));
  if (!metadata.help().empty()) p.field("help", quoted(metadata.help()));
  if (!metadata.unit().empty()) p.field("unit", quoted(metadata.unit()));
}

}  // namespace

// An empty request gives an empty string.
std::string toTextFormat(const prometheus::WriteRequest& request) {
  Printer p;
  for (const auto& series : request.timeseries()) {
    p.open("timeseries");
    print(p, series);
    p.close();
  }
  for (const auto& metadata : request.metadata()) {
    p.open("metadata");
    print(p, metadata);
    p.close();
  }
  return p.take();
}

}  // namespace promclient
