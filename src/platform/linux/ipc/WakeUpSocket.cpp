/*
 * Carries a wake-up between processes as an empty datagram, where only the arrival counts. The
 * posting end works out the address afresh at each post and lets failures pass, while the
 * observing end binds the socket file and gives its descriptor to the main loop. Once that is
 * readable, the waiting datagrams are drained before the handler runs, so several posts can merge
 * into one call. An observation owns both the socket and its watch.
 */
#include "platform/linux/ipc/WakeUpSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace cuewright {
namespace {

int openDatagramSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// A result of 0 is a received empty datagram here, not an end of stream, so it counts as a signal.
// With three posts waiting, recv gives 0 three times, then fails with EAGAIN, and the caller sees
// a single true.
bool readAllSignals(int socket) {
  bool any = false;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket, &byte, sizeof byte, MSG_DONTWAIT);
    if (n >= 0) {
      any = true;
    } else if (errno != EINTR) {
      return any;
    }
  }
}

// The socket and its watch; the watch goes first, so no call starts once the
// socket is gone.
class SocketObservation final : public WakeUpObservation {
 public:
  SocketObservation(std::unique_ptr<WakeUpSocket> socket, MainThreadScheduler& mainThread,
                    std::function<void()> onSignal)
      : socket_(std::move(socket)) {
    // Shared, so a handler that drops the observation is not destroyed while
    // it runs.
    auto handler = std::make_shared<std::function<void()>>(std::move(onSignal));
    WakeUpSocket* socketOfWatch = socket_.get();
    watch_ = mainThread.watchReadable(socketOfWatch->fd(), [socketOfWatch, handler] {
      // Draining comes before the handler, so a post made while the handler runs stays in the
      // socket and makes it readable again.
      if (!socketOfWatch->takeSignals()) return;
      // This local copy keeps the function alive even when the handler destroys the watch and the
      // captures with it.
      const auto keep = handler;
      (*keep)();
    });
  }
  ~SocketObservation() override { watch_.reset(); }

 private:
  std::unique_ptr<WakeUpSocket> socket_;
  std::unique_ptr<ReadableWatch> watch_;
};

}  // namespace

// ---- Poster -----------------------------------------------------------------

WakeUpSocketPoster::WakeUpSocketPoster(const SharedContainer& container, std::string name)
    : container_(container), name_(std::move(name)), socket_(openDatagramSocket()) {}

WakeUpSocketPoster::~WakeUpSocketPoster() {
  if (socket_ >= 0) ::close(socket_);
}

// The socket is never connected, so an observer that binds later, or replaces an earlier one, is
// reached by the next post.
void WakeUpSocketPoster::post() {
  const auto directory = container_.location();
  if (!directory || socket_ < 0) return;
  const auto address = UnixSocketAddress::of(*directory, name_);
  if (!address) return;
  // Nobody observing (ENOENT, ECONNREFUSED) or a full buffer (EAGAIN, a
  // signal is already waiting): nothing to do either way.
  ::sendto(socket_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, address->get(), address->length());
}

// ---- Observing end ----------------------------------------------------------

Result<std::unique_ptr<WakeUpSocket>> WakeUpSocket::bind(const SharedContainer& container,
                                                         std::string name) {
  const auto directory = container.location();
  if (!directory) return Error{"cannot observe the wake-up signal: no shared container"};
  const auto address = UnixSocketAddress::of(*directory, name);
  if (!address) return address.error();
  auto bound = BoundUnixSocket::bind(*address, SOCK_DGRAM);
  if (!bound) {
    // The code is passed on with the new text, so callers can still tell this case apart.
    if (bound.error().code == EADDRINUSE) {
      return Error{"the wake-up signal is already observed at " + address->path().string(),
                   EADDRINUSE};
    }
    return bound.error();
  }
  return std::unique_ptr<WakeUpSocket>(new WakeUpSocket(std::move(bound).value()));
}

bool WakeUpSocket::takeSignals() {
  return readAllSignals(socket_.fd());
}

// ---- Observer ---------------------------------------------------------------

WakeUpSocketObserver::WakeUpSocketObserver(const SharedContainer& container,
                                           MainThreadScheduler& mainThread, std::string name)
    : container_(container), mainThread_(mainThread), name_(std::move(name)) {}

Result<std::unique_ptr<WakeUpObservation>> WakeUpSocketObserver::observe(
    std::function<void()> onSignal) {
  auto socket = WakeUpSocket::bind(container_, name_);
  if (!socket) return socket.error();
  return std::unique_ptr<WakeUpObservation>(std::make_unique<SocketObservation>(
      std::move(socket).value(), mainThread_, std::move(onSignal)));
}

}  // namespace cuewright
