#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "extension/NativeMessageHandler.h"
#include "support/Error.h"

namespace cuewright {

// The most JSON values (scalars, arrays and objects) a message may hold. A
// tree costs about a hundred bytes per value however short its text (`{},`
// is three bytes), so this, with the kept body size, bounds what parsing a
// message can cost. Commands hold a few dozen.
inline constexpr std::size_t kMaxMessageValues = 10000;

// The reply text for one received frame body: the handler's reply for the
// parsed message, or its reply for no message when the body is not JSON, is
// longer than kMaxKeptMessage, nests deeper than json::kMaxNestingDepth or
// holds more than kMaxMessageValues values (parsing stops at the first value
// past those bounds, building no more of the tree). A message whose echoed
// values would make the reply larger than a browser accepts is answered as no
// message, and is not queued.
std::string answerNativeMessage(std::string_view body, const EnqueueOperation& enqueue,
                                std::string_view bundleIdentifier);

// Reads frames from `inputFd` and writes one reply frame to `outputFd` for
// each, until the input ends. A message over kMaxKeptMessage is read, dropped
// and answered as no message; reading goes on. Success when the input ends at
// a frame boundary or the reader of our output goes away. A frame that is too
// long (error code EMSGSIZE) or cut short ends the session with an error,
// after the no-message reply when the output is still writable.
Status runNativeHost(int inputFd, int outputFd, const EnqueueOperation& enqueue,
                     std::string_view bundleIdentifier);

}  // namespace cuewright
