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
  virtual ~MessageDispatch() = default;
  virtual void dispatchMessage(std::string_view name, std::string_view extensionIdentifier,
                               json::Json userInfo, DispatchCompletion completion) = 0;
};

}  // namespace cuewright
