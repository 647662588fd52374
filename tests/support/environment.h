#pragma once
// The environment the configuration reads, given as a map instead of the
// process's own.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/settings.h"

namespace zrstest {

inline proxy::settings::Environment envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zrstest
