#include "platform/linux/app/ProcRunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace cuewright {
namespace {

// A decimal process number, nothing else.
std::optional<pid_t> processNumber(const char* name) {
  if (*name == '\0') return std::nullopt;
  long long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    if (value > 0x7FFFFFFF) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// The name without its final newline; nothing when the process is gone.
std::optional<std::string> processName(int procFd, const char* pid) {
  const std::string path = std::string(pid) + "/comm";
  const int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buffer, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::vector<RunningApplication> ProcRunningApplications::list() const {
  std::vector<RunningApplication> applications;
  const int procFd = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return applications;
  DIR* directory = ::fdopendir(procFd);
  if (directory == nullptr) {
    ::close(procFd);
    return applications;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const auto pid = processNumber(entry->d_name);
    if (!pid) continue;
    auto name = processName(procFd, entry->d_name);
    if (!name) continue;  // ended while we looked
    applications.push_back({std::nullopt, std::move(*name), *pid});
  }
  ::closedir(directory);
  std::sort(applications.begin(), applications.end(),
            [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
  return applications;
}

}  // namespace cuewright
