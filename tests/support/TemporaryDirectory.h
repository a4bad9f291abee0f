#pragma once

#include <filesystem>
#include <string_view>

namespace cuewright::testing {

// A fresh private (0700) directory directly under /tmp, so that socket paths
// inside it stay short. Removed with everything in it on destruction, even
// when a test left folders in it unwritable. Throws when it cannot be made.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "cuewright-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace cuewright::testing
