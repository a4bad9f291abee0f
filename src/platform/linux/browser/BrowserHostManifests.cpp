/*
 * Works out which native messaging manifests belong where and what each one holds, without writing
 * a file; the disk is consulted only to see whether a browser's folder exists. A list of folders,
 * for one user or for the whole system, can be narrowed to the browsers present and is then
 * crossed with the two host programs, giving one manifest in memory per folder and host. The same
 * values later decide whether a file found on disk may be removed, so the name and path written
 * and the ones compared must stay alike.
 */
#include "platform/linux/browser/BrowserHostManifests.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "config/BuildConfig.h"
#include "support/Json.h"

namespace cuewright::browserhosts {
namespace {

namespace fs = std::filesystem;

// Keys in the order a person reading the file expects them.
using OrderedJson = nlohmann::ordered_json;

}  // namespace

// Static, so the reference stays valid; the order here is also the order of the manifests within
// each folder.
const std::array<NativeHostProgram, 2>& nativeHostPrograms() {
  static const std::array<NativeHostProgram, 2> programs{{
      {.name = config::kCommandHost,
       .executable = "cuewright-native-host",
       .description = "Cuewright Sync Bridge: takes the page's commands to the bridge"},
      {.name = config::kEventHost,
       .executable = "cuewright-event-relay",
       .description = "Cuewright Sync Bridge: brings the bridge's events to the page"},
  }};
  return programs;
}

std::vector<ManifestFolder> userManifestFolders(const fs::path& home,
                                                const std::optional<std::string>& xdgConfigHome) {
  // A relative XDG_CONFIG_HOME is to be ignored, as if unset.
  const fs::path config = xdgConfigHome && fs::path(*xdgConfigHome).is_absolute()
                              ? fs::path(*xdgConfigHome)
                              : home / ".config";
  // Only Chrome's entry sets the last flag. The others keep its default, false, and so count as
  // present without a look at the disk.
  return {
      {"Chromium", ManifestStyle::chromium, config / "chromium/NativeMessagingHosts"},
      {"Chrome", ManifestStyle::chromium, config / "google-chrome/NativeMessagingHosts", true},
      {"Firefox", ManifestStyle::firefox, home / ".mozilla/native-messaging-hosts"},
  };
}

FolderChoice foldersOfPresentBrowsers(const std::vector<ManifestFolder>& folders) {
  FolderChoice choice;
  for (const auto& folder : folders) {
    std::error_code ec;
    // For <config>/google-chrome/NativeMessagingHosts the folder tested is <config>/google-chrome.
    // With the error code passed, a folder that cannot be examined counts as absent instead of
    // throwing.
    const bool present =
        !folder.onlyWhereTheBrowserIs || fs::is_directory(folder.folder.parent_path(), ec);
    (present ? choice.present : choice.skipped).push_back(folder);
  }
  return choice;
}

std::vector<ManifestFolder> systemManifestFolders(const fs::path& root) {
  // The parts after root have no leading slash: joining an absolute path would discard root, and a
  // staging build would then point at the live system.
  return {
      {"Chromium", ManifestStyle::chromium, root / "etc/chromium/native-messaging-hosts"},
      {"Chrome", ManifestStyle::chromium, root / "etc/opt/chrome/native-messaging-hosts"},
      {"Firefox", ManifestStyle::firefox, root / "usr/lib/mozilla/native-messaging-hosts"},
  };
}

Result<std::string> manifestText(const NativeHostProgram& host, ManifestStyle style,
                                 const fs::path& executable) {
  if (!executable.is_absolute()) {
    return Error{.message = "the host's path must be absolute, not " + executable.string()};
  }
  OrderedJson manifest;
  manifest["name"] = host.name;
  manifest["description"] = host.description;
  manifest["path"] = executable.string();
  manifest["type"] = "stdio";
  if (style == ManifestStyle::chromium) {
    manifest["allowed_origins"] = OrderedJson::array(
        {std::string("chrome-extension://") + config::kChromiumExtensionId + "/"});
  } else {
    manifest["allowed_extensions"] = OrderedJson::array({config::kGeckoId});
  }
  try {
    // A Linux path may hold any bytes, and dump throws on text that is not UTF-8; the catch turns
    // that into an ordinary error.
    return manifest.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return Error{.message = "the path " + executable.string() +
                            " is not UTF-8 text, which a browser cannot read"};
  }
}

Result<std::vector<HostManifest>> hostManifests(const std::vector<ManifestFolder>& folders,
                                                const fs::path& binDirectory) {
  std::vector<HostManifest> manifests;
  for (const auto& folder : folders) {
    for (const auto& host : nativeHostPrograms()) {
      // Normalized as text only, so links are not resolved: /opt/a/../bin becomes /opt/bin. The
      // manifest's path and the later comparison both use this spelling.
      const fs::path executable = (binDirectory / host.executable).lexically_normal();
      auto text = manifestText(host, folder.style, executable);
      // One failure gives up the whole list, so a caller never gets part of a set.
      if (!text) return text.error();
      manifests.push_back({.file = folder.folder / (std::string(host.name) + ".json"),
                           .browser = folder.browser,
                           .host = host.name,
                           .executable = executable,
                           .text = std::move(text).value()});
    }
  }
  return manifests;
}

bool isOurManifest(std::string_view text, const HostManifest& manifest) {
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto field = [&](const char* key) -> std::optional<std::string> {
    const auto it = parsed->find(key);
    return it == parsed->end() ? std::nullopt : json::asString(*it);
  };
  // A missing field gives nullopt, which equals no string, so it never matches. The description
  // and allowed extensions are not compared: a manifest that differs only there still counts as
  // ours.
  return field("name") == manifest.host && field("path") == manifest.executable.string();
}

}  // namespace cuewright::browserhosts
