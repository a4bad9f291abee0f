#pragma once

#include <string>
#include <string_view>

#include "extension/NativeMessageHandler.h"

namespace cuewright {

// Why a native host session ended.
enum class NativeHostEnd {
  inputEnded,    // the browser closed our input at a frame boundary
  outputClosed,  // the browser stopped reading our replies
  tooLong,       // a frame announced more than the incoming limit
  truncated,     // the input ended inside a frame
  readFailed,
  writeFailed,
};

// Success for the two ways a browser ends a session; failure for the rest.
int exitStatus(NativeHostEnd end);
std::string_view describe(NativeHostEnd end);

// The reply text for one received frame body: the handler's reply for the
// parsed message, or its reply for no message when the body is not JSON.
// A message whose echoed values would make the reply larger than a browser
// accepts is answered as no message, and is not queued.
std::string answerNativeMessage(std::string_view body, const EnqueueOperation& enqueue,
                                std::string_view bundleIdentifier);

// Reads frames from `inputFd` and writes one reply frame to `outputFd` for
// each, until the input ends or a frame cannot be read or answered. A frame
// that is too long or cut short still gets the no-message reply when the
// output is writable.
NativeHostEnd runNativeHost(int inputFd, int outputFd, const EnqueueOperation& enqueue,
                            std::string_view bundleIdentifier);

}  // namespace cuewright
