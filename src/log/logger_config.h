#pragma once

#include <string>

namespace proxy {

// What the configuration says about logging: the level's name, whether
// lines go to the rotating log file instead of standard error, and whether
// each forwarded exchange gets an access line (at info level).
struct LoggerConfig {
  std::string Level;
  bool File = false;
  bool AccessLog = false;

  bool operator==(const LoggerConfig&) const = default;
};

}  // namespace proxy
