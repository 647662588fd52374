#pragma once
// Readiness and stop notices for a service manager that starts the program as
// a Type=notify unit: one datagram per notice to the socket NOTIFY_SOCKET
// names. The protocol is a documented, stable one line of text, so it is
// spoken here directly rather than through libsystemd, which would bring six
// more libraries (about 1 MiB resident) into a sidecar meant to cost little.
#include <string_view>

#include "common/result.h"

namespace proxy {

// Sends `state` (e.g. "READY=1") to the socket in `socketName`, the value of
// NOTIFY_SOCKET: a path, or an abstract socket when it starts with '@'.
// Returns false when there is no socket to tell (empty name), true when the
// notice was sent, and an error when the name is unusable or sending failed.
Result<bool> notifyServiceManager(std::string_view socketName, std::string_view state);

// The same, with the socket named by this process's NOTIFY_SOCKET.
Result<bool> notifyServiceManager(std::string_view state);

}  // namespace proxy
