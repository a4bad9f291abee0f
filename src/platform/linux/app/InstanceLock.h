#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "support/Error.h"

namespace cuewright {

// One bridge per container: an exclusive lock on <container>/bridge.lock,
// held for the process's life (the kernel lets go when the process ends,
// however it ends). The file holds the holder's process number, so that a
// second bridge can name the running one.
class InstanceLock {
 public:
  static constexpr const char* kFileName = "bridge.lock";

  struct Held {
    std::optional<pid_t> holder;  // when the file names one
  };

  // The lock, or Held when another process has it, or an error when the
  // file cannot be used. Taking it touches nothing else in the container.
  static Expected<std::unique_ptr<InstanceLock>, std::variant<Held, Error>> acquire(
      const std::filesystem::path& container);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace cuewright
