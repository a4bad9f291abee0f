#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/browser/BrowserHostManifests.h"
#include "support/Error.h"

namespace cuewright::browserhosts {

// What became of one manifest file.
struct FileOutcome {
  enum class Change {
    wrote,      // written, new or replacing something else at that name
    unchanged,  // already these bytes with mode 0644
    removed,    // it was ours
    absent,     // nothing there to remove
    kept,       // something that is not ours, left alone (`note` says why)
    failed,     // `note` is the error
  };
  std::filesystem::path file;
  Change change;
  std::string note;

  bool operator==(const FileOutcome&) const = default;
};

// One line for the user: what was done to the file, or the error.
std::string describe(const FileOutcome& outcome);

// Writes each manifest, mode 0644, through a temporary file in its folder
// renamed over the name, so a browser never reads half a manifest; folders
// are created as needed. A symbolic link at the name is replaced, never
// written through. A file with the same bytes and mode is left untouched.
// Refuses, writing nothing, when an executable a manifest names is not an
// executable file. Failing files do not stop the others.
Result<std::vector<FileOutcome>> installManifestFiles(const std::vector<HostManifest>& manifests);

// Removes each manifest file whose "name" and "path" are the ones it would
// be written with; anything else at that name (a symbolic link, another
// program's manifest) is kept. Folders stay.
std::vector<FileOutcome> uninstallManifestFiles(const std::vector<HostManifest>& manifests);

}  // namespace cuewright::browserhosts
