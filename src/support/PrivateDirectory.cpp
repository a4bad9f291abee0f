#include "support/PrivateDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivate = 0700;
constexpr mode_t kGroupAndOthers = 0077;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Error cannotUse(const fs::path& directory, const std::string& why, int code) {
  return Error{"cannot use " + directory.string() + ": " + why, code};
}

// Creates one folder exactly 0700 whatever the umask. The mode is set through
// a descriptor of what was made, so a link put in its place meanwhile is not
// followed; where the umask left no read permission to open it, its mode
// stays narrower than 0700, which is private too.
bool createPrivateFolder(const fs::path& directory) {
  if (::mkdir(directory.c_str(), kPrivate) != 0) return false;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, kPrivate);
    ::close(fd);
  }
  return true;
}

// mkdir -p for the parents; failures show when the directory itself is made.
void createParents(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (parent.empty() || parent == directory) return;
  struct stat st {};
  if (::lstat(parent.c_str(), &st) == 0) return;
  createParents(parent);
  createPrivateFolder(parent);
}

// Whether an existing entry may be used as a private folder; never changes it.
Status checkPrivate(const fs::path& directory, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return cannotUse(directory, "it is a symbolic link; use the folder it points to instead",
                     ELOOP);
  }
  if (!S_ISDIR(st.st_mode)) {
    return cannotUse(directory, "it is not a directory; remove it or use another folder", ENOTDIR);
  }
  if (st.st_uid != ::geteuid()) {
    return cannotUse(
        directory, "it belongs to user " + std::to_string(st.st_uid) + "; use a folder of your own",
        EPERM);
  }
  if ((st.st_mode & kGroupAndOthers) != 0) {
    return cannotUse(directory,
                     "group or others have access to it (mode " + octal(st.st_mode) +
                         "); make it private with chmod 700 " + directory.string() +
                         ", or use another folder",
                     EACCES);
  }
  return {};
}

}  // namespace

Status preparePrivateDirectory(const fs::path& given) {
  // A trailing slash would make lstat follow a symbolic link.
  fs::path directory = given;
  while (directory.has_relative_path() && !directory.has_filename()) {
    directory = directory.parent_path();
  }

  struct stat st {};
  if (::lstat(directory.c_str(), &st) == 0) return checkPrivate(directory, st);
  if (errno != ENOENT) return Error::fromErrno("cannot check " + directory.string());
  createParents(directory);
  if (!createPrivateFolder(directory) && errno != EEXIST) {
    return Error::fromErrno("cannot create " + directory.string());
  }
  // Made by us, or by someone else in the meantime: checked the same way.
  if (::lstat(directory.c_str(), &st) != 0) {
    return Error::fromErrno("cannot check " + directory.string());
  }
  return checkPrivate(directory, st);
}

}  // namespace cuewright
