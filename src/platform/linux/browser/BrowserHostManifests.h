#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Error.h"

namespace cuewright::browserhosts {

// How a browser's manifest names the extensions that may start the host.
enum class ManifestStyle {
  chromium,  // "allowed_origins": ["chrome-extension://<id>/"]
  firefox,   // "allowed_extensions": ["<gecko id>"]
};

// One of the two native messaging hosts and the executable that serves it.
struct NativeHostProgram {
  std::string_view name;        // the host name, also the manifest's file name
  std::string_view executable;  // installed beside cuewright-sync-bridge
  std::string_view description;
};

// The command host, then the event relay.
const std::array<NativeHostProgram, 2>& nativeHostPrograms();

// Where one browser looks for host manifests.
struct ManifestFolder {
  std::string_view browser;  // "Chromium", "Chrome", "Firefox"
  ManifestStyle style;
  std::filesystem::path folder;
  // Written for a user only once the browser has made its own folder there
  // (the folder's parent): a manifest must not make a browser that is not
  // installed look as if it were.
  bool onlyWhereTheBrowserIs = false;
};

// The folders whose browser is there for this user (see above), and the
// ones left out.
struct FolderChoice {
  std::vector<ManifestFolder> present;
  std::vector<ManifestFolder> skipped;
};
FolderChoice foldersOfPresentBrowsers(const std::vector<ManifestFolder>& folders);

// The current user's folders. Chromium and Chrome keep their profiles under
// XDG_CONFIG_HOME when it is an absolute path (as the browsers themselves
// read it), else under <home>/.config; Firefox always under <home>/.mozilla.
// Chrome's is written only where Chrome has run (its profile folder exists).
std::vector<ManifestFolder> userManifestFolders(const std::filesystem::path& home,
                                                const std::optional<std::string>& xdgConfigHome);

// The folders that serve every user, under `root` ("/" on the system;
// a staging folder when building a package).
std::vector<ManifestFolder> systemManifestFolders(const std::filesystem::path& root = "/");

// One manifest file to write: what it holds, and which host and executable
// it names.
struct HostManifest {
  std::filesystem::path file;
  std::string_view browser;
  std::string_view host;
  std::filesystem::path executable;
  std::string text;
};

// The manifest text: name, description, the absolute executable path, type
// "stdio" and the allowed extension, indented, ending in a newline. An error
// when the path is not absolute or not UTF-8 (a browser could not read it).
Result<std::string> manifestText(const NativeHostProgram& host, ManifestStyle style,
                                 const std::filesystem::path& executable);

// Both hosts' manifests in each folder, for executables in `binDirectory`.
Result<std::vector<HostManifest>> hostManifests(const std::vector<ManifestFolder>& folders,
                                                const std::filesystem::path& binDirectory);

// True when `text` is a manifest whose "name" and "path" are the ones
// `manifest` writes: only such a file is ours to remove.
bool isOurManifest(std::string_view text, const HostManifest& manifest);

}  // namespace cuewright::browserhosts
