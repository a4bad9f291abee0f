// The event socket's one thread and all it owns (relays, their waiting
// frames, the dispatches waiting on them) in one file, past the usual
// length: every lock taken and every completion settled is in one place.

#include "platform/linux/events/EventSocketServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>

#include "extension/NativeMessageFraming.h"
#include "platform/linux/events/EventChannelFrames.h"
#include "platform/linux/events/EventSocket.h"
#include "support/PrivateDirectory.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

// Input taken from one relay per turn of the loop, so a relay that floods
// the socket cannot keep the thread from the others.
constexpr int kReadsPerTurn = 4;
constexpr std::size_t kReadChunk = 64 * 1024;

// The kernel's share of a relay's backlog (it doubles this): a few small
// events. Whatever else the relay has not read waits in the server, where
// its age is known.
constexpr int kRelaySendBuffer = 4096;

// Out of descriptors, a pending connection cannot be taken and keeps the
// listener readable; it waits this long before the next try.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int ceilMs(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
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

// One dispatch's completion, shared by the relays that still hold its frame.
// Settled once: by the first relay that takes the whole frame, or with the
// error when the last one that held it is dropped. Under mutex_.
struct EventSocketServer::Delivery {
  DispatchCompletion completion;
  int holders = 0;
  bool settled = false;

  void succeed(Settled& settledCalls) { settle(settledCalls, std::nullopt); }
  void lose(Settled& settledCalls) {
    if (--holders == 0) settle(settledCalls, std::string(kNoRelayText));
  }
  void settle(Settled& settledCalls, std::optional<std::string> error) {
    if (settled) return;
    settled = true;
    settledCalls.push_back(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
  }
};

struct EventSocketServer::Relay {
  struct Unsent {
    std::shared_ptr<const std::string> frame;
    std::shared_ptr<Delivery> delivery;
    std::uint64_t queuedAtNs = 0;
  };

  explicit Relay(int fd) : fd(fd) {}
  ~Relay() { ::close(fd); }
  const int fd;
  // I/O thread only:
  FrameReader hello{kMaxRelayHello, kMaxRelayHello};
  bool greeted = false;
  // Shared with the dispatching thread, under mutex_:
  std::optional<std::string> serves;
  bool dropped = false;
  std::deque<Unsent> unsent;
  std::size_t frontOffset = 0;  // bytes of the front frame already sent
  std::size_t unsentBytes = 0;
};

namespace {

void runAll(std::vector<std::function<void()>>& calls) {
  for (auto& call : calls) call();
  calls.clear();
}

}  // namespace

Result<std::shared_ptr<EventSocketServer>> EventSocketServer::start(const fs::path& container) {
  return start(container, Options{});
}

Result<std::shared_ptr<EventSocketServer>> EventSocketServer::start(const fs::path& container,
                                                                    Options options) {
  if (auto prepared = preparePrivateDirectory(container); !prepared) return prepared.error();
  const auto address = UnixSocketAddress::of(container, kEventSocketName);
  if (!address) return address.error();
  auto listener = BoundUnixSocket::bind(*address, SOCK_STREAM);
  if (!listener) {
    if (listener.error().code != EADDRINUSE) return listener.error();
    return Error{"another bridge is already listening on " + address->path().string(), EADDRINUSE};
  }
  const int wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeEvent < 0) return Error::fromErrno("cannot create the event socket's wake-up");

  auto server = std::make_shared<EventSocketServer>(Passkey{}, std::move(listener).value(),
                                                    wakeEvent, options);
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

EventSocketServer::EventSocketServer(Passkey, BoundUnixSocket listener, int wakeEvent,
                                     Options options)
    : listener_(std::move(listener)),
      wakeEvent_(wakeEvent),
      options_(options),
      clock_(options.clock ? *options.clock : SystemClock::instance()) {}

EventSocketServer::~EventSocketServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  Settled settled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& relay : relays_) drop(*relay, settled);
  }
  runAll(settled);
  relays_.clear();
  ::close(wakeEvent_);
}

void EventSocketServer::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeEvent_, &one, sizeof one);
}

void EventSocketServer::dispatchMessage(std::string_view extensionIdentifier, MessageFrame message,
                                        DispatchCompletion completion) {
  if (message.text().size() > kMaxOutgoingMessage) {
    completion(std::string(kTooLargeText));
    return;
  }
  const std::shared_ptr<const std::string>& framed = message.shared();
  const auto delivery = std::make_shared<Delivery>();
  delivery->completion = std::move(completion);

  Settled settled;
  bool needsThread = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& relay : relays_) {
      if (relay->dropped || relay->serves != extensionIdentifier) continue;
      const Queued queued = queueFrame(*relay, framed, delivery, settled);
      if (queued == Queued::inFull) delivery->succeed(settled);
      // The thread writes what is queued and reaps what was dropped.
      needsThread = needsThread || queued != Queued::inFull;
    }
    if (delivery->holders == 0) delivery->settle(settled, std::string(kNoRelayText));
  }
  if (needsThread) wake();
  runAll(settled);
}

EventSocketServer::Queued EventSocketServer::queueFrame(
    Relay& relay, const std::shared_ptr<const std::string>& frame,
    const std::shared_ptr<Delivery>& delivery, Settled& settled) {
  std::size_t sent = 0;
  if (relay.unsent.empty()) {
    const ssize_t n = sendSome(relay.fd, frame->data(), frame->size());
    if (n < 0 && !wouldBlock(errno)) {
      drop(relay, settled);
      return Queued::refused;
    }
    sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (sent == frame->size()) return Queued::inFull;
  }
  const std::size_t rest = frame->size() - sent;
  const std::uint64_t now = clock_.uptimeNs();
  if (relay.unsentBytes + rest > options_.maxUnsentBytesPerRelay || lagging(relay, now)) {
    // It has stopped reading; waiting for it would stall every event, and
    // what it would read next is long past.
    ++slowDropped_;
    drop(relay, settled);
    return Queued::refused;
  }
  if (relay.unsent.empty()) relay.frontOffset = sent;
  relay.unsent.push_back({frame, delivery, now});
  relay.unsentBytes += rest;
  ++delivery->holders;
  return Queued::pending;
}

void EventSocketServer::drop(Relay& relay, Settled& settled) {
  if (relay.dropped) return;
  relay.dropped = true;
  for (const auto& unsent : relay.unsent) unsent.delivery->lose(settled);
  relay.unsent.clear();
  relay.frontOffset = 0;
  relay.unsentBytes = 0;
  // Closed by the I/O thread, which may be polling the descriptor right now.
  ::shutdown(relay.fd, SHUT_RDWR);
}

bool EventSocketServer::lagging(const Relay& relay, std::uint64_t nowNs) const {
  if (relay.dropped || relay.unsent.empty()) return false;
  const std::uint64_t queuedAt = relay.unsent.front().queuedAtNs;
  return nowNs > queuedAt &&
         nowNs - queuedAt > static_cast<std::uint64_t>(options_.maxRelayLag.count());
}

void EventSocketServer::dropLagging(Settled& settled) {
  std::optional<std::uint64_t> now;  // read only when some frame waits
  for (const auto& relay : relays_) {
    if (relay->dropped || relay->unsent.empty()) continue;
    if (!now) now = clock_.uptimeNs();
    if (!lagging(*relay, *now)) continue;
    ++slowDropped_;
    drop(*relay, settled);
  }
}

void EventSocketServer::flush(Relay& relay, Settled& settled) {
  while (!relay.dropped && !relay.unsent.empty()) {
    const Relay::Unsent& front = relay.unsent.front();
    const std::string& bytes = *front.frame;
    const ssize_t n =
        sendSome(relay.fd, bytes.data() + relay.frontOffset, bytes.size() - relay.frontOffset);
    if (n < 0) {
      if (!wouldBlock(errno)) drop(relay, settled);
      return;
    }
    relay.frontOffset += static_cast<std::size_t>(n);
    relay.unsentBytes -= static_cast<std::size_t>(n);
    if (relay.frontOffset == bytes.size()) {
      --front.delivery->holders;
      front.delivery->succeed(settled);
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
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The connection stays queued, and the listener readable: polling it
      // again at once would spin until a descriptor is free.
      if (outOfDescriptors(errno)) {
        acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
      }
      return;
    }
    if (!requireSameUser(fd)) {
      ::close(fd);  // another user's process: events are private
      continue;
    }
    [[maybe_unused]] const int ignored =
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRelaySendBuffer, sizeof kRelaySendBuffer);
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
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    auto next = relay.hello.next(bytes);
    if (next.status == FrameReadStatus::tooLong) {
      outcome = Outcome::badHello;
    } else if (next.status == FrameReadStatus::message) {
      auto hello = decodeRelayHello(next.body);
      relay.greeted = true;
      outcome = hello ? Outcome::helloDone : Outcome::badHello;
      if (hello) serves = std::move(hello).value();
    }
  }

  Settled settled;
  std::shared_ptr<const ReceiverJoined> joined;
  {
    std::lock_guard lock(mutex_);
    switch (outcome) {
      case Outcome::open:
        break;
      case Outcome::helloDone:
        relay.serves = serves;
        joined = joined_;
        break;
      case Outcome::closed:
      case Outcome::badHello:
        drop(relay, settled);
        break;
    }
  }
  runAll(settled);
  if (joined && *joined) (*joined)(*serves);
}

void EventSocketServer::onReceiverJoined(ReceiverJoined joined) {
  auto shared = std::make_shared<const ReceiverJoined>(std::move(joined));
  std::lock_guard lock(mutex_);
  joined_ = std::move(shared);
}

int EventSocketServer::nextTimeoutMs() const {
  int timeout = -1;
  const auto sooner = [&timeout](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
  if (acceptPausedUntil_) sooner(ceilMs(*acceptPausedUntil_ - std::chrono::steady_clock::now()));
  std::optional<std::uint64_t> now;
  for (const auto& relay : relays_) {
    if (relay->dropped || relay->unsent.empty()) continue;
    if (!now) now = clock_.uptimeNs();
    const std::uint64_t queuedAt = relay->unsent.front().queuedAtNs;
    const auto waited = std::chrono::nanoseconds(*now > queuedAt ? *now - queuedAt : 0);
    // One millisecond past the bound, so the turn that wakes finds it lagging.
    sooner(ceilMs(options_.maxRelayLag - waited) + 1);
  }
  return timeout;
}

void EventSocketServer::run() {
  std::vector<pollfd> fds;
  std::vector<Relay*> polled;
  Settled settled;
  for (;;) {
    if (acceptPausedUntil_ && std::chrono::steady_clock::now() >= *acceptPausedUntil_) {
      acceptPausedUntil_.reset();
    }
    fds.clear();
    polled.clear();
    fds.push_back({wakeEvent_, POLLIN, 0});
    const bool accepting = !acceptPausedUntil_;
    if (accepting) fds.push_back({listener_.fd(), POLLIN, 0});
    const std::size_t firstRelay = fds.size();
    int timeoutMs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      dropLagging(settled);
      // Reap relays that were dropped: nothing polls them now.
      std::erase_if(relays_, [](const std::unique_ptr<Relay>& relay) { return relay->dropped; });
      for (const auto& relay : relays_) {
        fds.push_back(
            {relay->fd, static_cast<short>(POLLIN | (relay->unsentBytes ? POLLOUT : 0)), 0});
        polled.push_back(relay.get());
      }
      timeoutMs = nextTimeoutMs();
    }
    runAll(settled);

    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) continue;  // EINTR

    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wakeEvent_, &count, sizeof count);
    }
    if (accepting && (fds[1].revents & POLLIN)) acceptRelays();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short events = fds[firstRelay + i].revents;
      Relay& relay = *polled[i];
      if (events & POLLOUT) {
        {
          std::lock_guard lock(mutex_);
          flush(relay, settled);
        }
        runAll(settled);
      }
      if (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) readFrom(relay);
    }
  }
}

}  // namespace cuewright
