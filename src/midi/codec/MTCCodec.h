#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/Json.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

// Order of the pieces of a quarter-frame sequence; a full frame has none.
enum class MTCDirection { unknown, forward, reverse };

// "unknown", "forward" or "reverse".
const char* toString(MTCDirection direction);

// One received MIDI Time Code position.
struct MTCDecodedPosition {
  CWTimecode timecode;
  CWTimebase timebase;
  std::uint8_t rateCode = 0;  // as received, 0-3
  MTCDirection direction = MTCDirection::unknown;
  std::string source;  // "quarter-frame" or "full-frame"

  friend bool operator==(const MTCDecodedPosition&, const MTCDecodedPosition&) = default;
};

inline constexpr const char* kMTCSourceQuarterFrame = "quarter-frame";
inline constexpr const char* kMTCSourceFullFrame = "full-frame";

json::Json toJson(const MTCDecodedPosition& position);

// Stateless MIDI Time Code encoders and the full-frame decoder.
namespace MTCCodec {

// The received rate code (low two bits) refined by the configured timebase:
// the hint can tell 23.976 from 24 and 29.97 from 30, never the frame count.
CWTimebase timebase(std::uint8_t rateCode, const std::optional<CWTimebase>& hint);

// Data byte of quarter-frame piece 0-7 of the timecode, sent unchanged.
std::uint8_t quarterFrameData(int piece, const CWTimecode& timecode, const CWTimebase& timebase);

// 0xF1 and the data byte.
std::array<std::uint8_t, 2> quarterFrameMessage(int piece, const CWTimecode& timecode,
                                                const CWTimebase& timebase);

// F0 7F dd 01 01 hr mn sc fr F7; the timecode must be valid for the timebase.
std::array<std::uint8_t, 10> fullFrameMessage(const CWTimecode& timecode,
                                              const CWTimebase& timebase, std::uint8_t deviceID);

// One complete system-exclusive message, F0 to F7. Nothing unless it is a
// full-frame message whose time is valid for the resolved timebase.
std::optional<MTCDecodedPosition> decodeFullFrame(std::span<const std::uint8_t> message,
                                                  const std::optional<CWTimebase>& timebaseHint);

}  // namespace MTCCodec
}  // namespace cuewright
