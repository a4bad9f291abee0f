/*
 * Names, binds and connects Unix sockets by file path. A UnixSocketAddress is made first and must
 * stay alive through the bind or connect that uses it, since a long path is reached through a
 * directory descriptor it holds open. BoundUnixSocket::bind claims the name, replacing a socket
 * file nobody serves, and the result owns both descriptor and file until it is released.
 * connectUnixSocket returns a bare descriptor that the caller has to close, and requireSameUser
 * tells whether the other end runs as this user.
 */
#include "platform/linux/ipc/UnixSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr int kListenBacklog = 64;

// Whether a process still serves the socket file at the address: a refused
// connection means its owner is gone. Never blocks, even on a full backlog.
Result<bool> someoneServes(const UnixSocketAddress& address, int type) {
  const int probe = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return Error::fromErrno("cannot check " + address.path().string());
  const int result = ::connect(probe, address.get(), address.length());
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  ::close(probe);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  if (error == ECONNREFUSED) return false;
  // Other errors, such as EPROTOTYPE from a socket of another type, settle nothing, so they are
  // reported and bind leaves the file alone.
  return Error::fromErrno("cannot check " + address.path().string(), error);
}

Error cannotBind(const fs::path& path, int error) {
  return Error::fromErrno("cannot bind " + path.string(), error);
}

}  // namespace

// ---- UnixSocketAddress ------------------------------------------------------

Result<UnixSocketAddress> UnixSocketAddress::of(const fs::path& directory,
                                                const std::string& name) {
  UnixSocketAddress address;
  address.path_ = directory / name;
  std::string text = address.path_.string();
  // sun_path holds 108 bytes on Linux, closing zero included, so 107 characters fit and 108 take
  // the detour through /proc/self/fd. Then only the name's length matters: with descriptor 7 the
  // prefix "/proc/self/fd/7/" takes 16 characters and leaves 91 for the name.
  if (text.size() >= sizeof address.address_.sun_path) {
    address.directoryFd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (address.directoryFd_ < 0) return Error::fromErrno("cannot open " + directory.string());
    text = "/proc/self/fd/" + std::to_string(address.directoryFd_) + "/" + name;
    if (text.size() >= sizeof address.address_.sun_path) {
      return Error{"socket name too long: " + name, ENAMETOOLONG};
    }
  }
  address.address_.sun_family = AF_UNIX;
  std::memcpy(address.address_.sun_path, text.c_str(), text.size() + 1);
  // The length counts the closing zero: "/run/a" gives 2 + 6 + 1 = 9.
  address.length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return address;
}

// The source is left with -1, so the descriptor is closed by one owner only.
UnixSocketAddress::UnixSocketAddress(UnixSocketAddress&& other) noexcept
    : address_(other.address_),
      length_(other.length_),
      directoryFd_(std::exchange(other.directoryFd_, -1)),
      path_(std::move(other.path_)) {}

UnixSocketAddress& UnixSocketAddress::operator=(UnixSocketAddress&& other) noexcept {
  if (this != &other) {
    if (directoryFd_ >= 0) ::close(directoryFd_);
    address_ = other.address_;
    length_ = other.length_;
    directoryFd_ = std::exchange(other.directoryFd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

UnixSocketAddress::~UnixSocketAddress() {
  if (directoryFd_ >= 0) ::close(directoryFd_);
}

// ---- BoundUnixSocket --------------------------------------------------------

Result<BoundUnixSocket> BoundUnixSocket::bind(const UnixSocketAddress& address, int type) {
  const fs::path& path = address.path();
  const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("cannot create a socket for " + path.string());
  // The argument is built before this body runs, so an Error made from errno reads it before close
  // can change it.
  const auto fail = [fd](Error error) {
    ::close(fd);
    return error;
  };

  // Two tries: the second after taking away a socket file left by a process
  // that is gone.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, address.get(), address.length()) == 0) break;
    const int error = errno;
    // Only a taken name on the first try is looked into. If the second try fails as well, the
    // error is returned, so the loop cannot go on for ever.
    if (error != EADDRINUSE || attempt > 0) return fail(cannotBind(path, error));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return fail(Error::fromErrno("cannot check " + path.string()));
    }
    // Linux refuses a connection to an ordinary file as well, so without this test the probe would
    // report such a file as abandoned and it would be deleted.
    if (!S_ISSOCK(st.st_mode)) {
      return fail(
          Error{"cannot bind " + path.string() + ": a file that is not a socket is there", EEXIST});
    }
    const auto served = someoneServes(address, type);
    if (!served) return fail(served.error());
    if (*served) return fail(cannotBind(path, EADDRINUSE));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("cannot replace " + path.string()));
    }
  }

  struct stat st {};
  // This comes before listen, so no peer can connect to a stream socket while its file still has
  // the mode the umask gave it. The lstat records the device and inode by which release() later
  // recognises the file.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const Error error = Error::fromErrno("cannot make " + path.string() + " private");
    ::unlink(path.c_str());
    return fail(error);
  }
  BoundUnixSocket bound(fd, path, st.st_dev, st.st_ino);
  // The flags share an int with the type and are masked off first, so SOCK_STREAM | SOCK_CLOEXEC
  // still counts as a stream. Other types skip listen.
  if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM &&
      ::listen(fd, kListenBacklog) != 0) {
    return Error::fromErrno("cannot listen on " + path.string());  // `bound` cleans up
  }
  return bound;
}

BoundUnixSocket::BoundUnixSocket(int fd, fs::path path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

BoundUnixSocket::BoundUnixSocket(BoundUnixSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

BoundUnixSocket& BoundUnixSocket::operator=(BoundUnixSocket&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed and its file removed before the members that identify it
    // are overwritten.
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

BoundUnixSocket::~BoundUnixSocket() {
  release();
}

void BoundUnixSocket::release() {
  // A descriptor of -1 marks an object that was moved from or already released; it owns no file,
  // so nothing is unlinked.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Only our own file: a newer process may have taken the name.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

// ---- Connecting -------------------------------------------------------------

Result<int> connectUnixSocket(const UnixSocketAddress& address, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("cannot create a socket for " + address.path().string());
  int result;
  do {
    result = ::connect(fd, address.get(), address.length());
  } while (result != 0 && errno == EINTR);
  // With SOCK_NONBLOCK a connection still in progress counts as success, and the caller has to
  // wait for it to finish. EAGAIN, which a full backlog gives, is still an error.
  if (result != 0 && !((type & SOCK_NONBLOCK) && errno == EINPROGRESS)) {
    const int error = errno;
    ::close(fd);
    return Error::fromErrno("cannot connect to " + address.path().string(), error);
  }
  return fd;
}

Status requireSameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // These are the credentials the kernel noted when the connection was made, not something the
  // peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Error::fromErrno("cannot tell the peer's user");
  }
  if (peer.uid != ::geteuid()) {
    return Error{"the peer runs as user " + std::to_string(peer.uid) + ", not as user " +
                     std::to_string(::geteuid()),
                 EPERM};
  }
  return {};
}

}  // namespace cuewright
