/*
 * Counts observations into buckets and turns those counts into a cumulative metric family when
 * scraped. The constructor fixes the bounds and allocates one more counter than there are bounds,
 * the extra one serving as +Inf. Observing touches one counter and the sum with relaxed atomics,
 * so a scrape running alongside may see one update without the other.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace proxy::metrics {

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), bounds_(std::move(bounds)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // The binary search in observe() relies on this order.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1]))
      throw std::invalid_argument(name_ + ": bucket bounds must be finite and strictly ascending");
  }
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::observe(double value) {
  // A bucket's bound is inclusive (le).
  const size_t bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // With bounds 1 and 2, a value of 1 lands in bucket 0, 1.5 in bucket 1 and 3 in bucket 2, the
  // +Inf one.
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{name_, help_, MetricKind::Histogram, {}};
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored counts 2, 3, 1 are exposed as 2, 5, 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < bounds_.size() ? formatValue(bounds_[i]) : "+Inf";
    family.samples.push_back(Sample{{{"le", le}}, static_cast<double>(cumulative), "_bucket"});
  }
  family.samples.push_back(Sample{{}, sum_.load(std::memory_order_relaxed), "_sum"});
  // Reuses the running total instead of loading the counters again, so it matches the +Inf bucket
  // even while other threads observe.
  family.samples.push_back(Sample{{}, static_cast<double>(cumulative), "_count"});
  out.push_back(std::move(family));
}

std::vector<double> latencyBuckets() {
  // A signed exchange with a nearby endpoint takes well under 5 ms: without
  // the finer buckets every quantile of it would read as a few milliseconds.
  return {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

}  // namespace proxy::metrics
