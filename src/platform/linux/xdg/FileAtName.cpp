#include "platform/linux/xdg/FileAtName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/WriteAll.h"

namespace cuewright::xdg {

namespace fs = std::filesystem;

namespace {
// The files read here are a few hundred bytes; a larger one at the name is
// something else and is not read whole.
constexpr off_t kMaxFileSize = 64 * 1024;
}  // namespace

Result<FileAtName> lookAt(const fs::path& file) {
  // O_NONBLOCK: a FIFO at the name must not hang the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileAtName{};
    if (errno == ELOOP) return FileAtName{.kind = FileAtName::Kind::link};
    return Error::fromErrno("cannot read " + file.string());
  }
  struct stat status {};
  FileAtName existing{.kind = FileAtName::Kind::other};
  if (::fstat(fd, &status) != 0) {
    const Error error = Error::fromErrno("cannot read " + file.string());
    ::close(fd);
    return error;
  }
  if (S_ISREG(status.st_mode) && status.st_size <= kMaxFileSize) {
    existing = {.kind = FileAtName::Kind::file, .mode = status.st_mode & 07777};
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

Status replaceFile(const fs::path& file, std::string_view text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return Error{.message = "cannot create " + file.parent_path().string() + ": " + ec.message(),
                 .code = ec.value()};
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("cannot create a file in " + file.parent_path().string());
  // mkstemp makes it 0600, and the umask must not narrow what readers of
  // other users (for system-wide folders) need.
  bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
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

void removeEmptyFolders(const fs::path& deepest, const fs::path& stop) {
  for (fs::path folder = deepest; folder != stop && folder.has_relative_path();
       folder = folder.parent_path()) {
    // rmdir removes only an empty folder, and never through a link.
    if (::rmdir(folder.c_str()) != 0) return;
  }
}

}  // namespace cuewright::xdg
