#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/SharedContainer.h"

namespace cuewright {

// A fresh container for one benchmark under $CUEWRIGHT_BENCH_DIR (default the
// temporary directory), removed afterwards. A desktop's real container is in
// $XDG_RUNTIME_DIR, usually memory-backed: point the variable at /dev/shm to
// measure that case.
class BenchContainer final : public SharedContainer {
 public:
  explicit BenchContainer(const char* prefix) {
    const char* base = std::getenv("CUEWRIGHT_BENCH_DIR");
    std::string pattern =
        (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
        (std::string(prefix) + "-XXXXXX");
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchContainer() override { std::filesystem::remove_all(path_); }
  BenchContainer(const BenchContainer&) = delete;
  BenchContainer& operator=(const BenchContainer&) = delete;

  std::optional<std::filesystem::path> location() const override { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace cuewright
