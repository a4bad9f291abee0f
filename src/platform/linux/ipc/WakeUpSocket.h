#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/BuildConfig.h"
#include "protocol/SharedContainer.h"
#include "protocol/WakeUpSignal.h"
#include "support/Expected.h"

namespace cuewright {

// The wake-up signal is an empty datagram sent to a Unix datagram socket that
// the observer binds in the shared container, named after the wake-up name
// (<container>/<bundle id>.command). The container is the user's own (0700),
// so only the user's processes can signal or observe. A signal nobody
// observes is simply dropped; a full socket buffer already holds a pending
// signal, so dropping another loses nothing.

// Posts the signal. Never blocks or fails: every error is ignored.
class WakeUpSocketPoster final : public WakeUpPoster {
 public:
  explicit WakeUpSocketPoster(const SharedContainer& container,
                              std::string name = config::kWakeUpName);
  ~WakeUpSocketPoster() override;
  WakeUpSocketPoster(const WakeUpSocketPoster&) = delete;
  WakeUpSocketPoster& operator=(const WakeUpSocketPoster&) = delete;

  void post() override;

 private:
  const SharedContainer& container_;
  std::string name_;
  int socket_ = -1;
};

// Observes the signal across processes while it exists; destroying it stops
// the observation and removes the socket. Two ways to use it:
//  - event loop: watch fd() for readability (QSocketNotifier, poll), then
//    call takeSignals();
//  - callback: observe() starts a thread that calls the callback once for
//    each batch of signals that arrive together (a lost or merged signal is
//    harmless). The callback runs on that thread and should only hand work
//    to the main thread.
class WakeUpSocketObserver {
 public:
  using Callback = std::function<void()>;

  // Binds the socket in the container. A socket left by an observer that is
  // gone is replaced; one that a live observer holds is an error.
  static Expected<std::unique_ptr<WakeUpSocketObserver>, std::string> open(
      const SharedContainer& container, std::string name = config::kWakeUpName);

  // open(), then delivery to the callback from a thread of its own.
  static Expected<std::unique_ptr<WakeUpSocketObserver>, std::string> observe(
      const SharedContainer& container, Callback onWakeUp, std::string name = config::kWakeUpName);

  ~WakeUpSocketObserver();
  WakeUpSocketObserver(const WakeUpSocketObserver&) = delete;
  WakeUpSocketObserver& operator=(const WakeUpSocketObserver&) = delete;

  // Readable while signals are waiting.
  int fd() const { return socket_; }
  // Reads every waiting signal without blocking; true when there was any.
  bool takeSignals();

  const std::filesystem::path& socketPath() const { return path_; }

 private:
  WakeUpSocketObserver(int socket, std::filesystem::path path, dev_t device, ino_t inode);
  void startThread(Callback onWakeUp);
  void run(const Callback& onWakeUp);

  int socket_;
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
  int stopEvent_ = -1;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace cuewright
