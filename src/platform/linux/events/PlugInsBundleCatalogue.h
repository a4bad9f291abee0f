#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "events/BundleCatalogue.h"

namespace cuewright {

// Embedded extensions on Linux: a folder of `<name>.appex` directories, each
// with an Info.json object holding the bundle's information dictionary and
// its "CFBundleIdentifier".
class PlugInsBundleCatalogue final : public BundleCatalogue {
 public:
  static constexpr const char* kPlugInsFolderVariable = "CUEWRIGHT_PLUGINS_DIR";
  static constexpr const char* kInfoFileName = "Info.json";
  static constexpr const char* kIdentifierKey = "CFBundleIdentifier";

  explicit PlugInsBundleCatalogue(std::optional<std::filesystem::path> folder)
      : folder_(std::move(folder)) {}

  // The running executable's folder: CUEWRIGHT_PLUGINS_DIR, else
  // <directory of the executable>/../lib/cuewright-sync-bridge/PlugIns.
  static PlugInsBundleCatalogue forThisExecutable();
  // The same rule on given inputs. An empty variable means there is none.
  static std::optional<std::filesystem::path> plugInsFolderFor(
      const std::optional<std::string>& variable,
      const std::optional<std::filesystem::path>& executable);

  std::optional<std::filesystem::path> builtInPlugInsFolder() const override { return folder_; }
  // Sorted by name, hidden entries included.
  std::optional<std::vector<std::filesystem::path>> contentsOfFolder(
      const std::filesystem::path& folder) const override;
  // Any directory opens; its Info.json is read when it is a JSON object.
  std::optional<EmbeddedBundle> openBundle(const std::filesystem::path& location) const override;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace cuewright
