#pragma once

#include <filesystem>
#include <optional>

namespace cuewright {

// The directory both deliverables reach (the App Group container). Nothing
// when this process has none; a process without one cannot queue or read
// commands.
class SharedContainer {
 public:
  virtual ~SharedContainer() = default;
  virtual std::optional<std::filesystem::path> location() const = 0;
};

}  // namespace cuewright
