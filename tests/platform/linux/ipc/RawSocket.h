#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace cuewright::testing {

// Unix sockets by plain system calls, for peers played by a test
// independently of the product's socket helper. Paths must be short.

inline sockaddr_un rawAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A close-on-exec socket of `type` bound at `path`; -1 when it cannot be.
inline int bindRawSocket(const std::filesystem::path& path, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const sockaddr_un address = rawAddress(path);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// The socket file a process that died leaves behind: nobody serves it.
inline bool leaveDeadSocket(const std::filesystem::path& path, int type) {
  const int fd = bindRawSocket(path, type);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace cuewright::testing
