/*
 * Connects to the event socket in a container, returning an address error before any connection is
 * tried.
 */
#include "platform/linux/events/EventSocket.h"

#include "platform/linux/ipc/UnixSocket.h"

namespace cuewright {

Result<int> connectToEventSocket(const std::filesystem::path& container, bool nonBlocking) {
  const auto address = UnixSocketAddress::of(container, kEventSocketName);
  if (!address) return address.error();
  return connectUnixSocket(*address, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0));
}

}  // namespace cuewright
