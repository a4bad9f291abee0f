#include "platform/linux/app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cuewright {
namespace {

std::optional<pid_t> readHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long long value = 0;
  bool digits = false;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    digits = true;
    if (value > 0x7FFFFFFF) return std::nullopt;
  }
  if (!digits || value == 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

Expected<std::unique_ptr<InstanceLock>, std::variant<InstanceLock::Held, Error>>
InstanceLock::acquire(const std::filesystem::path& container) {
  using Failure = std::variant<Held, Error>;
  const auto path = container / kFileName;
  // Close-on-exec: a child (the URL opener's browser) must never keep the
  // lock once the bridge has gone. Never through a link, only a file of ours.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure(Error::fromErrno("cannot open " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Failure(Error{.message = "cannot use " + path.string() +
                                    ": not a regular file owned by this user"});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      Held held{readHolder(fd)};
      ::close(fd);
      return Failure(held);
    }
    ::close(fd);
    return Failure(Error::fromErrno("cannot lock " + path.string(), error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the running one's name is missing.
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
}

InstanceLock::~InstanceLock() {
  // Emptied first, so that nobody reads a stale number; the file stays,
  // since removing it would race with a bridge that has it open.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::close(fd_);
}

}  // namespace cuewright
