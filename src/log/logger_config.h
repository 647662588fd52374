#pragma once

#include <string>

namespace proxy {

// What the configuration says about logging: the level's name and whether
// lines go to the rotating log file instead of standard error.
struct LoggerConfig {
  std::string Level;
  bool File = false;

  bool operator==(const LoggerConfig&) const = default;
};

}  // namespace proxy
