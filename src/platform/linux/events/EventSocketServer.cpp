#include "platform/linux/events/EventSocketServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "extension/NativeMessageFraming.h"
#include "platform/linux/events/EventChannelFrames.h"
#include "platform/linux/events/EventSocket.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Input taken from one relay per turn of the loop, so a relay that floods
// the socket cannot keep the thread from the others.
constexpr int kReadsPerTurn = 4;
constexpr std::size_t kReadChunk = 64 * 1024;

enum class SocketFileState { absent, stale, live, notSocket, unknown };

// Whether a bridge still listens on the socket file: a refused connection
// means its owner is gone. The probe never blocks, even on a full backlog.
SocketFileState probeSocketFile(const fs::path& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? SocketFileState::absent : SocketFileState::unknown;
  if (!S_ISSOCK(st.st_mode)) return SocketFileState::notSocket;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return SocketFileState::unknown;
  const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(probe);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return SocketFileState::live;
  if (error == ECONNREFUSED) return SocketFileState::stale;
  return SocketFileState::unknown;
}

bool ensurePrivateDirectory(const fs::path& directory, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(directory, ec)) return true;
  if (!fs::create_directories(directory, ec) && !fs::is_directory(directory)) {
    error = "Cannot create " + directory.string() + ": " + ec.message();
    return false;
  }
  ::chmod(directory.c_str(), 0700);
  return true;
}

// Sends without blocking or raising SIGPIPE. Bytes sent, or -1 with errno.
ssize_t sendSome(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

struct EventSocketServer::Relay {
  explicit Relay(int fd) : fd(fd) {}
  const int fd;
  // I/O thread only:
  FrameAssembler hello{kMaxRelayHello};
  bool greeted = false;
  // Shared with the dispatching thread, under mutex_:
  std::optional<std::string> serves;
  bool dropped = false;
  std::deque<std::string> unsent;
  std::size_t frontOffset = 0;
  std::size_t unsentBytes = 0;
};

Expected<std::shared_ptr<EventSocketServer>, std::string> EventSocketServer::start(
    const fs::path& container) {
  return start(container, Options{});
}

Expected<std::shared_ptr<EventSocketServer>, std::string> EventSocketServer::start(
    const fs::path& container, Options options) {
  std::string error;
  if (!ensurePrivateDirectory(container, error)) return error;

  const fs::path path = eventSocketPath(container);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return "The event socket path is too long: " + path.string();
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);

  switch (probeSocketFile(path, address)) {
    case SocketFileState::absent:
      break;
    case SocketFileState::stale:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return systemError("Cannot replace the stale event socket " + path.string());
      }
      break;
    case SocketFileState::live:
      return "Another bridge is already listening on " + path.string() + ".";
    case SocketFileState::notSocket:
      return path.string() + " exists and is not a socket; not replacing it.";
    case SocketFileState::unknown:
      return systemError("Cannot check the event socket " + path.string());
  }

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return systemError("Cannot create the event socket");
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = systemError("Cannot bind the event socket " + path.string());
    ::close(listener);
    return error;
  }
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &st) != 0 ||
      ::listen(listener, 64) != 0) {
    error = systemError("Cannot listen on the event socket " + path.string());
    ::close(listener);
    ::unlink(path.c_str());
    return error;
  }
  const int wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeEvent < 0) {
    error = systemError("Cannot create the event socket's wake-up");
    ::close(listener);
    ::unlink(path.c_str());
    return error;
  }

  auto server = std::make_shared<EventSocketServer>(Passkey{}, listener, wakeEvent, path, st.st_dev,
                                                    st.st_ino, options);
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

EventSocketServer::EventSocketServer(Passkey, int listener, int wakeEvent, fs::path path,
                                     dev_t device, ino_t inode, Options options)
    : listener_(listener),
      wakeEvent_(wakeEvent),
      path_(std::move(path)),
      device_(device),
      inode_(inode),
      options_(options) {}

EventSocketServer::~EventSocketServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (const auto& relay : relays_) ::close(relay->fd);
  ::close(listener_);
  ::close(wakeEvent_);
  // Only our own socket: a later bridge may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void EventSocketServer::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeEvent_, &one, sizeof one);
}

void EventSocketServer::dispatchMessage(std::string_view name, std::string_view extensionIdentifier,
                                        json::Json userInfo, DispatchCompletion completion) {
  const auto body = encodeEventMessage(name, userInfo);
  if (!body) {
    completion(std::string(kNotJsonText));
    return;
  }
  if (body->size() > kMaxOutgoingMessage) {
    completion(std::string(kTooLargeText));
    return;
  }
  const std::string framed = frame(*body);

  bool accepted = false;
  bool needsThread = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& relay : relays_) {
      if (relay->dropped || relay->serves != extensionIdentifier) continue;
      const bool taken = queueFrame(*relay, framed);
      accepted = accepted || taken;
      // The thread flushes what is queued and reaps what was dropped.
      needsThread = needsThread || relay->unsentBytes > 0 || relay->dropped;
    }
  }
  if (needsThread) wake();
  if (accepted) {
    completion(std::nullopt);
  } else {
    completion(std::string(kNoRelayText));
  }
}

bool EventSocketServer::queueFrame(Relay& relay, const std::string& frame) {
  std::size_t sent = 0;
  if (relay.unsentBytes == 0) {
    const ssize_t n = sendSome(relay.fd, frame.data(), frame.size());
    if (n < 0 && !wouldBlock(errno)) {
      drop(relay);
      return false;
    }
    sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == frame.size()) return true;
  }
  const std::size_t rest = frame.size() - sent;
  if (relay.unsentBytes + rest > options_.maxUnsentBytesPerRelay) {
    // It has stopped reading; waiting for it would stall every event.
    ++slowDropped_;
    drop(relay);
    return false;
  }
  relay.unsent.push_back(sent == 0 ? frame : frame.substr(sent));
  relay.unsentBytes += rest;
  return true;
}

void EventSocketServer::drop(Relay& relay) {
  if (relay.dropped) return;
  relay.dropped = true;
  relay.unsent.clear();
  relay.frontOffset = 0;
  relay.unsentBytes = 0;
  // Closed by the I/O thread, which may be polling the descriptor right now.
  ::shutdown(relay.fd, SHUT_RDWR);
}

void EventSocketServer::flush(Relay& relay) {
  while (!relay.dropped && !relay.unsent.empty()) {
    const std::string& front = relay.unsent.front();
    const ssize_t n =
        sendSome(relay.fd, front.data() + relay.frontOffset, front.size() - relay.frontOffset);
    if (n < 0) {
      if (!wouldBlock(errno)) drop(relay);
      return;
    }
    relay.frontOffset += static_cast<std::size_t>(n);
    relay.unsentBytes -= static_cast<std::size_t>(n);
    if (relay.frontOffset == front.size()) {
      relay.unsent.pop_front();
      relay.frontOffset = 0;
    }
  }
}

std::size_t EventSocketServer::relayCount(std::string_view extensionIdentifier) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(relays_.begin(), relays_.end(), [&](const auto& r) {
    return !r->dropped && r->serves == extensionIdentifier;
  }));
}

std::size_t EventSocketServer::slowRelaysDropped() const {
  std::lock_guard lock(mutex_);
  return slowDropped_;
}

void EventSocketServer::acceptRelays() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: try again on the next turn
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);  // another user's process: events are private
      continue;
    }
    std::lock_guard lock(mutex_);
    relays_.push_back(std::make_unique<Relay>(fd));
  }
}

void EventSocketServer::readFrom(Relay& relay) {
  enum class Outcome { open, closed, helloDone, badHello } outcome = Outcome::open;
  std::optional<std::string> serves;
  char buffer[kReadChunk];
  for (int i = 0; i < kReadsPerTurn && outcome == Outcome::open; ++i) {
    const ssize_t n = ::recv(relay.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) outcome = Outcome::closed;
      break;
    }
    if (n == 0) {
      outcome = Outcome::closed;
      break;
    }
    if (relay.greeted) continue;  // whatever follows the hello is read and ignored
    relay.hello.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    auto next = relay.hello.next();
    if (next.status == FrameAssembler::Status::tooLong) {
      outcome = Outcome::badHello;
    } else if (next.status == FrameAssembler::Status::message) {
      serves = decodeRelayHello(next.body);
      relay.greeted = true;
      outcome = serves ? Outcome::helloDone : Outcome::badHello;
    }
  }

  std::lock_guard lock(mutex_);
  switch (outcome) {
    case Outcome::open:
      break;
    case Outcome::helloDone:
      relay.serves = std::move(serves);
      break;
    case Outcome::closed:
    case Outcome::badHello:
      drop(relay);
      break;
  }
}

void EventSocketServer::run() {
  std::vector<pollfd> fds;
  std::vector<Relay*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({wakeEvent_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Reap relays that were dropped: nothing polls them now.
      std::erase_if(relays_, [](const std::unique_ptr<Relay>& relay) {
        if (relay->dropped) ::close(relay->fd);
        return relay->dropped;
      });
      for (const auto& relay : relays_) {
        fds.push_back(
            {relay->fd, static_cast<short>(POLLIN | (relay->unsentBytes ? POLLOUT : 0)), 0});
        polled.push_back(relay.get());
      }
    }

    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR

    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wakeEvent_, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) acceptRelays();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short events = fds[i + 2].revents;
      Relay& relay = *polled[i];
      if (events & POLLOUT) {
        std::lock_guard lock(mutex_);
        flush(relay);
      }
      if (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) readFrom(relay);
    }
  }
}

}  // namespace cuewright
