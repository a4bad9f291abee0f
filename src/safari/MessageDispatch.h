#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace cuewright {

// Told once per message: nothing on success, else the error's description.
// May run on any thread, including inside dispatchMessage itself.
using DispatchCompletion = std::function<void(std::optional<std::string> errorDescription)>;

// Hands named messages to a browser extension identified by its bundle
// identifier.
class MessageDispatch {
 public:
  // Told (on any thread) the identifier of the extension a receiver serves
  // once it has started to listen, so that what was sent while none was
  // listening can be sent again at once.
  using ReceiverJoined = std::function<void(const std::string& extensionIdentifier)>;

  virtual ~MessageDispatch() = default;
  virtual void dispatchMessage(std::string_view name, std::string_view extensionIdentifier,
                               json::Json userInfo, DispatchCompletion completion) = 0;
  // One listener; a later call replaces it, an empty one ends the calls. A
  // channel whose receivers never come and go calls nothing.
  virtual void onReceiverJoined(ReceiverJoined) {}
};

}  // namespace cuewright
