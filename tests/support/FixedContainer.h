#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "protocol/SharedContainer.h"

namespace cuewright::testing {

// The shared container is a given folder, or there is none.
class FixedContainer final : public SharedContainer {
 public:
  explicit FixedContainer(std::optional<std::filesystem::path> location)
      : location_(std::move(location)) {}
  std::optional<std::filesystem::path> location() const override { return location_; }

 private:
  std::optional<std::filesystem::path> location_;
};

}  // namespace cuewright::testing
