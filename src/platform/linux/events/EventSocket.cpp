#include "platform/linux/events/EventSocket.h"

#include "platform/linux/ipc/UnixSocket.h"

namespace cuewright {

Result<int> connectToEventSocket(const std::filesystem::path& container) {
  const auto address = UnixSocketAddress::of(container, kEventSocketName);
  if (!address) return address.error();
  return connectUnixSocket(*address, SOCK_STREAM);
}

}  // namespace cuewright
