#include "platform/linux/ipc/PrivateDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivate = 0700;

bool isPrivateAndOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == kPrivate;
}

// mkdir -p for the parents; failures show when the directory itself is made.
void createParents(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (parent.empty() || parent == directory) return;
  struct stat st {};
  if (::lstat(parent.c_str(), &st) == 0) return;
  createParents(parent);
  if (::mkdir(parent.c_str(), kPrivate) == 0) ::chmod(parent.c_str(), kPrivate);
}

Error cannotUse(const fs::path& directory, const std::string& why, int code) {
  return Error{"cannot use " + directory.string() + ": " + why, code};
}

}  // namespace

Status preparePrivateDirectory(const fs::path& given) {
  // A trailing slash would make the checks below follow a symbolic link.
  fs::path directory = given;
  while (directory.has_relative_path() && !directory.has_filename()) {
    directory = directory.parent_path();
  }

  struct stat st {};
  if (::lstat(directory.c_str(), &st) == 0) {
    if (isPrivateAndOurs(st)) return {};  // the usual case: one call
  } else if (errno == ENOENT) {
    createParents(directory);
    if (::mkdir(directory.c_str(), kPrivate) != 0 && errno != EEXIST) {
      return Error::fromErrno("cannot create " + directory.string());
    }
  } else {
    return Error::fromErrno("cannot check " + directory.string());
  }

  // What is checked is what gets its mode set: one descriptor for both, and
  // no symbolic link followed on the way.
  const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return cannotUse(directory, "it is a symbolic link", ELOOP);
    }
    if (error == ENOTDIR) return cannotUse(directory, "it is not a directory", ENOTDIR);
    return Error::fromErrno("cannot open " + directory.string(), error);
  }
  Status status;
  if (::fstat(fd, &st) != 0) {
    status = Error::fromErrno("cannot check " + directory.string());
  } else if (st.st_uid != ::geteuid()) {
    status = cannotUse(directory, "it belongs to user " + std::to_string(st.st_uid), EPERM);
  } else if ((st.st_mode & 07777) != kPrivate) {
    // fchmod does not take an O_PATH descriptor; its /proc name reaches the
    // same directory without looking the path up again.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), kPrivate) != 0) {
      status = Error::fromErrno("cannot make " + directory.string() + " private");
    }
  }
  ::close(fd);
  return status;
}

}  // namespace cuewright
