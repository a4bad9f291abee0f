/*
 * Small helpers for tests that put files in a directory and then check what is there: contents,
 * names, times and permission bits. The helpers share no state and raise no error of their own
 * when a file can't be opened.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FixedContainer.h"
#include "TemporaryDirectory.h"

namespace cuewright::testing {

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets a file's modification time (without following a link).
inline void setModificationTime(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point when) {
  // Splits the time into whole seconds and leftover nanoseconds: 1.5 s after the epoch gives {1,
  // 500'000'000}. Access and modification time both get it.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline mode_t permissionBits(const std::filesystem::path& path) {
  // Zeroed first, so a failed lstat gives 0. The mask drops the file type: 0100600 becomes 0600.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace cuewright::testing
