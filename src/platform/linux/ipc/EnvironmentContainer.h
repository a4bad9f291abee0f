#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/SharedContainer.h"
#include "support/Error.h"

namespace cuewright {

// The shared container on Linux, resolved from the environment the same way
// in every deliverable:
//   CUEWRIGHT_GROUP_CONTAINER set and not empty: that directory;
//   set and empty: no container;
//   unset: $XDG_RUNTIME_DIR/<App Group> when XDG_RUNTIME_DIR names a
//   directory, else ${XDG_CACHE_HOME:-$HOME/.cache}/<App Group>.
class EnvironmentContainer final : public SharedContainer {
 public:
  // Looks up one environment variable; nothing when it is unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  EnvironmentContainer();  // the process environment
  explicit EnvironmentContainer(Environment environment);

  // prepare()'s directory; nothing when there is none or it cannot be used,
  // which is said on stderr (once for each reason).
  std::optional<std::filesystem::path> location() const override;

  // The container and its CommandQueue, private to this user (see
  // preparePrivateDirectory): created 0700 when missing; folders that already
  // exist are used only when they are real directories of this user that
  // group and others cannot reach, and are never changed. Nothing when the
  // environment names no container; an error saying why and what to do when
  // it names one that cannot be used.
  Result<std::optional<std::filesystem::path>> prepare() const;

  // The location the rules give, without touching the file system beyond
  // checking whether XDG_RUNTIME_DIR is a directory.
  static std::optional<std::filesystem::path> resolve(const Environment& environment);

  // getenv, with HOME falling back to the user's passwd entry.
  static std::optional<std::string> processEnvironment(const char* name);

 private:
  Environment environment_;
  mutable std::mutex mutex_;
  mutable std::string lastComplaint_;
};

}  // namespace cuewright
