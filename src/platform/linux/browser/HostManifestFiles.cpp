#include "platform/linux/browser/HostManifestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "support/Json.h"
#include "support/WriteAll.h"

namespace cuewright::browserhosts {
namespace {

namespace fs = std::filesystem;
using Change = FileOutcome::Change;

constexpr mode_t kManifestMode = 0644;
// Manifests are a few hundred bytes; a larger file at the name is something
// else and is not read whole.
constexpr off_t kMaxManifestSize = 64 * 1024;

// What is at a manifest's name now, seen without following a symbolic link.
struct Existing {
  enum class Kind { nothing, link, other, file } kind = Kind::nothing;
  std::string text = {};  // a file's bytes
  mode_t mode = 0;
};

Result<Existing> lookAt(const fs::path& file) {
  // O_NONBLOCK: a FIFO at the name must not hang the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Existing{};
    if (errno == ELOOP) return Existing{.kind = Existing::Kind::link};
    return Error::fromErrno("cannot read " + file.string());
  }
  struct stat status {};
  Existing existing{.kind = Existing::Kind::other};
  if (::fstat(fd, &status) != 0) {
    const Error error = Error::fromErrno("cannot read " + file.string());
    ::close(fd);
    return error;
  }
  if (S_ISREG(status.st_mode) && status.st_size <= kMaxManifestSize) {
    existing = {.kind = Existing::Kind::file, .mode = status.st_mode & 07777};
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const Error error = Error::fromErrno("cannot read " + file.string());
        ::close(fd);
        return error;
      }
      if (n == 0) break;
      existing.text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return existing;
}

// A hidden temporary file in the same folder, renamed over the name: rename
// replaces a symbolic link itself, never the file it points to.
Status writeAtomically(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return Error{.message = "cannot create " + file.parent_path().string() + ": " + ec.message(),
                 .code = ec.value()};
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("cannot create a file in " + file.parent_path().string());
  // mkstemp makes it 0600, and the umask must not narrow what browsers of
  // other users (for the system-wide folders) need to read.
  bool written = ::fchmod(fd, kManifestMode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), file.c_str()) == 0) return {};
  Error failure = written ? Error::fromErrno("cannot move into place " + file.string())
                          : Error::fromErrno("cannot write " + temporary, error);
  ::unlink(temporary.c_str());
  return failure;
}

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
    if (name != parsed->end() && json::asString(*name) != manifest.host) {
      return "it is the manifest of another host";
    }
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
    case Change::failed:
      break;
  }
  return outcome.note;
}

Result<std::vector<FileOutcome>> installManifestFiles(const std::vector<HostManifest>& manifests) {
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
  for (const auto& manifest : manifests) outcomes.push_back(install(manifest));
  return outcomes;
}

std::vector<FileOutcome> uninstallManifestFiles(const std::vector<HostManifest>& manifests) {
  std::vector<FileOutcome> outcomes;
  for (const auto& manifest : manifests) outcomes.push_back(uninstall(manifest));
  return outcomes;
}

}  // namespace cuewright::browserhosts
