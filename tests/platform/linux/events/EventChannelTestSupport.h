#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "FrameHeader.h"
#include "WaitUntil.h"
#include "config/BuildConfig.h"
#include "platform/linux/events/EventChannelFrames.h"
#include "platform/linux/events/EventSocket.h"
#include "events/MessageDispatch.h"
#include "support/Json.h"

namespace cuewright::testing {

// A relay played by the test: connects, says hello, reads frames.
class RawRelay {
 public:
  explicit RawRelay(const std::filesystem::path& container,
                    std::optional<std::string> serves = std::string(config::kExtensionBundleId)) {
    auto connected = connectToEventSocket(container);
    if (!connected) return;
    fd_ = *connected;
    if (serves) writeFrame(fd_, *encodeRelayHello(*serves));
  }
  ~RawRelay() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawRelay(const RawRelay&) = delete;
  RawRelay& operator=(const RawRelay&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The next frame's body; nothing once the bridge closes the stream, or
  // when no frame comes within the bound.
  std::optional<std::string> next(std::chrono::milliseconds bound = kWaitBound) {
    return readFrame(fd_, bound, 2u * 1024u * 1024u);
  }

  // True when the bridge closes the stream within the bound; what it sent
  // before is read and dropped.
  bool closes(std::chrono::milliseconds bound = kWaitBound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      if (::read(fd_, buffer, sizeof buffer) <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// The text of an event message carrying `payload`, as the dispatcher writes
// it, and that message as a frame to dispatch.
inline std::string eventMessageText(const json::Json& payload) {
  return json::Json{{"name", "cuewright-bridge-event"}, {"userInfo", {{"payload", payload}}}}
      .dump();
}
inline MessageFrame eventMessage(const json::Json& payload) {
  return MessageFrame::ofText(eventMessageText(payload));
}

}  // namespace cuewright::testing
