#pragma once
// A histogram with fixed bucket bounds, observed from any thread without a
// lock: one atomic count per bucket and an atomic sum.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace proxy::metrics {

class Histogram : public Collector {
 public:
  // bounds: the finite upper bounds, strictly ascending (std::invalid_argument
  // otherwise); the +Inf bucket is always there.
  Histogram(std::string name, std::string help, std::vector<double> bounds);

  void observe(double value);
  // Cumulative buckets in order of their bounds, +Inf last, then _sum and
  // _count; _count always equals the +Inf bucket.
  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
  std::vector<double> bounds_;
  // Per bucket, not cumulative: observations at most bounds_[i] and above
  // the bound before; the last one holds those above every bound.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Latency buckets in seconds, from a quarter of a millisecond to a minute.
std::vector<double> latencyBuckets();

}  // namespace proxy::metrics
