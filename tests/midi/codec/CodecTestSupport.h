#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "midi/codec/MIDIByteStreamParser.h"
#include "midi/codec/MMCCodec.h"
#include "midi/codec/MTCCodec.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright {

using Bytes = std::vector<std::uint8_t>;
using TB = CWTimebase;
using Hint = std::optional<CWTimebase>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline const CWTimebase kAllRates[] = {TB::fps23976,   TB::fps24,     TB::fps25,
                                       TB::fps2997NDF, TB::fps2997DF, TB::fps30};

// Day-long properties visit every frame in optimised builds. Sanitizer and
// debug builds, many times slower, take a prime stride: coprime with 24, 25
// and 30, so every frames value still comes up, in seconds instead of minutes.
#ifdef NDEBUG
inline constexpr std::int64_t kDayStride = 1;
#else
inline constexpr std::int64_t kDayStride = 37;
#endif

inline std::int64_t framesPerDay(const CWTimebase& tb) {
  return *CWTimecodeMath::tcToFrameNumber({24, 0, 0, 0}, tb);
}

// The eight quarter-frame messages of a position, pieces 0..7 or 7..0.
inline Bytes quarterFrames(const CWTimecode& tc, const CWTimebase& tb, bool reverse = false) {
  Bytes out;
  for (int i = 0; i < 8; ++i) {
    const auto message = MTCCodec::quarterFrameMessage(reverse ? 7 - i : i, tc, tb);
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

inline MTCDecodedPosition quarterFramePosition(const CWTimecode& tc, const CWTimebase& tb,
                                               MTCDirection direction) {
  return {tc, tb, tb.mtcRateCode(), direction, kMTCSourceQuarterFrame};
}

inline MTCDecodedPosition fullFramePosition(const CWTimecode& tc, const CWTimebase& tb,
                                            std::uint8_t rateCode) {
  return {tc, tb, rateCode, MTCDirection::unknown, kMTCSourceFullFrame};
}

inline void PrintTo(const CWTimebase& tb, std::ostream* os) {
  *os << tb.numerator << "/" << tb.denominator << " nominal " << tb.nominal
      << (tb.dropFrame ? " DF" : "");
}

inline void PrintTo(const CWTimecode& tc, std::ostream* os) {
  *os << tc.description();
}

inline void PrintTo(const MTCDecodedPosition& p, std::ostream* os) {
  *os << toJson(p).dump();
}

inline void PrintTo(const MMCDecodedCommand& c, std::ostream* os) {
  *os << toJson(c).dump();
}

}  // namespace cuewright
