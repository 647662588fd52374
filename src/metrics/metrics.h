#pragma once
// A small metrics registry: labelled counter vectors, gauges, the standard
// process metrics, and the Prometheus text exposition format (0.0.4) with
// optional gzip. The registry served at "/metrics" is built by the program's
// composition root; nothing here is process-wide.
// Histograms and families read at scrape time have files of their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::metrics {

enum class MetricKind { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
  // Appended to the family's name: "_bucket", "_sum" or "_count" in a
  // histogram, empty elsewhere.
  std::string suffix = {};
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricKind type = MetricKind::Counter;
  std::vector<Sample> samples;
};

// Anything that contributes families to a scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void collect(std::vector<MetricFamily>& out) const = 0;
};

class Counter {
 public:
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A counter per combination of label values. A child appears on the first
// withLabelValues() for its values; a vector without children is not exposed.
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labelNames);

  // The child for these values (one per label name, in the same order; a
  // different number throws std::invalid_argument). The reference stays valid
  // for the vector's life.
  Counter& withLabelValues(const std::vector<std::string>& values);
  void collect(std::vector<MetricFamily>& out) const override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
};

class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
  std::atomic<int64_t> value_{0};
};

// The process_* metrics, read from /proc/self at each scrape.
class ProcessCollector : public Collector {
 public:
  void collect(std::vector<MetricFamily>& out) const override;
};

// Holds collectors weakly, as their owners share them: one that is gone is
// left out of scrapes and forgotten, so neither the registry nor what is
// registered in it has to outlive the other. A collector being collected is
// kept alive until it is done.
class Registry {
 public:
  void add(std::shared_ptr<const Collector> collector);
  // Every family with at least one sample, sorted by name; samples within a
  // family sorted by their label values, except a histogram's, whose order
  // (buckets, sum, count) is the collector's.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<const Collector>> collectors_;
};

// Where a text is written in the exposition format: a label value (between
// double quotes) escapes \, " and line feeds; a help text only \ and line feeds.
enum class ExpositionField { LabelValue, Help };
std::string escapeExpositionText(std::string_view text, ExpositionField field);
// Numbers the way the exposition format's reference writer prints them
// (shortest round-trip form, exponent from 1e+06 up, +Inf, -Inf, NaN).
std::string formatValue(double value);
// The families in the text exposition format, version 0.0.4.
std::string encodeText(const std::vector<MetricFamily>& families);

// True when an Accept-Encoding value allows gzip (q=0 refuses it).
bool gzipAccepted(std::string_view acceptEncoding);
// The data compressed as one gzip member.
std::string gzipCompress(std::string_view data);

struct MetricsResponse {
  int status = 200;
  std::string body;
  std::string contentType;      // "text/plain; version=0.0.4; charset=utf-8"
  std::string contentEncoding;  // "gzip" or empty
};

// One scrape of the registry, counted in its scrape counters: the in-flight
// gauge covers the rendering, the per-code counter rises once it is done.
MetricsResponse renderMetrics(Registry& registry, CounterVec& scrapes, Gauge& inFlight,
                              std::string_view acceptEncoding);

// The registry "/metrics" serves: the process metrics and the scrape
// counters of the route are in it from the start; the composition root hands
// it to whatever registers its own collectors.
class ScrapeRegistry {
 public:
  ScrapeRegistry();
  void add(std::shared_ptr<const Collector> collector) { registry_.add(std::move(collector)); }
  std::vector<MetricFamily> gather() const { return registry_.gather(); }
  // One scrape, counted in the scrape counters.
  MetricsResponse render(std::string_view acceptEncoding);

 private:
  Registry registry_;
  std::shared_ptr<CounterVec> scrapes_;
  std::shared_ptr<Gauge> inFlight_;
  std::shared_ptr<ProcessCollector> process_;
};

}  // namespace proxy::metrics
