#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "protocol/SharedContainer.h"

namespace cuewright {

// The shared container on Linux, resolved from the environment the same way
// in every deliverable:
//   CUEWRIGHT_GROUP_CONTAINER set and not empty: that directory;
//   set and empty: no container;
//   unset: $XDG_RUNTIME_DIR/<App Group> when XDG_RUNTIME_DIR names a
//   directory, else ${XDG_CACHE_HOME:-$HOME/.cache}/<App Group>.
// location() creates the directory (0700) when it is missing.
class EnvironmentContainer final : public SharedContainer {
 public:
  // Looks up one environment variable; nothing when it is unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  EnvironmentContainer();  // the process environment
  explicit EnvironmentContainer(Environment environment);

  std::optional<std::filesystem::path> location() const override;

  // The location the rules give, without touching the file system beyond
  // checking whether XDG_RUNTIME_DIR is a directory.
  static std::optional<std::filesystem::path> resolve(const Environment& environment);

  // getenv, with HOME falling back to the user's passwd entry.
  static std::optional<std::string> processEnvironment(const char* name);

 private:
  Environment environment_;
};

}  // namespace cuewright
