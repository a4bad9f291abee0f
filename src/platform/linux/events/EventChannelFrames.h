#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/Error.h"
#include "support/Json.h"

namespace cuewright {

// The bytes of the event channel between the bridge and its relays: browser
// native-messaging frames (4-byte length in the machine's byte order, then
// the body), so a relay forwards each frame to the browser unchanged.

// Largest hello a relay may send; real ones are under 100 bytes.
inline constexpr std::uint32_t kMaxRelayHello = 64 * 1024;

// Splits a byte stream into frame bodies as bytes arrive, without blocking.
// Holds at most one unfinished frame plus what was appended after it.
class FrameAssembler {
 public:
  enum class Status { message, needMore, tooLong };
  struct Result {
    Status status = Status::needMore;
    std::string body;  // only for Status::message
  };

  explicit FrameAssembler(std::uint32_t maxLength) : maxLength_(maxLength) {}

  void append(std::string_view bytes);
  // The next complete body. Once a header announces more than the limit the
  // stream is unusable and every later call says tooLong.
  Result next();
  // Bytes received but not yet returned (a partial frame at the end).
  std::size_t pendingBytes() const { return buffer_.size() - offset_; }

 private:
  std::uint32_t maxLength_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool tooLong_ = false;
};

// {"extensionBundleIdentifier": "<id>"}: the first frame a relay sends.
Result<std::string> encodeRelayHello(std::string_view extensionIdentifier);
// The identifier a hello names.
Result<std::string> decodeRelayHello(std::string_view body);

}  // namespace cuewright
