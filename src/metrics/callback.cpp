/*
 * Builds a metric family from a stored function: name, help and kind are fixed at construction,
 * while collect() calls the function afresh for its samples.
 */
#include "metrics/callback.h"

#include <utility>

namespace proxy::metrics {

CallbackCollector::CallbackCollector(std::string name, std::string help, MetricKind kind, Read read)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), read_(std::move(read)) {}

void CallbackCollector::collect(std::vector<MetricFamily>& out) const { out.push_back({name_, help_, kind_, read_()}); }

}  // namespace proxy::metrics
