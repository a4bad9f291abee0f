/*
 * Puts host manifests on disk and takes them away again, reporting an outcome for each file. Both
 * directions first look at what stands at the name, then decide: installing replaces whatever
 * differs, while uninstalling deletes only a regular file that isOurManifest accepts. Installing
 * checks all the executables before the first write, so a refusal leaves the folders as they were.
 * After that, a failure is recorded in its own outcome and the loop goes on.
 */
#include "platform/linux/browser/HostManifestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "platform/linux/xdg/FileAtName.h"
#include "support/Json.h"

namespace cuewright::browserhosts {
namespace {

namespace fs = std::filesystem;
using Change = FileOutcome::Change;

constexpr mode_t kManifestMode = 0644;

using xdg::lookAt;
using Existing = xdg::FileAtName;

// A hidden temporary file in the same folder, renamed over the name: rename
// replaces a symbolic link itself, never the file it points to.
Status writeAtomically(const fs::path& file, std::string_view text) {
  return xdg::replaceFile(file, text, kManifestMode);
}

// stat follows symbolic links, so a link to a program passes. The regular file test is needed
// because a directory can also pass access with X_OK.
Status checkExecutable(const fs::path& executable) {
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) {
    return Error::fromErrno("no host program " + executable.string());
  }
  if (!S_ISREG(status.st_mode) || ::access(executable.c_str(), X_OK) != 0) {
    return Error{.message = "the host program " + executable.string() + " is not executable"};
  }
  return {};
}

FileOutcome install(const HostManifest& manifest) {
  auto existing = lookAt(manifest.file);
  if (!existing) return {manifest.file, Change::failed, existing.error().message};
  // Bytes alone are not enough: the right text with mode 0600 is written again to get 0644. A
  // symbolic link is not of kind file, so it goes on to be replaced.
  if (existing->kind == Existing::Kind::file && existing->text == manifest.text &&
      existing->mode == kManifestMode) {
    return {manifest.file, Change::unchanged, ""};
  }
  if (auto written = writeAtomically(manifest.file, manifest.text); !written) {
    return {manifest.file, Change::failed, written.error().message};
  }
  return {manifest.file, Change::wrote, ""};
}

// Why a file at the name is not ours, in a few words.
std::string notOurs(const Existing& existing, const HostManifest& manifest) {
  switch (existing.kind) {
    case Existing::Kind::link:
      return "a symbolic link, not a manifest written here";
    case Existing::Kind::other:
      return "not a manifest file";
    default:
      break;
  }
  const auto parsed = json::parse(existing.text);
  if (parsed && parsed->is_object()) {
    const auto name = parsed->find("name");
    const auto path = parsed->find("path");
    // A name that is present but not text gives nullopt, which differs from the host, so it gets
    // this answer too.
    if (name != parsed->end() && json::asString(*name) != manifest.host) {
      return "it is the manifest of another host";
    }
    // Reached when the name matches or is missing; the path is quoted only when it is text.
    if (path != parsed->end() && json::asString(*path)) {
      return "it names " + *json::asString(*path) + ", not " + manifest.executable.string();
    }
  }
  return "not a manifest of " + std::string(manifest.host) + " for " + manifest.executable.string();
}

FileOutcome uninstall(const HostManifest& manifest) {
  auto existing = lookAt(manifest.file);
  if (!existing) return {manifest.file, Change::failed, existing.error().message};
  if (existing->kind == Existing::Kind::nothing) return {manifest.file, Change::absent, ""};
  if (existing->kind != Existing::Kind::file || !isOurManifest(existing->text, manifest)) {
    return {manifest.file, Change::kept, notOurs(*existing, manifest)};
  }
  // ENOENT means the file went away after the look above. The goal is reached, so it is reported
  // as removed.
  if (::unlink(manifest.file.c_str()) != 0 && errno != ENOENT) {
    return {manifest.file, Change::failed,
            Error::fromErrno("cannot remove " + manifest.file.string()).message};
  }
  return {manifest.file, Change::removed, ""};
}

}  // namespace

std::string describe(const FileOutcome& outcome) {
  const std::string file = outcome.file.string();
  switch (outcome.change) {
    case Change::wrote:
      return "wrote " + file;
    case Change::unchanged:
      return "unchanged " + file;
    case Change::removed:
      return "removed " + file;
    case Change::absent:
      return "nothing to remove at " + file;
    case Change::kept:
      return "left alone " + file + ": " + outcome.note;
    // Leaves the switch for the note alone, since the error text is the whole line.
    case Change::failed:
      break;
  }
  return outcome.note;
}

Result<std::vector<FileOutcome>> installManifestFiles(const std::vector<HostManifest>& manifests) {
  // Manifests share executables: two hosts in three folders make six manifests but two paths. The
  // set has each checked, and reported, once.
  std::set<fs::path> executables;
  for (const auto& manifest : manifests) executables.insert(manifest.executable);
  // Every missing one at once, so one look fixes them all.
  std::string missing;
  for (const auto& executable : executables) {
    if (auto checked = checkExecutable(executable); !checked) {
      missing += (missing.empty() ? "" : "; ") + checked.error().message;
    }
  }
  if (!missing.empty()) return Error{.message = missing};
  std::vector<FileOutcome> outcomes;
  // Outcomes keep the order of the manifests, one for each.
  for (const auto& manifest : manifests) outcomes.push_back(install(manifest));
  return outcomes;
}

std::vector<FileOutcome> uninstallManifestFiles(const std::vector<HostManifest>& manifests) {
  std::vector<FileOutcome> outcomes;
  for (const auto& manifest : manifests) outcomes.push_back(uninstall(manifest));
  return outcomes;
}

}  // namespace cuewright::browserhosts
