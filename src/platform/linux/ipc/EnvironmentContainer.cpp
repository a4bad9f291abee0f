/*
 * Works out which directory the processes share and gets it ready for use. location() goes through
 * prepare(), which takes the path from resolve() and then has the directory and its command queue
 * folder created or checked. The path is not cached, so a changed environment or a repaired
 * directory takes effect on the next call. The mutex guards only the last complaint.
 */
#include "platform/linux/ipc/EnvironmentContainer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/BuildConfig.h"
#include "protocol/CommandQueue.h"
#include "support/PrivateDirectory.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

// Base directories must be absolute; anything else is ignored, as the XDG
// base directory rules ask.
std::optional<fs::path> absoluteDirectory(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

EnvironmentContainer::EnvironmentContainer() : EnvironmentContainer(&processEnvironment) {}

EnvironmentContainer::EnvironmentContainer(Environment environment)
    : environment_(std::move(environment)) {}

std::optional<fs::path> EnvironmentContainer::resolve(const Environment& environment) {
  if (const auto chosen = environment("CUEWRIGHT_GROUP_CONTAINER")) {
    if (chosen->empty()) return std::nullopt;
    return fs::path(*chosen);
  }
  if (const auto runtime = absoluteDirectory(environment("XDG_RUNTIME_DIR"));
      runtime && isDirectory(*runtime)) {
    return *runtime / config::kAppGroup;
  }
  // Unlike the runtime directory, this base need not exist yet, because preparePrivateDirectory
  // makes missing parents.
  if (const auto cache = absoluteDirectory(environment("XDG_CACHE_HOME"))) {
    return *cache / config::kAppGroup;
  }
  if (const auto home = absoluteDirectory(environment("HOME"))) {
    return *home / ".cache" / config::kAppGroup;
  }
  return std::nullopt;  // nowhere private to put it
}

Result<std::optional<fs::path>> EnvironmentContainer::prepare() const {
  auto container = resolve(environment_);
  if (!container) return std::optional<fs::path>();
  // The container goes first: in the other order the queue folder could be created inside a
  // container whose owner had not been checked yet.
  for (const fs::path& directory : {*container, *container / kCommandQueueDirectoryName}) {
    if (auto prepared = preparePrivateDirectory(directory); !prepared) {
      return Error{"no shared container: " + prepared.error().message, prepared.error().code};
    }
  }
  return container;
}

std::optional<fs::path> EnvironmentContainer::location() const {
  auto prepared = prepare();
  // Having no container configured is a success too: the inner optional is then empty and nothing
  // is printed.
  if (prepared) return *prepared;
  // Every queue call asks again; one line per reason is enough.
  std::lock_guard lock(mutex_);
  if (prepared.error().message != lastComplaint_) {
    lastComplaint_ = prepared.error().message;
    std::fprintf(stderr, "%s\n", lastComplaint_.c_str());
  }
  return std::nullopt;
}

std::optional<std::string> EnvironmentContainer::processEnvironment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  if (std::string_view(name) != "HOME") return std::nullopt;
  // Browsers may start the host with a scrubbed environment.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested. pw_dir points into
  // `buffer`, so it is copied out before the buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace cuewright
