#pragma once
// The forwarding handler's metrics. Everything counted per request is an
// atomic, so the event loops that share one ForwardingStats never wait on
// each other (the per-status counter takes a lock only the first time a
// status is seen).
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/metrics.h"
#include "upstream/upstream.h"

namespace proxy {

// Names of the program's own families share this prefix; the response
// counter keeps its established name.
inline constexpr char kMetricPrefix[] = "zel_request_signer_";

// One collector for all of its families: whoever owns it registers it
// (metrics::Registry::add), and the registry lets it go when it is gone.
class ForwardingStats : public metrics::Collector {
 public:
  ForwardingStats();
  ForwardingStats(const ForwardingStats&) = delete;
  ForwardingStats& operator=(const ForwardingStats&) = delete;

  // Answers given after the basic-auth gate, by status code.
  void countResponse(int status);
  const metrics::CounterVec& responses() const { return responses_; }

  void exchangeStarted() { inFlight_.inc(); }
  // seconds: from the request head to the end of the answer.
  void exchangeEnded(double seconds, uint64_t requestBodyBytes, uint64_t responseBodyBytes);
  // seconds: from the request head to the endpoint's answer head.
  void endpointAnswered(double seconds) { endpointAnswer_.observe(seconds); }
  void countOutboundFailure(UpstreamFailure reason);
  void countSigningFailure() { signingFailures_->inc(); }
  void countAuthRefused() { authRefused_->inc(); }

  void collect(std::vector<metrics::MetricFamily>& out) const override;

 private:
  metrics::CounterVec responses_;
  metrics::Histogram endpointAnswer_;
  metrics::Histogram exchange_;
  metrics::Gauge inFlight_;
  metrics::CounterVec requestBytesVec_;
  metrics::CounterVec responseBytesVec_;
  metrics::CounterVec outboundFailuresVec_;
  metrics::CounterVec signingFailuresVec_;
  metrics::CounterVec authRefusedVec_;
  // The response counter's child of each status from 100 to 599, found on
  // first use: a status never answered must not show as a zero series.
  std::array<std::atomic<metrics::Counter*>, 500> responseByStatus_{};
  // Children looked up once, so counting takes no lock.
  metrics::Counter* requestBytes_;
  metrics::Counter* responseBytes_;
  std::array<metrics::Counter*, 7> outboundFailures_{};  // by UpstreamFailure
  metrics::Counter* signingFailures_;
  metrics::Counter* authRefused_;
};

}  // namespace proxy
