#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/Error.h"
#include "support/Json.h"

namespace cuewright {

// The bytes of the event channel between the bridge and its relays: browser
// native-messaging frames (4-byte length in the machine's byte order, then
// the body), so a relay forwards each frame to the browser unchanged; both
// ends split them with FrameReader.

// Largest hello a relay may send; real ones are under 100 bytes.
inline constexpr std::uint32_t kMaxRelayHello = 64 * 1024;

// {"extensionBundleIdentifier": "<id>"}: the first frame a relay sends.
Result<std::string> encodeRelayHello(std::string_view extensionIdentifier);
// The identifier a hello names.
Result<std::string> decodeRelayHello(std::string_view body);

}  // namespace cuewright
