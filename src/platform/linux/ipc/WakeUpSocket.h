#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/BuildConfig.h"
#include "platform/linux/ipc/UnixSocket.h"
#include "protocol/SharedContainer.h"
#include "protocol/WakeUpSignal.h"
#include "support/MainThreadScheduler.h"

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

// The observing end: the bound socket, readable while signals wait.
// Destroying it removes the socket file (unless a newer observer owns it).
class WakeUpSocket {
 public:
  // One live observer per name: a socket left by an observer that is gone is
  // replaced; one that a live observer holds is an error.
  static Result<std::unique_ptr<WakeUpSocket>> bind(const SharedContainer& container,
                                                    std::string name = config::kWakeUpName);

  int fd() const { return socket_.fd(); }
  // Reads every waiting signal without blocking; true when there was any.
  bool takeSignals();
  const std::filesystem::path& socketPath() const { return socket_.path(); }

 private:
  explicit WakeUpSocket(BoundUnixSocket socket) : socket_(std::move(socket)) {}
  BoundUnixSocket socket_;
};

// The wake-up observer of the core: each observation binds the socket and
// has the main loop watch it, so handlers run on the main thread and no
// thread of ours sits waiting. Observations are made and dropped on the main
// thread.
class WakeUpSocketObserver final : public WakeUpObserver {
 public:
  WakeUpSocketObserver(const SharedContainer& container, MainThreadScheduler& mainThread,
                       std::string name = config::kWakeUpName);

  Result<std::unique_ptr<WakeUpObservation>> observe(std::function<void()> onSignal) override;

 private:
  const SharedContainer& container_;
  MainThreadScheduler& mainThread_;
  std::string name_;
};

}  // namespace cuewright
