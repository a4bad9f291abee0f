#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include "support/Error.h"

namespace cuewright {

// Unix-domain sockets named by a file in a private directory, as the wake-up
// signal and the event channel use them.

// The address of <directory>/<name>. A path too long for sun_path is reached
// through /proc/self/fd/<n>/<name>, n a descriptor of the directory that the
// address keeps open, so a deep container works like a short one.
class UnixSocketAddress {
 public:
  static Result<UnixSocketAddress> of(const std::filesystem::path& directory,
                                      const std::string& name);

  UnixSocketAddress(UnixSocketAddress&& other) noexcept;
  UnixSocketAddress& operator=(UnixSocketAddress&& other) noexcept;
  ~UnixSocketAddress();

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }
  // The socket file's own path, for messages and for the file itself.
  const std::filesystem::path& path() const { return path_; }

 private:
  UnixSocketAddress() = default;

  sockaddr_un address_{};
  socklen_t length_ = 0;
  int directoryFd_ = -1;
  std::filesystem::path path_;
};

// A socket bound to a file of its own: non-blocking, close-on-exec, the file
// 0600. Destroying it closes the socket and removes the file, unless another
// process has put its own socket there since.
class BoundUnixSocket {
 public:
  // SOCK_STREAM sockets are also listening. A socket file that nobody serves
  // any more (its process is gone) is replaced. A live one is refused with
  // EADDRINUSE in the error's code, and a file that is not a socket with
  // EEXIST; neither is touched.
  static Result<BoundUnixSocket> bind(const UnixSocketAddress& address, int type);

  BoundUnixSocket(BoundUnixSocket&& other) noexcept;
  BoundUnixSocket& operator=(BoundUnixSocket&& other) noexcept;
  ~BoundUnixSocket();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  BoundUnixSocket(int fd, std::filesystem::path path, dev_t device, ino_t inode);
  void release();

  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// A new close-on-exec socket of `type` connected to the address; blocking
// unless `type` includes SOCK_NONBLOCK. The error's code is errno: ENOENT and
// ECONNREFUSED mean that nobody serves the address.
Result<int> connectUnixSocket(const UnixSocketAddress& address, int type);

// Succeeds when the process at the other end of a connected stream socket
// (the one that connected, or the one that listens) runs as this process's
// user; otherwise says which user it is.
Status requireSameUser(int fd);

}  // namespace cuewright
