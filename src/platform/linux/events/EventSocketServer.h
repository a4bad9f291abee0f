#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/ipc/UnixSocket.h"
#include "events/MessageDispatch.h"
#include "support/Clock.h"
#include "support/Error.h"

namespace cuewright {

// The bridge's end of the event channel: a Unix stream socket "events" in the
// shared container (0600, peers of this user only). Each relay first names
// the extension it serves; each dispatched message goes as one frame to every
// relay serving its target.
//
// dispatchMessage never blocks: it writes to each relay without waiting and
// queues what the socket does not take, up to a bound per relay; a relay
// beyond the bound, or whose oldest queued frame has waited longer than the
// lag bound, has stopped reading and is disconnected (it reconnects and gets
// the present, never a clock long gone). The kernel is left only a small
// buffer per relay, so what waits is what the server can see. A dispatch
// completes with success once its whole frame has been written to at least
// one serving relay, and with kNoRelayText once no relay is left that could
// still take the rest of it. The completion runs inside dispatchMessage when
// that is already settled, else later on the server's thread.
//
// That thread accepts relays, reads their hellos, writes what was queued and
// notices hang-ups; it calls nothing of the caller's but completions and the
// joined listener, both outside its lock. Out of descriptors, it leaves new
// connections waiting in the listener's queue for a while rather than spin
// on them.
class EventSocketServer final : public MessageDispatch {
 public:
  struct Options {
    // Unsent bytes a relay may have queued (beyond the kernel's buffer).
    std::size_t maxUnsentBytesPerRelay = 4 * 1024 * 1024;
    // How long a relay's oldest queued frame may wait.
    std::chrono::nanoseconds maxRelayLag = std::chrono::seconds(2);
    // Ages the queued frames (uptimeNs); the system's clock when null.
    const Clock* clock = nullptr;
  };

  static constexpr const char* kNoRelayText = "No browser extension is connected to the bridge.";
  static constexpr const char* kTooLargeText =
      "The event is larger than a browser accepts (1 MiB).";

  // Listens in the container, which must be private (created so when
  // missing; see preparePrivateDirectory). A socket left by a bridge that is gone is
  // replaced; one a running bridge listens on is not.
  static Result<std::shared_ptr<EventSocketServer>> start(const std::filesystem::path& container);
  static Result<std::shared_ptr<EventSocketServer>> start(const std::filesystem::path& container,
                                                          Options options);

  // Dispatches still waiting for their frame complete with kNoRelayText.
  ~EventSocketServer() override;
  EventSocketServer(const EventSocketServer&) = delete;
  EventSocketServer& operator=(const EventSocketServer&) = delete;

  // Writes the message's frame as it is, the same bytes to every relay.
  void dispatchMessage(std::string_view extensionIdentifier, MessageFrame message,
                       DispatchCompletion completion) override;
  // Called on the server's thread after a relay's hello, once a dispatch
  // reaches it.
  void onReceiverJoined(ReceiverJoined joined) override;

  const std::filesystem::path& socketPath() const { return listener_.path(); }
  // Connected relays that have said which extension they serve.
  std::size_t relayCount(std::string_view extensionIdentifier) const;
  // Relays dropped so far for not keeping up (too many bytes, or too late).
  std::size_t slowRelaysDropped() const;

 private:
  struct Relay;
  struct Delivery;
  // Completions settled under the lock, run once it is released.
  using Settled = std::vector<std::function<void()>>;
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  EventSocketServer(Passkey, BoundUnixSocket listener, int wakeEvent, Options options);

 private:
  void run();
  void acceptRelays();
  // Poll's timeout: until the accept pause ends or a relay's queue ages out.
  int nextTimeoutMs() const;
  void readFrom(Relay& relay);
  // The rest take mutex_ from their caller.
  void flush(Relay& relay, Settled& settled);
  void drop(Relay& relay, Settled& settled);
  bool lagging(const Relay& relay, std::uint64_t nowNs) const;
  void dropLagging(Settled& settled);
  enum class Queued { inFull, pending, refused };
  Queued queueFrame(Relay& relay, const std::shared_ptr<const std::string>& frame,
                    const std::shared_ptr<Delivery>& delivery, Settled& settled);
  void wake();

  BoundUnixSocket listener_;
  const int wakeEvent_;
  const Options options_;
  const Clock& clock_;
  // I/O thread only: while out of descriptors, the listener is left alone.
  std::optional<std::chrono::steady_clock::time_point> acceptPausedUntil_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Relay>> relays_;  // removed only by the I/O thread
  std::size_t slowDropped_ = 0;
  std::shared_ptr<const ReceiverJoined> joined_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cuewright
