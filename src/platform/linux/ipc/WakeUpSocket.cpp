#include "platform/linux/ipc/WakeUpSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace cuewright {
namespace {

namespace fs = std::filesystem;

// The address of <directory>/<name>. A path too long for sun_path is reached
// through an open descriptor of its directory instead.
class SocketAddress {
 public:
  SocketAddress(const fs::path& directory, const std::string& name) {
    std::string path = (directory / name).string();
    if (path.size() >= sizeof address_.sun_path) {
      directoryFd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (directoryFd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(directoryFd_) + "/" + name;
      if (path.size() >= sizeof address_.sun_path) return;
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  ~SocketAddress() {
    if (directoryFd_ >= 0) ::close(directoryFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool valid() const { return length_ > 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return length_; }

 private:
  sockaddr_un address_{};
  socklen_t length_ = 0;
  int directoryFd_ = -1;
};

int openDatagramSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Whether some process still receives on the socket at the address.
bool someoneObserves(const SocketAddress& address) {
  const int probe = openDatagramSocket();
  if (probe < 0) return false;
  const bool connected = ::connect(probe, address.get(), address.length()) == 0;
  ::close(probe);
  return connected;
}

std::string errorText(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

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

}  // namespace

// ---- Poster -----------------------------------------------------------------

WakeUpSocketPoster::WakeUpSocketPoster(const SharedContainer& container, std::string name)
    : container_(container), name_(std::move(name)), socket_(openDatagramSocket()) {}

WakeUpSocketPoster::~WakeUpSocketPoster() {
  if (socket_ >= 0) ::close(socket_);
}

void WakeUpSocketPoster::post() {
  const auto directory = container_.location();
  if (!directory || socket_ < 0) return;
  const SocketAddress address(*directory, name_);
  if (!address.valid()) return;
  // Nobody observing (ENOENT, ECONNREFUSED) or a full buffer (EAGAIN, a
  // signal is already waiting): nothing to do either way.
  ::sendto(socket_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, address.get(), address.length());
}

// ---- Observer ---------------------------------------------------------------

// What the delivery thread uses; shared so that the thread may outlive an
// observer destroyed from its own callback.
struct WakeUpSocketObserver::Thread {
  struct State {
    int socket = -1;
    int stop = -1;
    Callback onWakeUp;
    ~State() {
      if (socket >= 0) ::close(socket);
      if (stop >= 0) ::close(stop);
    }
  };
  std::shared_ptr<State> state;
  std::thread thread;

  static void run(const std::shared_ptr<State>& state) {
    pollfd fds[2] = {{state->socket, POLLIN, 0}, {state->stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (readAllSignals(state->socket) && state->onWakeUp) state->onWakeUp();
    }
  }
};

WakeUpSocketObserver::WakeUpSocketObserver(int socket, fs::path path, dev_t device, ino_t inode)
    : socket_(socket), path_(std::move(path)), device_(device), inode_(inode) {}

Expected<std::unique_ptr<WakeUpSocketObserver>, std::string> WakeUpSocketObserver::open(
    const SharedContainer& container, std::string name) {
  const auto directory = container.location();
  if (!directory) return std::string("no shared container");
  const fs::path path = *directory / name;
  const SocketAddress address(*directory, name);
  if (!address.valid()) return "socket path too long: " + path.string();
  const int socket = openDatagramSocket();
  if (socket < 0) return errorText("cannot create a socket for", path, errno);
  if (::bind(socket, address.get(), address.length()) != 0) {
    const int error = errno;
    // A socket left behind by an observer that is gone is taken over.
    const bool takenOver = error == EADDRINUSE && !someoneObserves(address) &&
                           ::unlink(path.c_str()) == 0 &&
                           ::bind(socket, address.get(), address.length()) == 0;
    if (!takenOver) {
      ::close(socket);
      if (error == EADDRINUSE) return "the wake-up signal is already observed at " + path.string();
      return errorText("cannot bind", path, error);
    }
  }
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    ::close(socket);
    return errorText("cannot find", path, error);
  }
  return std::unique_ptr<WakeUpSocketObserver>(
      new WakeUpSocketObserver(socket, path, st.st_dev, st.st_ino));
}

Expected<std::unique_ptr<WakeUpSocketObserver>, std::string> WakeUpSocketObserver::observe(
    const SharedContainer& container, Callback onWakeUp, std::string name) {
  auto observer = open(container, std::move(name));
  if (!observer) return observer;
  auto owned = std::move(observer).value();
  owned->startThread(std::move(onWakeUp));
  if (!owned->thread_) return std::string("cannot start the wake-up thread");
  return owned;
}

void WakeUpSocketObserver::startThread(Callback onWakeUp) {
  auto state = std::make_shared<Thread::State>();
  state->socket = ::fcntl(socket_, F_DUPFD_CLOEXEC, 0);
  state->stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  state->onWakeUp = std::move(onWakeUp);
  if (state->socket < 0 || state->stop < 0) return;
  auto thread = std::make_unique<Thread>();
  thread->state = state;
  thread->thread = std::thread([state] { Thread::run(state); });
  thread_ = std::move(thread);
}

WakeUpSocketObserver::~WakeUpSocketObserver() {
  if (thread_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(thread_->state->stop, &one, sizeof one);
    if (thread_->thread.get_id() == std::this_thread::get_id()) {
      thread_->thread.detach();  // destroyed from its own callback
    } else {
      thread_->thread.join();
    }
  }
  ::close(socket_);
  // Only our own socket: a newer observer may have taken the name.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

bool WakeUpSocketObserver::takeSignals() {
  return readAllSignals(socket_);
}

}  // namespace cuewright
