#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Json.h"

namespace cuewright {

// One opened embedded bundle: what the platform knows about it.
struct EmbeddedBundle {
  std::optional<json::Json> infoDictionary;  // an object when present
  std::optional<std::string> bundleIdentifier;

  friend bool operator==(const EmbeddedBundle&, const EmbeddedBundle&) = default;
};

// The application's own embedded extensions, as the platform stores them.
class BundleCatalogue {
 public:
  virtual ~BundleCatalogue() = default;

  // The folder of embedded extensions; nothing when the application has none.
  virtual std::optional<std::filesystem::path> builtInPlugInsFolder() const = 0;
  // Every entry of the folder, hidden ones too, in the platform's listing
  // order; nothing when the folder cannot be listed.
  virtual std::optional<std::vector<std::filesystem::path>> contentsOfFolder(
      const std::filesystem::path& folder) const = 0;
  // Nothing when the location is not a bundle.
  virtual std::optional<EmbeddedBundle> openBundle(const std::filesystem::path& location) const = 0;
};

}  // namespace cuewright
