#pragma once

#include <cstdint>

#include "support/Expected.h"
#include "timecode/CWTimecode.h"

// Timecode <-> frame number, non-drop and 29.97 drop-frame, integers only.
// A frame number counts timecode frames from 00:00:00:00.
namespace cuewright::CWTimecodeMath {

Expected<std::int64_t, TimecodeError> tcToFrameNumber(const CWTimecode& tc,
                                                      const CWTimebase& timebase);

// Negative frame numbers give 00:00:00:00; there is no wrap at 24 hours.
CWTimecode frameNumberToTc(std::int64_t frameNumber, const CWTimebase& timebase);

// Moving before 00:00:00:00 stops there.
Expected<CWTimecode, TimecodeError> addFrames(std::int64_t frames, const CWTimecode& to,
                                              const CWTimebase& timebase);

}  // namespace cuewright::CWTimecodeMath
