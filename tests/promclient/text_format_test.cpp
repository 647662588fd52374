/*
 * Compares toTextFormat with fixed expected texts for write requests built in memory. Each table
 * entry has a function that fills an empty WriteRequest and the exact text it must give, and one
 * loop at the end runs them all. The entries cover nesting, left-out default values, number
 * formatting, string escapes, enum names and field order. The comparison is byte for byte, so
 * indentation and the final newline count as well.
 */
#include "promclient/text_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

using prometheus::WriteRequest;

// Both fields are set even when the text is empty; in proto3 an empty string equals the default,
// so it cannot be told from an unset one.
void label(prometheus::TimeSeries* ts, const std::string& name, const std::string& value) {
  auto* l = ts->add_labels();
  l->set_name(name);
  l->set_value(value);
}

// A value or timestamp of 0 is the default as well and leaves no line in the output.
void sample(prometheus::TimeSeries* ts, double value, int64_t timestamp) {
  auto* s = ts->add_samples();
  s->set_value(value);
  s->set_timestamp(timestamp);
}

// The expected texts are what protobuf's own TextFormat::PrintToString printed
// for these requests (protobuf 3.21, full runtime).
TEST(TextFormat, PrintsAsProtobufTextFormat) {
  // build gets an empty request and want is the whole output. The raw strings open right before
  // the first word and close on a line of their own, so each nonempty text ends in a newline.
  struct Case {
    const char* name;
    std::function<void(WriteRequest&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"empty", [](WriteRequest&) {}, R"want()want"},
      {"series_with_labels_and_samples",
       [](WriteRequest& r) {
         // Whole doubles print without a decimal point: 1 and -3, but 2.5. Repeated messages get a
         // block each, in the order they were added.
         auto* ts = r.add_timeseries();
         label(ts, "__name__", "up");
         label(ts, "job", "node");
         sample(ts, 1, 1700000000000);
         sample(ts, 2.5, 1700000015000);
         sample(ts, -3, 1700000030000);
         auto* other = r.add_timeseries();
         label(other, "__name__", "other");
         sample(other, 7, 1);
       },
       R"want(timeseries {
  labels {
    name: "__name__"
    value: "up"
  }
  labels {
    name: "job"
    value: "node"
  }
  samples {
    value: 1
    timestamp: 1700000000000
  }
  samples {
    value: 2.5
    timestamp: 1700000015000
  }
  samples {
    value: -3
    timestamp: 1700000030000
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "other"
  }
  samples {
    value: 7
    timestamp: 1
  }
}
)want"},
      {"defaults_omitted",
       [](WriteRequest& r) {
         // Fields at their default vanish, but a message that was added does not: the label with
         // two empty strings and the sample of 0 at 0 still print as empty blocks.
         auto* ts = r.add_timeseries();
         label(ts, "empty_value", "");
         label(ts, "", "");
         sample(ts, 0, 0);
         sample(ts, 0, 5);
         sample(ts, 5, 0);
         // A series with nothing in it must still appear as an empty block.
         r.add_timeseries();
       },
       R"want(timeseries {
  labels {
    name: "empty_value"
  }
  labels {
  }
  samples {
  }
  samples {
    timestamp: 5
  }
  samples {
    value: 5
  }
}
timeseries {
}
)want"},
      {"negative_timestamp",
       [](WriteRequest& r) {
         // The two limits show that timestamps are printed as 64-bit integers; going through a
         // double would round 9223372036854775807.
         auto* ts = r.add_timeseries();
         sample(ts, 1, -1);
         sample(ts, 1, std::numeric_limits<int64_t>::min());
         sample(ts, 1, std::numeric_limits<int64_t>::max());
       },
       R"want(timeseries {
  samples {
    value: 1
    timestamp: -1
  }
  samples {
    value: 1
    timestamp: -9223372036854775808
  }
  samples {
    value: 1
    timestamp: 9223372036854775807
  }
}
)want"},
      {"doubles",
       [](WriteRequest& r) {
         using limits = std::numeric_limits<double>;
         // Numbers are tried with 15 significant digits and then with 17 if 15 do not read back as
         // the same double. So 0.1 stays short, while 1.0 / 3 becomes 0.33333333333333331 even
         // though 16 digits would be enough. The exponent form begins when the exponent reaches
         // the digit count: 1e15 already prints as 1e+15.
         auto* ts = r.add_timeseries();
         // Negative zero is not the default, so it prints as -0 where plain 0 would be left out.
         // NaN loses its sign, and denorm_min and 5e-324 are the same double.
         for (double d : {0.1,
                          1e21,
                          1e-7,
                          123456789.123,
                          -0.0,
                          1.0 / 3,
                          limits::infinity(),
                          -limits::infinity(),
                          limits::quiet_NaN(),
                          -limits::quiet_NaN(),
                          DBL_MAX,
                          DBL_MIN,
                          limits::denorm_min(),
                          1e15,
                          1e16,
                          1e17,
                          100.0,
                          1.5e300,
                          5e-324,
                          0.30000000000000004,
                          2.0 / 3,
                          1e100,
                          123456789012345678.0,
                          -1.25e-10}) {
           // The timestamp is a fixed nonzero value, so each block has the same second line and
           // differs in the number alone.
           sample(ts, d, 1);
         }
       },
       R"want(timeseries {
  samples {
    value: 0.1
    timestamp: 1
  }
  samples {
    value: 1e+21
    timestamp: 1
  }
  samples {
    value: 1e-07
    timestamp: 1
  }
  samples {
    value: 123456789.123
    timestamp: 1
  }
  samples {
    value: -0
    timestamp: 1
  }
  samples {
    value: 0.33333333333333331
    timestamp: 1
  }
  samples {
    value: inf
    timestamp: 1
  }
  samples {
    value: -inf
    timestamp: 1
  }
  samples {
    value: nan
    timestamp: 1
  }
  samples {
    value: nan
    timestamp: 1
  }
  samples {
    value: 1.7976931348623157e+308
    timestamp: 1
  }
  samples {
    value: 2.2250738585072014e-308
    timestamp: 1
  }
  samples {
    value: 4.94065645841247e-324
    timestamp: 1
  }
  samples {
    value: 1e+15
    timestamp: 1
  }
  samples {
    value: 1e+16
    timestamp: 1
  }
  samples {
    value: 1e+17
    timestamp: 1
  }
  samples {
    value: 100
    timestamp: 1
  }
  samples {
    value: 1.5e+300
    timestamp: 1
  }
  samples {
    value: 4.94065645841247e-324
    timestamp: 1
  }
  samples {
    value: 0.30000000000000004
    timestamp: 1
  }
  samples {
    value: 0.66666666666666663
    timestamp: 1
  }
  samples {
    value: 1e+100
    timestamp: 1
  }
  samples {
    value: 1.2345678901234568e+17
    timestamp: 1
  }
  samples {
    value: -1.25e-10
    timestamp: 1
  }
}
)want"},
      {"escapes",
       [](WriteRequest& r) {
         // Quotes, backslashes, newlines, tabs and carriage returns have short escapes; other
         // control bytes and bytes from 0x7f up become three octal digits. For example, 0x7f is
         // 127, or 1*64 + 7*8 + 7, which gives \177.
         auto* ts = r.add_timeseries();
         label(ts, "quote", "a\"b");
         label(ts, "backslash", "a\\b");
         label(ts, "newline", "a\nb");
         label(ts, "tab", "a\tb");
         label(ts, "cr", "a\rb");
         // The literal is split because b is a hex digit: written together, "\x01b" would be read
         // as one escape.
         label(ts, "control",
               "a\x01"
               "b");
         // The explicit length keeps the zero byte, where a plain literal would end at it after
         // the a.
         label(ts, "nul", std::string("a\0b", 3));
         label(ts, "del",
               "a\x7f"
               "b");
         // The single quote is escaped too, although the output uses double quotes.
         label(ts, "single", "it's");
         // UTF-8 is not kept readable: each byte is escaped by itself, so the two bytes C3 A9
         // become \303\251.
         label(ts, "utf8", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");  // "é 日本"
         // Octal escapes have a fixed width of three digits, so a digit that follows stays
         // distinct: byte FF and then 1 give \3771.
         label(ts, "high_then_digit",
               "\xff"
               "1");
         label(ts, "printable", " ~?{}");
         // Names go through the same escaping as values.
         label(ts, "n\"ame", "v");
       },
       R"want(timeseries {
  labels {
    name: "quote"
    value: "a\"b"
  }
  labels {
    name: "backslash"
    value: "a\\b"
  }
  labels {
    name: "newline"
    value: "a\nb"
  }
  labels {
    name: "tab"
    value: "a\tb"
  }
  labels {
    name: "cr"
    value: "a\rb"
  }
  labels {
    name: "control"
    value: "a\001b"
  }
  labels {
    name: "nul"
    value: "a\000b"
  }
  labels {
    name: "del"
    value: "a\177b"
  }
  labels {
    name: "single"
    value: "it\'s"
  }
  labels {
    name: "utf8"
    value: "\303\251 \346\227\245\346\234\254"
  }
  labels {
    name: "high_then_digit"
    value: "\3771"
  }
  labels {
    name: "printable"
    value: " ~?{}"
  }
  labels {
    name: "n\"ame"
    value: "v"
  }
}
)want"},
      {"metadata",
       [](WriteRequest& r) {
         // Each enum value (UNKNOWN is the default, so left out), then numbers
         // outside the enum, which print as numbers.
         for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 42, -1}) {
           auto* m = r.add_metadata();
           // Proto3 enums are open, so the message keeps 42 and -1 as they are and the printer has
           // to cope with numbers that have no name.
           m->set_type(static_cast<prometheus::MetricMetadata::MetricType>(type));
           m->set_metric_family_name("fam" + std::to_string(type));
         }
         // Has all four fields set, to fix their order. Both the quotes and the newline in the
         // help text must come out escaped, keeping the field on one line.
         auto* m = r.add_metadata();
         m->set_type(prometheus::MetricMetadata::COUNTER);
         m->set_metric_family_name("http_requests_total");
         m->set_help("Total \"requests\"\nsecond line");
         m->set_unit("seconds");
         // Setting the help text alone shows that the type line is left out as well when the type
         // was never set.
         r.add_metadata()->set_help("only help");
         r.add_metadata();
         // Added after the metadata, printed before it (field number order).
         auto* ts = r.add_timeseries();
         label(ts, "__name__", "x");
         sample(ts, 1, 2);
       },
       R"want(timeseries {
  labels {
    name: "__name__"
    value: "x"
  }
  samples {
    value: 1
    timestamp: 2
  }
}
metadata {
  metric_family_name: "fam0"
}
metadata {
  type: COUNTER
  metric_family_name: "fam1"
}
metadata {
  type: GAUGE
  metric_family_name: "fam2"
}
metadata {
  type: HISTOGRAM
  metric_family_name: "fam3"
}
metadata {
  type: GAUGEHISTOGRAM
  metric_family_name: "fam4"
}
metadata {
  type: SUMMARY
  metric_family_name: "fam5"
}
metadata {
  type: INFO
  metric_family_name: "fam6"
}
metadata {
  type: STATESET
  metric_family_name: "fam7"
}
metadata {
  type: 42
  metric_family_name: "fam42"
}
metadata {
  type: -1
  metric_family_name: "fam-1"
}
metadata {
  type: COUNTER
  metric_family_name: "http_requests_total"
  help: "Total \"requests\"\nsecond line"
  unit: "seconds"
}
metadata {
  help: "only help"
}
metadata {
}
)want"},
  };
  for (const auto& c : cases) {
    // A new request for each case keeps one build from adding to the series of another.
    WriteRequest request;
    c.build(request);
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(promclient::toTextFormat(request), c.want) << c.name;
  }
}

}  // namespace
