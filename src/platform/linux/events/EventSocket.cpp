#include "platform/linux/events/EventSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cuewright {

Expected<int, EventSocketConnectError> connectToEventSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return EventSocketConnectError{ENAMETOOLONG, "The socket path is too long: " + text};
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return EventSocketConnectError{errno, std::strerror(errno)};
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    return EventSocketConnectError{error, text + ": " + std::strerror(error)};
  }
  return fd;
}

}  // namespace cuewright
