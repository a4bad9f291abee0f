/*
 * Registers and unregisters the native messaging hosts that lie beside this executable, by way of
 * manifest files in the user's browser folders. Both commands build the manifests from HOME,
 * XDG_CONFIG_HOME and the executable's own folder, hand them to the browserhosts functions and
 * print a line for each file's outcome.
 */
#include "BrowserHostsCommand.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "CommandSupport.h"
#include "platform/linux/browser/HostManifestFiles.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using browserhosts::FileOutcome;

constexpr const char* kProgram = "cuewright-sync-bridge";

const auto& complain = complainAsBridge;
const auto& variable = environmentVariable;

// The manifests for this user, naming the hosts beside this executable; to
// install, only for the browsers that are there (`skipped` gets the others).
std::optional<std::vector<browserhosts::HostManifest>> userManifests(
    std::vector<browserhosts::ManifestFolder>* skipped = nullptr) {
  const auto home = variable("HOME");
  if (!home || !fs::path(*home).is_absolute()) {
    complain("HOME is not set to an absolute folder, so the browsers' folders are unknown");
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    complain("cannot find this program's folder (/proc/self/exe): " + ec.message());
    return std::nullopt;
  }
  auto folders = browserhosts::userManifestFolders(*home, variable("XDG_CONFIG_HOME"));
  // Without a list the folders stay unfiltered, so an uninstall also looks where the presence test
  // would now say no.
  if (skipped) {
    auto choice = browserhosts::foldersOfPresentBrowsers(folders);
    *skipped = std::move(choice.skipped);
    folders = std::move(choice.present);
  }
  auto manifests = browserhosts::hostManifests(folders, self.parent_path());
  if (!manifests) {
    complain(manifests.error().message);
    return std::nullopt;
  }
  return std::move(manifests).value();
}

// A failed file sets the status but does not end the loop: with three files and the second
// failing, two lines go to stdout, one goes to stderr and the result is 1.
int report(const std::vector<FileOutcome>& outcomes) {
  int status = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.change == FileOutcome::Change::failed) {
      complain(describe(outcome));
      status = 1;
    } else {
      std::printf("%s\n", describe(outcome).c_str());
    }
  }
  return status;
}

}  // namespace

int installBrowserHosts() {
  std::vector<browserhosts::ManifestFolder> skipped;
  const auto manifests = userManifests(&skipped);
  if (!manifests) return 1;
  const auto outcomes = browserhosts::installManifestFiles(*manifests);
  // An error here stands for the installation as a whole; failures of single files come inside the
  // outcomes.
  if (!outcomes) {
    complain("cannot install the browser hosts: " + outcomes.error().message +
             "; the host programs belong beside " + kProgram);
    return 1;
  }
  const int status = report(outcomes.value());
  for (const auto& folder : skipped) {
    std::printf("skipped %.*s: no %s (it has not run for this user)\n",
                static_cast<int>(folder.browser.size()), folder.browser.data(),
                folder.folder.parent_path().c_str());
  }
  return status;
}

int uninstallBrowserHosts() {
  const auto manifests = userManifests();
  if (!manifests) return 1;
  const auto outcomes = browserhosts::uninstallManifestFiles(*manifests);
  const int status = report(outcomes);
  // A folder that held ours goes too once empty; the browser's own folder
  // above it stays.
  std::set<fs::path> emptied;
  for (const auto& outcome : outcomes) {
    // The set names a folder once, however many manifests were removed from it.
    if (outcome.change == FileOutcome::Change::removed) emptied.insert(outcome.file.parent_path());
  }
  for (const auto& folder : emptied) {
    // rmdir refuses a folder that still holds something, so other programs' manifests keep theirs;
    // such a refusal is expected and leaves the status as it is.
    if (::rmdir(folder.c_str()) == 0) std::printf("removed %s\n", folder.c_str());
  }
  return status;
}

}  // namespace cuewright
