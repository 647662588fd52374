#pragma once
// The one-shot end-to-end check started beside the proxy by the ping switch.
#include <cstdint>
#include <string>

namespace proxy {

// Starts the check on a thread of its own and returns at once. The check ends
// the whole process when it is done.
void runPingClientInBackground(const std::string& host, int32_t port);

}  // namespace proxy
