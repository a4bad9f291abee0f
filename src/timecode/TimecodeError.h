#pragma once

namespace cuewright {

enum class TimecodeError {
  invalidFormat,
  outOfRange,
  invalidDropFrameNumber,
};

// The error's text as the page sees it.
const char* description(TimecodeError error);

}  // namespace cuewright
