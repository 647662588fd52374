#pragma once
// Loopback ports for tests.
#include <chrono>
#include <cstdint>

namespace zrstest {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then
// released). Another process may take it meanwhile; good enough for tests.
uint16_t freePort();

// Polls until something accepts TCP connections on 127.0.0.1:port, or the
// time-out passes. True when it did.
bool waitForPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zrstest
