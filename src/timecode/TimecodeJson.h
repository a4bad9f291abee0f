#pragma once

#include <optional>

#include "support/Json.h"
#include "timecode/CWTimecode.h"

// JSON forms of the timecode values: one member per field, all required,
// values taken as they stand (no invariant, no validation).
namespace cuewright {

json::Json toJson(const CWTimebase& timebase);
json::Json toJson(const CWTimecode& timecode);
std::optional<CWTimebase> timebaseFromJson(const json::Json& value);
std::optional<CWTimecode> timecodeFromJson(const json::Json& value);

}  // namespace cuewright
