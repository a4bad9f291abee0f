#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/CommandQueue.h"
#include "protocol/SharedContainer.h"
#include "protocol/WakeUpSignal.h"

namespace cuewright::testing {

// A fresh directory, removed with everything in it afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cuewright-queue-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The container is a given directory, or there is none.
class FixedContainer final : public SharedContainer {
 public:
  explicit FixedContainer(std::optional<std::filesystem::path> location)
      : location_(std::move(location)) {}
  std::optional<std::filesystem::path> location() const override { return location_; }

 private:
  std::optional<std::filesystem::path> location_;
};

// Counts posts; posts may come from the queue's background thread.
class CountingPoster final : public WakeUpPoster {
 public:
  void post() override {
    {
      std::lock_guard lock(mutex_);
      ++posts_;
    }
    posted_.notify_all();
  }

  int posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  // Bounded wait for a background post.
  bool waitForPosts(int count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return posts_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  int posts_ = 0;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time (without following a link).
inline void setModificationTime(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline mode_t permissionBits(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace cuewright::testing
