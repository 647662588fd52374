#pragma once
// A family whose samples are read when it is scraped: for values another part
// of the program already keeps (a token's expiry, per-loop connection counts)
// or that never change (build information).
#include <functional>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace proxy::metrics {

class CallbackCollector : public Collector {
 public:
  // read runs on the scraping thread, once per scrape; no samples leave the
  // family out of the scrape.
  using Read = std::function<std::vector<Sample>()>;
  CallbackCollector(std::string name, std::string help, MetricKind kind, Read read);

  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
  MetricKind kind_;
  Read read_;
};

}  // namespace proxy::metrics
