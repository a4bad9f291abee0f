#pragma once

// A catalogue with the bridge's own extension only, for benchmarks that run
// the controller without a plug-ins folder.

#include "config/BuildConfig.h"
#include "events/BundleCatalogue.h"

namespace cuewright {

class OneExtensionCatalogue final : public BundleCatalogue {
 public:
  std::optional<std::filesystem::path> builtInPlugInsFolder() const override { return "/p"; }
  std::optional<std::vector<std::filesystem::path>> contentsOfFolder(
      const std::filesystem::path&) const override {
    return std::vector<std::filesystem::path>{"/p/E.appex"};
  }
  std::optional<EmbeddedBundle> openBundle(const std::filesystem::path&) const override {
    return EmbeddedBundle{
        json::Json{{"NSExtension", {{"NSExtensionPointIdentifier", "com.apple.Safari.web-extension"}}}},
        config::kExtensionBundleId};
  }
};

}  // namespace cuewright
