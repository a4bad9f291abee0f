#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/NativeMessageFraming.h"

namespace cuewright {

// Told once per message: nothing on success, else the error's description.
// May run on any thread, including inside dispatchMessage itself.
using DispatchCompletion = std::function<void(std::optional<std::string> errorDescription)>;

// One message as a receiver takes it: a browser native-messaging frame, the
// 4-byte length in the machine's byte order and then the UTF-8 JSON text
// {"name":...,"userInfo":{...}}. Built once; every receiver shares the same
// bytes.
class MessageFrame {
 public:
  // `bytes` starts with kFrameHeaderSize bytes of room for the header, which
  // is filled in here; the JSON text follows.
  explicit MessageFrame(std::string bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size() - kFrameHeaderSize);
    std::memcpy(bytes.data(), &length, kFrameHeaderSize);
    bytes_ = std::make_shared<const std::string>(std::move(bytes));
  }
  static MessageFrame ofText(std::string_view text) {
    std::string bytes(kFrameHeaderSize, '\0');
    bytes.append(text);
    return MessageFrame(std::move(bytes));
  }

  // Header and text.
  std::string_view bytes() const { return *bytes_; }
  std::string_view text() const { return bytes().substr(kFrameHeaderSize); }
  // The bytes, for a receiver that keeps them until they are written.
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// Hands messages to a browser extension identified by its bundle identifier.
class MessageDispatch {
 public:
  // Told (on any thread) the identifier of the extension a receiver serves
  // once it has started to listen, so that what was sent while none was
  // listening can be sent again at once.
  using ReceiverJoined = std::function<void(const std::string& extensionIdentifier)>;

  virtual ~MessageDispatch() = default;
  virtual void dispatchMessage(std::string_view extensionIdentifier, MessageFrame message,
                               DispatchCompletion completion) = 0;
  // One listener; a later call replaces it, an empty one ends the calls. A
  // channel whose receivers never come and go calls nothing.
  virtual void onReceiverJoined(ReceiverJoined) {}
};

}  // namespace cuewright
