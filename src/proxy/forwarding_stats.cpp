/*
 * Keeps the counters, histograms and gauge of request forwarding and hands them out on collection.
 * The constructor creates the families and looks up the label children that are known in advance,
 * so later counting goes straight through stored pointers. Children for response statuses are
 * looked up when first needed and then remembered. An exchange is reported by a start and an end
 * call, which together keep the in-flight gauge level.
 */
#include "proxy/forwarding_stats.h"

#include <initializer_list>
#include <string>

namespace proxy {

namespace {
std::string named(const char* name) { return std::string(kMetricPrefix) + name; }

// Stalled shares the "timeout" series with Timeout.
constexpr UpstreamFailure kFailures[] = {UpstreamFailure::Connect, UpstreamFailure::Dns,     UpstreamFailure::Tls,
                                         UpstreamFailure::Reset,   UpstreamFailure::Timeout, UpstreamFailure::Stalled,
                                         UpstreamFailure::Other};
}  // namespace

// Members are initialized in the order the header declares them, so the families must stay
// declared above the pointers into them. Those pointers are also why the object cannot be copied:
// a copy would count into the original's families.
ForwardingStats::ForwardingStats()
    : responses_("request_signer_remote_write_http_requests_total", "HTTP remote response of the request signer",
                 {"status_code"}),
      endpointAnswer_(named("endpoint_answer_seconds"),
                      "Seconds from a request's head to the head of the endpoint's answer.", metrics::latencyBuckets()),
      exchange_(named("exchange_seconds"), "Seconds from a request's head to the end of its answer.",
                metrics::latencyBuckets()),
      inFlight_(named("exchanges_in_flight"), "Requests being forwarded or answered right now."),
      requestBytesVec_(named("request_body_bytes_total"), "Request body bytes read from clients.", {}),
      responseBytesVec_(named("response_body_bytes_total"), "Answer body bytes written to clients.", {}),
      outboundFailuresVec_(named("outbound_failures_total"),
                           "Exchanges with the endpoint that failed, by reason "
                           "(connect, dns, tls, reset, timeout, other).",
                           {"reason"}),
      signingFailuresVec_(named("signing_failures_total"), "Requests that could not be signed.", {}),
      authRefusedVec_(named("auth_refused_total"), "Requests refused by the basic-auth check.", {}),
      requestBytes_(&requestBytesVec_.withLabelValues({})),
      responseBytes_(&responseBytesVec_.withLabelValues({})),
      signingFailures_(&signingFailuresVec_.withLabelValues({})),
      authRefused_(&authRefusedVec_.withLabelValues({})) {
  // Every reason from the start: a rate over a series that appears only with
  // its first failure misses that failure.
  for (UpstreamFailure reason : kFailures)
    outboundFailures_[static_cast<size_t>(reason)] =
        &outboundFailuresVec_.withLabelValues({upstreamFailureName(reason)});
}

// The stored child pointers are not listed, as they point into the families that are. A new family
// has to be added here, or it is counted but never reported.
void ForwardingStats::collect(std::vector<metrics::MetricFamily>& out) const {
  for (const metrics::Collector* c : std::initializer_list<const metrics::Collector*>{
           &responses_, &endpointAnswer_, &exchange_, &inFlight_, &requestBytesVec_, &responseBytesVec_,
           &outboundFailuresVec_, &signingFailuresVec_, &authRefusedVec_})
    c->collect(out);
}

void ForwardingStats::countResponse(int status) {
  // Outside the array's range the index would be invalid, so such a status is looked up in the
  // family each time.
  if (status < 100 || status > 599) {
    responses_.withLabelValues({std::to_string(status)}).inc();
    return;
  }
  // Status 100 uses slot 0, 200 slot 100 and 599 the last slot, 499.
  auto& slot = responseByStatus_[static_cast<size_t>(status - 100)];
  // Pairs with the release store below: a loop that sees the pointer also sees the finished
  // counter behind it.
  metrics::Counter* child = slot.load(std::memory_order_acquire);
  if (child == nullptr) {
    // Loops racing here get the same child from the vector.
    child = &responses_.withLabelValues({std::to_string(status)});
    // Racing loops store the same pointer, so it does not matter whose store comes last.
    slot.store(child, std::memory_order_release);
  }
  child->inc();
}

// Must follow exactly one exchangeStarted for the same exchange, because it lowers the gauge which
// that call raised.
void ForwardingStats::exchangeEnded(double seconds, uint64_t requestBodyBytes, uint64_t responseBodyBytes) {
  exchange_.observe(seconds);
  // Adding zero would change nothing, so an exchange without a body skips the atomic update.
  if (requestBodyBytes > 0) requestBytes_->add(requestBodyBytes);
  if (responseBodyBytes > 0) responseBytes_->add(responseBodyBytes);
  inFlight_.dec();
}

void ForwardingStats::countOutboundFailure(UpstreamFailure reason) {
  // Unchecked: the reason must be below 7 and listed in kFailures, or its slot is out of range or
  // still null. A new reason therefore needs an entry there and room in the array. The slots for
  // Timeout and Stalled count into one series.
  outboundFailures_[static_cast<size_t>(reason)]->inc();
}

}  // namespace proxy
