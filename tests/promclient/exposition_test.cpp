/*
 * Feeds small exposition texts to the parser and checks either the families it builds or the exact
 * error it reports. Both tests are tables: a text goes through parse, which wraps it in a stream,
 * and the result is compared as a string. For valid texts describe turns the families into a short
 * picture, so a new case needs no code, only its text and the expected lines. For invalid ones the
 * expected string is the error without its common beginning.
 */
#include "promclient/exposition.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/strings.h"

namespace {

using promclient::MetricFamilies;
using promclient::parseExposition;

// %g keeps six significant digits and writes inf, -inf and nan, so the expected strings hold
// numbers such as 1000 for +1e3 and -0.0015 for -1.5e-3.
std::string num(double v) { return proxy::formatString("%g", v); }

// A compact picture of the parsed families, one line per family and per metric.
std::string describe(const MetricFamilies& families) {
  std::string out;
  // Families are printed in the order the container yields them, and the expected strings depend
  // on that order.
  for (const auto& [key, f] : families) {
    out += key + " " + promclient::metricTypeName(f.type);
    // The name is printed only when it differs from the map key, so a mismatch between the two
    // shows up as extra text and fails the comparison.
    if (f.name != key) out += " name=" + f.name.value_or("<none>");
    if (f.help) out += " help=[" + *f.help + "]";
    out += "\n";
    for (const auto& m : f.metrics) {
      out += "  {";
      // Labels keep their stored order and are not sorted here, so the cases also pin down the
      // order in which the parser leaves them.
      for (size_t i = 0; i < m.labels.size(); ++i) {
        if (i) out += ",";
        out += m.labels[i].name.value_or("<none>") + "=[" + m.labels[i].value.value_or("<none>") + "]";
      }
      out += "}";
      // The inner value() throws if the gauge is there but holds no number, so a parsed gauge
      // without a value ends the test with an exception. The counter and the untyped value below
      // behave the same way.
      if (m.gauge) out += " gauge=" + num(m.gauge->value.value());
      if (m.counter) out += " counter=" + num(m.counter->value.value());
      if (m.untyped) out += " untyped=" + num(m.untyped->value.value());
      // The kinds are tested one after another and not as alternatives: a metric that wrongly
      // carried two of them would show both. One with none, as in the gauge histogram case, prints
      // just its labels.
      if (m.summary) {
        out += " summary(";
        // The count and the sum are left out when the text had none, which keeps a missing count
        // apart from a count of 0. That is how service b in the rpc case comes out as just
        // summary(q0.5=5,).
        if (m.summary->sampleCount) out += "count=" + std::to_string(*m.summary->sampleCount) + ",";
        if (m.summary->sampleSum) out += "sum=" + num(*m.summary->sampleSum) + ",";
        for (const auto& q : m.summary->quantiles) out += "q" + num(q.quantile) + "=" + num(q.value) + ",";
        out += ")";
      }
      if (m.histogram) {
        out += " histogram(";
        if (m.histogram->sampleCount) out += "count=" + std::to_string(*m.histogram->sampleCount) + ",";
        if (m.histogram->sampleSum) out += "sum=" + num(*m.histogram->sampleSum) + ",";
        for (const auto& b : m.histogram->buckets)
          out += "le" + num(b.upperBound) + "=" + std::to_string(b.cumulativeCount) + ",";
        out += ")";
      }
      // The timestamp appears only if the sample line had one of its own.
      if (m.timestampMs) out += " ts=" + std::to_string(*m.timestampMs);
      out += "\n";
    }
  }
  return out;
}

proxy::Result<MetricFamilies> parse(const std::string& text) {
  std::istringstream in(text);
  return parseExposition(in);
}

// Covers grouping above all. The rpc lines name service and zone in varying order, yet three
// quantiles, the sum and the count land in one metric, because quantile is taken out of the label
// set and the order of the others does not matter. The quantile and le labels are special only in
// a family of the matching type: q, which has no TYPE line, keeps both as ordinary labels.
// Likewise foo_sum after a foo gauge is a family of its own.
TEST(Exposition, ParsesValidTexts) {
  struct Case {
    const char* name;
    std::string text;
    // The picture describe must give, empty when no family had a sample: HELP and TYPE lines alone
    // leave nothing behind.
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"comments, help and type only leave no family",
       "# plain comment\n#\n\n   \n# HELP foo some help\n# TYPE foo gauge\n# HELP\n# TYPE bar\n", ""},
      {"ping gauge", "# TYPE ping_metric gauge\nping_metric 1\n", "ping_metric GAUGE\n  {} gauge=1\n"},
      {"counter: label order, empty value, help escapes, own timestamp",
       "# HELP http_total Total \\\\ requests\\nsecond line\n# TYPE http_total counter\n"
       "http_total{zone=\"eu\",instance=\"a\",empty=\"\"} 1027 1395066363000\n",
       "http_total COUNTER help=[Total \\ requests\nsecond line]\n"
       "  {zone=[eu],instance=[a],empty=[]} counter=1027 ts=1395066363000\n"},
      {"blanks and tabs around tokens, trailing comma", "  foo \t{  a = \"1\" , b=\"2\",}   3\t-5\n",
       "foo UNTYPED\n  {a=[1],b=[2]} untyped=3 ts=-5\n"},
      {"label value escapes and UTF-8", "m{path=\"C:\\\\dir\\\"q\\\"\\nx\",u=\"h\xc3\xa9\"} +1e3\n",
       "m UNTYPED\n  {path=[C:\\dir\"q\"\nx],u=[h\xc3\xa9]} untyped=1000\n"},
      {"infinities, NaN and other float forms", "a NaN\nb +Inf\nc -inf\nd -1.5e-3\ne .5\n",
       "a UNTYPED\n  {} untyped=nan\nb UNTYPED\n  {} untyped=inf\nc UNTYPED\n  {} untyped=-inf\n"
       "d UNTYPED\n  {} untyped=-0.0015\ne UNTYPED\n  {} untyped=0.5\n"},
      {"summary grouped per label set, in any label order",
       "# TYPE rpc summary\n"
       "rpc{service=\"a\",zone=\"z\",quantile=\"0.5\"} 1\n"
       "rpc{zone=\"z\",service=\"a\",quantile=\"0.9\"} 2\n"
       "rpc{quantile=\"0.99\",service=\"a\",zone=\"z\"} 3\n"
       "rpc_sum{service=\"a\",zone=\"z\"} 10\n"
       "rpc_count{service=\"a\",zone=\"z\"} 4\n"
       "rpc{service=\"b\",quantile=\"0.5\"} 5\n",
       "rpc SUMMARY\n  {service=[a],zone=[z]} summary(count=4,sum=10,q0.5=1,q0.9=2,q0.99=3,)\n"
       "  {service=[b]} summary(q0.5=5,)\n"},
      {"summary without labels", "# TYPE s summary\ns_sum 2\ns_count 1\ns{quantile=\"1\"} 2\n",
       "s SUMMARY\n  {} summary(count=1,sum=2,q1=2,)\n"},
      {"histogram grouped, le left out",
       "# TYPE lat histogram\n"
       "lat_bucket{le=\"0.1\",path=\"/\"} 1\n"
       "lat_bucket{path=\"/\",le=\"+Inf\"} 3\n"
       "lat_sum{path=\"/\"} 0.5\n"
       "lat_count{path=\"/\"} 3\n",
       "lat HISTOGRAM\n  {path=[/]} histogram(count=3,sum=0.5,le0.1=1,leinf=3,)\n"},
      {"gauge histogram keeps the metric without a value", "# TYPE gh gauge_histogram\ngh{a=\"1\"} 5\n",
       "gh GAUGE_HISTOGRAM\n  {a=[1]}\n"},
      {"_sum without a summary family is a family of its own", "# TYPE foo gauge\nfoo_sum 1\n",
       "foo_sum UNTYPED\n  {} untyped=1\n"},
      {"type word in any case, metrics in text order", "# TYPE c Counter\nc{x=\"2\"} 2\nd 7\nc{x=\"1\"} 1\n",
       "c COUNTER\n  {x=[2]} counter=2\n  {x=[1]} counter=1\nd UNTYPED\n  {} untyped=7\n"},
      {"quantile is an ordinary label outside summaries", "q{quantile=\"0.5\",le=\"1\"} 1\n",
       "q UNTYPED\n  {quantile=[0.5],le=[1]} untyped=1\n"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // ASSERT stops here on a parse error, since the next line reads the value, which exists only
    // on success.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(describe(*got), c.want) << c.name;
  }
}

TEST(Exposition, RejectsInvalidTexts) {
  struct Case {
    // A last line without a new line is an error even if it looks complete, as "foo 1" shows, so
    // the cases meant to fail for another reason must get that far first. In "foo-bar 1" the name
    // ends before the dash and "-bar" is then read as the value. In "foo 1 " the blank after the
    // value already announces a timestamp, and an empty one is refused.
    std::string text;
    // The message from the line number on; the beginning shared by all of them is added in the
    // comparison.
    std::string want;
  } cases[] = {
      {"foo 1", "line 1: unexpected end of input stream"},
      {"# TYPE foo gauge", "line 1: unexpected end of input stream"},
      {"# just a comment", "line 1: unexpected end of input stream"},
      {"a 1\nb 2", "line 2: unexpected end of input stream"},
      {"a{b=\"c", "line 1: unexpected end of input stream"},
      {"1foo 1\n", "line 1: invalid metric name \"1foo\""},
      {"\n\n# c\n{a=\"1\"} 1\n", "line 4: invalid metric name \"\""},
      {"foo-bar 1\n", "line 1: expected float as value, got \"-bar\""},
      {"foo{a=\"1\",a=\"2\"} 1\n", "line 1: duplicate label names for metric \"foo\""},
      {"foo{__name__=\"x\"} 1\n", "line 1: label name \"__name__\" is reserved"},
      {"foo{a:b=\"1\"} 1\n", "line 1: expected '=' after label name, found ':'"},
      {"foo{1a=\"1\"} 1\n", "line 1: invalid label name for metric \"foo\""},
      {"foo{\n", "line 1: invalid label name for metric \"foo\""},
      {"foo{a=1} 1\n", "line 1: expected '\"' at start of label value, found '1'"},
      {"foo{a=\"1\" b=\"2\"} 1\n", "line 1: unexpected end of label value \"1\""},
      {"foo{a=\"x\\qy\"} 1\n", "line 1: invalid escape sequence '\\q'"},
      {"foo{a=\"x\ny\"} 1\n", "line 1: label value \"x\" contains unescaped new-line"},
      {"foo{a=\"\xff\"} 1\n", "line 1: invalid label value \"\\xff\""},
      {"foo\n", "line 1: expected float as value, got \"\""},
      {"foo abc\n", "line 1: expected float as value, got \"abc\""},
      {"foo 1_000\n", "line 1: expected float as value, got \"1_000\""},
      {"foo 0x10\n", "line 1: expected float as value, got \"0x10\""},
      {"foo 1e400\n", "line 1: expected float as value, got \"1e400\""},
      {"foo 1 abc\n", "line 1: expected integer as timestamp, got \"abc\""},
      {"foo 1 \n", "line 1: expected integer as timestamp, got \"\""},
      {"foo 1 2 3\n", "line 1: spurious string after timestamp: \" 3\""},
      {"# TYPE foo gauge\n# TYPE foo counter\n",
       "line 2: second TYPE line for metric name \"foo\", or TYPE reported after samples"},
      {"foo 1\n# TYPE foo gauge\n", "line 2: second TYPE line for metric name \"foo\", or TYPE reported after samples"},
      {"# HELP foo a\n# HELP foo b\n", "line 2: second HELP line for metric name \"foo\""},
      {"# TYPE foo bogus\n", "line 1: unknown metric type \"bogus\""},
      {"# TYPE foo gauge \n", "line 1: unknown metric type \"gauge \""},
      {"# HELP foo bad\\t\n", "line 1: invalid escape sequence '\\t'"},
      {"# TYPE 1foo gauge\n", "line 1: invalid metric name in comment"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n", "line 2: expected float as value for 'quantile' label, got \"x\""},
      {"# TYPE h histogram\nh_bucket{le=\"\"} 1\n", "line 2: expected float as value for 'le' label, got \"\""},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // Prints the text if the parser took it, and stops before error() is read from a successful
    // result.
    ASSERT_FALSE(got.ok()) << "accepted: " << c.text;
    EXPECT_EQ(got.error(), "text format parsing error in " + c.want) << "text: " << c.text;
  }
}

}  // namespace
