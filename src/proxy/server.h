#pragma once
// The proxy's start-up and serving.
#include <string>

namespace proxy {

// Builds the configuration from configPath (may be empty), sets everything up
// and serves; with ping on it also runs the one-shot end-to-end check. Every
// way out ends the process.
[[noreturn]] void Serve(const std::string& configPath, bool ping);

}  // namespace proxy
