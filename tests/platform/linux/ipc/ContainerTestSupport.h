#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/ipc/EnvironmentContainer.h"

namespace cuewright::testing {

// An environment holding only the given variables.
inline EnvironmentContainer::Environment environmentOf(
    std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The real container class on a chosen directory; an empty path means none.
inline EnvironmentContainer containerAt(const std::filesystem::path& directory) {
  return EnvironmentContainer(environmentOf({{"CUEWRIGHT_GROUP_CONTAINER", directory.string()}}));
}

}  // namespace cuewright::testing
