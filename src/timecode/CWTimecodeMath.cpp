/*
 * Converts between timecodes and frame counts that start at zero. Towards a count, time is counted
 * at the nominal rate and the skipped drop-frame numbers are taken off; on the way back they are
 * put in again before the division. addFrames goes through both.
 */
#include "timecode/CWTimecodeMath.h"

namespace cuewright::CWTimecodeMath {
namespace {

// 29.97 drop-frame: ;00 and ;01 are skipped in every minute but each tenth.
constexpr std::int64_t kDroppedPerMinute = 2;
constexpr std::int64_t kFramesPerTenMinutes = 17982;
constexpr std::int64_t kFramesInFirstMinute = 1800;
constexpr std::int64_t kFramesInOtherMinute = 1798;
constexpr std::int64_t kDroppedPerTenMinutes = 18;

}  // namespace

Expected<std::int64_t, TimecodeError> tcToFrameNumber(const CWTimecode& tc,
                                                      const CWTimebase& timebase) {
  if (const auto error = tc.validate(timebase)) return *error;
  const std::int64_t totalSeconds = tc.hours * 3600 + tc.minutes * 60 + tc.seconds;
  std::int64_t n = totalSeconds * timebase.nominal + tc.frames;
  if (timebase.dropFrame) {
    const std::int64_t totalMinutes = tc.hours * 60 + tc.minutes;
    // Ten minutes skip 2 * (10 - 1) = 18 numbers, so 00:10:00;00 is 18000 - 18 = 17982.
    n -= kDroppedPerMinute * (totalMinutes - totalMinutes / 10);
  }
  return n;
}

CWTimecode frameNumberToTc(std::int64_t frameNumber, const CWTimebase& timebase) {
  // A timebase made by unchecked may have a nominal of zero, which would divide by zero below.
  if (timebase.nominal < 1) return {};
  // Negative counts clamp to zero, so addFrames stops at 00:00:00:00 when it takes off too many
  // frames.
  std::int64_t n = frameNumber < 0 ? 0 : frameNumber;
  if (timebase.dropFrame) {
    const std::int64_t tens = n / kFramesPerTenMinutes;
    const std::int64_t rest = n % kFramesPerTenMinutes;
    n += kDroppedPerTenMinutes * tens;
    if (rest >= kFramesInFirstMinute) {
      // The first minute is two frames longer, hence the subtraction. Frame 1800 gives 1798 / 1798
      // = 1, so n becomes 1802, which is 00:01:00;02.
      n += kDroppedPerMinute * ((rest - kDroppedPerMinute) / kFramesInOtherMinute);
    }
  }
  const std::int64_t totalSeconds = n / timebase.nominal;
  return CWTimecode{.hours = totalSeconds / 3600,
                    .minutes = (totalSeconds / 60) % 60,
                    .seconds = totalSeconds % 60,
                    .frames = n % timebase.nominal};
}

Expected<CWTimecode, TimecodeError> addFrames(std::int64_t frames, const CWTimecode& to,
                                              const CWTimebase& timebase) {
  const auto base = tcToFrameNumber(to, timebase);
  if (!base) return base.error();
  return frameNumberToTc(*base + frames, timebase);
}

}  // namespace cuewright::CWTimecodeMath
