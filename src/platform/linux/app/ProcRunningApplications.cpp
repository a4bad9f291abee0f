#include "platform/linux/app/ProcRunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cuewright {
namespace {

// A child execs within moments of its fork; a name read later than this after
// the process started is the one it keeps.
constexpr double kSettledAgeSeconds = 2.0;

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

// A small file's text; nothing when it is gone or empty.
std::optional<std::string> readText(int procFd, const std::string& path) {
  const int fd = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The name without its final newline; nothing when the process is gone.
std::optional<std::string> processName(int procFd, const char* pid) {
  auto name = readText(procFd, std::string(pid) + "/comm");
  if (name && name->back() == '\n') name->pop_back();
  return name;
}

// When the process started, in seconds since boot (the 22nd field of its
// stat, in clock ticks); nothing when that cannot be told.
std::optional<double> startSeconds(int procFd, const char* pid) {
  const auto stat = readText(procFd, std::string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything: count fields after its end.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* field = stat->c_str() + close + 1;
  for (int number = 3; number < 22; ++number) {
    field = std::strchr(field + 1, ' ');
    if (field == nullptr) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field, &end, 10);
  if (end == field) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds since boot; nothing when that cannot be told.
std::optional<double> uptimeSeconds(int procFd) {
  const auto uptime = readText(procFd, "uptime");
  if (!uptime) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(uptime->c_str(), &end);
  if (end == uptime->c_str()) return std::nullopt;
  return seconds;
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
  const std::lock_guard lock(mutex_);
  const unsigned scan = ++scans_;
  std::optional<std::optional<double>> uptime;  // read once, if a name is read
  applications.reserve(known_.size());
  while (const dirent* entry = ::readdir(directory)) {
    const auto pid = processNumber(entry->d_name);
    if (!pid) continue;
    Known& known = known_[*pid];
    if (known.entry != entry->d_ino) {
      known = Known{entry->d_ino, {}, false, 0};
      const auto start = startSeconds(procFd, entry->d_name);
      known.settlesAt = start ? *start + kSettledAgeSeconds : 0.0;
    }
    if (!known.settled) {
      if (!uptime) uptime = uptimeSeconds(procFd);
      auto name = processName(procFd, entry->d_name);
      if (!name) continue;  // ended while we looked; forgotten below
      known.name = std::move(*name);
      known.settled = !*uptime || **uptime >= known.settlesAt;
    }
    known.scan = scan;
    applications.push_back({std::nullopt, known.name, *pid});
  }
  ::closedir(directory);
  std::erase_if(known_, [scan](const auto& item) { return item.second.scan != scan; });
  std::sort(applications.begin(), applications.end(),
            [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
  return applications;
}

bool ProcRunningApplications::stillRunning(const RunningApplication& application) const {
  const std::lock_guard lock(mutex_);
  const auto known = known_.find(application.processIdentifier);
  if (known == known_.end()) return false;
  const std::string pid = std::to_string(application.processIdentifier);
  struct stat entry {};
  if (::stat((proc_ / pid).c_str(), &entry) != 0 || entry.st_ino != known->second.entry) {
    return false;  // ended, or its number given to another
  }
  if (!known->second.settled) {
    const int procFd = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return false;
    auto name = processName(procFd, pid.c_str());
    const auto uptime = uptimeSeconds(procFd);
    ::close(procFd);
    if (!name) return false;
    known->second.name = std::move(*name);
    known->second.settled = !uptime || *uptime >= known->second.settlesAt;
  }
  return application.localizedName == known->second.name;
}

}  // namespace cuewright
