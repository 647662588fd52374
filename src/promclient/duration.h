#pragma once
// Durations written the way operators of metric agents read them: "10s",
// "1.5s", "2m0s", "1h0m0s", "250ms", "1.5µs", "0s".
#include <chrono>
#include <string>

namespace promclient {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace promclient
