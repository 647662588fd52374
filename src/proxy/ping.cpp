#include "proxy/ping.h"

namespace proxy {

// The check itself is not built yet: starting it does nothing, so the proxy
// serves on as it would without the switch.
void runPingClientInBackground(const std::string& /*host*/, int32_t /*port*/) {}

}  // namespace proxy
