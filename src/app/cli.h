#pragma once
// The program's command line: options config/c, ping/p and check-config,
// plus help/h and version/v, and the help command. Everything the command line prints goes to
// the given stream (standard output in the product).
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// The version text to report: the build's text, or "0.1.0-SNAPSHOT" when the
// build set none.
std::string effectiveVersion(std::string_view version);

// Parses argv (argv[0] is the start path) and either prints help, the version
// line or a usage error, or calls check with the configuration path (empty
// when absent) when --check-config is given, or else action with the path and
// the ping switch. Returns the exit status: 0 after help, the version line or
// a returning action; check's status; 1 after a command-line error, whose
// text is printed once more on its own line.
int runCli(const std::vector<std::string>& argv, std::ostream& out, std::string_view version,
           const std::function<void(const std::string& configPath, bool ping)>& action,
           const std::function<int(const std::string& configPath)>& check = nullptr);

}  // namespace proxy
