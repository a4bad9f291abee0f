#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "safari/MessageDispatch.h"
#include "support/Expected.h"

namespace cuewright {

// The bridge's end of the event channel: a Unix stream socket "events" in the
// shared container (0600, peers of this user only). Each relay first names
// the extension it serves; each dispatched message goes as one frame to every
// relay serving its target.
//
// dispatchMessage never blocks: it writes to each relay without waiting and
// queues what the socket does not take, up to a bound per relay; a relay
// beyond the bound has stopped reading and is disconnected. The completion
// runs before dispatchMessage returns, with success when the whole frame went
// to the kernel or into the queue of at least one serving relay.
//
// A thread of its own accepts relays, reads their hellos, flushes queues and
// notices hang-ups; it never calls back into the caller.
class EventSocketServer final : public MessageDispatch {
 public:
  struct Options {
    // Unsent bytes a relay may have queued (beyond the kernel's buffer).
    std::size_t maxUnsentBytesPerRelay = 4 * 1024 * 1024;
  };

  static constexpr const char* kNoRelayText = "No browser extension is connected to the bridge.";
  static constexpr const char* kTooLargeText =
      "The event is larger than a browser accepts (1 MiB).";
  static constexpr const char* kNotJsonText = "The event could not be written as JSON.";

  // Listens in the container (created 0700 when missing). A socket left by a
  // bridge that is gone is replaced; one a running bridge listens on is not.
  static Expected<std::shared_ptr<EventSocketServer>, std::string> start(
      const std::filesystem::path& container);
  static Expected<std::shared_ptr<EventSocketServer>, std::string> start(
      const std::filesystem::path& container, Options options);

  ~EventSocketServer() override;
  EventSocketServer(const EventSocketServer&) = delete;
  EventSocketServer& operator=(const EventSocketServer&) = delete;

  void dispatchMessage(std::string_view name, std::string_view extensionIdentifier,
                       json::Json userInfo, DispatchCompletion completion) override;

  const std::filesystem::path& socketPath() const { return path_; }
  // Connected relays that have said which extension they serve.
  std::size_t relayCount(std::string_view extensionIdentifier) const;
  // Relays dropped so far for not keeping up.
  std::size_t slowRelaysDropped() const;

 private:
  struct Relay;
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  EventSocketServer(Passkey, int listener, int wakeEvent, std::filesystem::path path, dev_t device,
                    ino_t inode, Options options);

 private:
  void run();
  void acceptRelays();
  void readFrom(Relay& relay);
  void flush(Relay& relay);                                 // caller holds mutex_
  void drop(Relay& relay);                                  // caller holds mutex_
  bool queueFrame(Relay& relay, const std::string& frame);  // caller holds mutex_
  void wake();

  const int listener_;
  const int wakeEvent_;
  const std::filesystem::path path_;
  const dev_t device_;
  const ino_t inode_;
  const Options options_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Relay>> relays_;  // removed only by the I/O thread
  std::size_t slowDropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cuewright
