// cuewright-event-relay: the browser's native messaging host for the bridge's
// events. Connects to the bridge's event socket, names the extension it
// serves and forwards every event frame to stdout, in order. Runs until the
// browser closes stdin or stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "CommandLine.h"
#include "config/BuildConfig.h"
#include "extension/NativeMessageFraming.h"
#include "platform/linux/events/EventChannelFrames.h"
#include "platform/linux/events/EventSocket.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/UnixSocket.h"

namespace cuewright {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr const char* kUsage =
    "Usage: cuewright-event-relay [browser arguments...]\n"
    "\n"
    "Native messaging host that carries the Cuewright Sync Bridge's events to the\n"
    "browser extension. Started by the browser; connects to the bridge's event\n"
    "socket in the shared container (retrying once a second while the bridge is not\n"
    "running), writes each event to stdout as one native message, and exits when\n"
    "the browser closes stdin. A listener that runs as another user is not read.\n"
    "Arguments the browser passes are ignored; any other option is refused.\n"
    "\n"
    "  -h, --help       show this text\n"
    "  -V, --version    show the version\n"
    "\n"
    "Environment: CUEWRIGHT_GROUP_CONTAINER, XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME\n"
    "choose the shared container, as for the bridge.\n";

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

Status installSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error::fromErrno("cannot watch for signals");
  }
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return Error::fromErrno("cannot handle SIGINT and SIGTERM");
  }
  return {};
}

class Relay {
 public:
  explicit Relay(std::filesystem::path container) : container_(std::move(container)) {}
  ~Relay() { disconnect(); }

  // Exit status: 0 when the browser went away or we were asked to stop.
  int run() {
    for (;;) {
      if (socket_ < 0 && Clock::now() >= nextAttempt_) connect();

      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {socket_, POLLIN, 0}};
      const nfds_t count = socket_ >= 0 ? 3 : 2;
      int timeoutMs = -1;
      if (socket_ < 0) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - Clock::now());
        timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
      }
      if (::poll(fds, count, timeoutMs) < 0) {
        if (errno == EINTR) continue;
        std::perror("cuewright-event-relay: poll");
        return 1;
      }
      if (fds[1].revents) return 0;
      if (fds[0].revents && !drainStdin()) return 0;
      if (count == 3 && fds[2].revents && !forwardEvents()) return 0;
    }
  }

 private:
  void connect() {
    nextAttempt_ = Clock::now() + kRetryInterval;
    // Never blocking: a bridge whose queue of new connections is full (busy,
    // or stopped) refuses at once and is tried again, and stdin is watched
    // all the while.
    auto connected = connectToEventSocket(container_, /*nonBlocking=*/true);
    if (!connected) {
      sayOnce("waiting for the bridge (" +
              (connected.error().code == EAGAIN ? "it takes no new connections now"
                                                : connected.error().message) +
              ")");
      return;
    }
    socket_ = *connected;
    // Only a listener of our own user is the bridge; anyone else could feed
    // the browser whatever they like.
    if (const auto own = requireSameUser(socket_); !own) {
      sayOnce("not reading " + eventSocketPath(container_).string() + ": " + own.error().message);
      disconnect();
      return;
    }
    // The socket is fresh, so its buffer takes this small frame at once.
    const auto hello = encodeRelayHello(config::kExtensionBundleId);
    if (!hello || !FrameWriter(socket_).write(*hello)) {
      disconnect();
      return;
    }
    frames_ = FrameReader(kMaxOutgoingMessage, kMaxOutgoingMessage);
    said_.clear();
  }

  // One line for each new reason, not one a second.
  void sayOnce(const std::string& what) {
    if (what == said_) return;
    said_ = what;
    std::fprintf(stderr, "cuewright-event-relay: %s\n", what.c_str());
  }

  void disconnect() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  // Whatever the browser sends is read and ignored. False once stdin ends.
  bool drainStdin() {
    char buffer[kReadChunk];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;
  }

  // False once stdout is closed.
  bool forwardEvents() {
    char buffer[kReadChunk];
    const ssize_t n = ::read(socket_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      // The bridge went away; a frame cut short is never forwarded.
      disconnect();
      nextAttempt_ = Clock::now();
      return true;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    for (;;) {
      auto next = frames_.next(bytes);
      if (next.status == FrameReadStatus::needMore) return true;
      if (next.status == FrameReadStatus::tooLong) {
        std::fprintf(stderr, "cuewright-event-relay: the bridge sent a frame over 1 MiB\n");
        disconnect();
        nextAttempt_ = Clock::now() + kRetryInterval;
        return true;
      }
      if (!stdout_.write(next.body)) return false;
    }
  }

  const std::filesystem::path container_;
  int socket_ = -1;
  Clock::time_point nextAttempt_ = Clock::now();
  std::string said_;
  FrameReader frames_{kMaxOutgoingMessage, kMaxOutgoingMessage};
  FrameWriter stdout_{STDOUT_FILENO};
};

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  using namespace cuewright;
  // Browsers pass their own arguments (the caller's origin, a window handle,
  // a manifest path and an extension ID); only our two options mean anything.
  if (const auto parsed = cli::parse(argc, argv, cli::kBrowserHostOptions, true); !parsed) {
    return cli::refuse("cuewright-event-relay", parsed.error().message);
  } else if (parsed->has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  } else if (parsed->has("--version")) {
    return cli::printVersion("cuewright-event-relay");
  }
  if (const auto signals = installSignals(); !signals) {
    std::fprintf(stderr, "cuewright-event-relay: %s\n", signals.error().message.c_str());
    return 1;
  }
  const auto container = EnvironmentContainer::resolve(&EnvironmentContainer::processEnvironment);
  if (!container) {
    std::fprintf(stderr,
                 "cuewright-event-relay: no shared container (CUEWRIGHT_GROUP_CONTAINER is empty, "
                 "or neither XDG_RUNTIME_DIR nor HOME is usable)\n");
    return 1;
  }
  return Relay(*container).run();
}
