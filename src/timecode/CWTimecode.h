#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Expected.h"
#include "timecode/CWTimebase.h"
#include "timecode/TimecodeError.h"

namespace cuewright {

// An hours:minutes:seconds:frames position. Any values are representable;
// validity is always asked against a timebase. Hours have no upper bound.
struct CWTimecode {
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  std::int64_t frames = 0;

  // HH:MM:SS:FF, or HH:MM:SS;FF when dropFrame is true.
  std::string string(bool dropFrame) const;
  std::string description() const { return string(false); }

  static Expected<CWTimecode, TimecodeError> parse(std::string_view text,
                                                   const CWTimebase& timebase);
  std::optional<TimecodeError> validate(const CWTimebase& timebase) const;

  friend bool operator==(const CWTimecode&, const CWTimecode&) = default;
};

}  // namespace cuewright
