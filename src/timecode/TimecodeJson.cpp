/*
 * Converts timebases and timecodes to JSON objects and back. The readers fetch their integers
 * through intMember, and a value that is not an object, or lacks a member, gives nullopt instead
 * of a partly filled result. The member names written by toJson are the ones the readers look up,
 * so a renamed key must change in both places.
 */
#include "timecode/TimecodeJson.h"

namespace cuewright {

json::Json toJson(const CWTimebase& timebase) {
  return {{"numerator", timebase.numerator},
          {"denominator", timebase.denominator},
          {"nominal", timebase.nominal},
          {"dropFrame", timebase.dropFrame}};
}

json::Json toJson(const CWTimecode& timecode) {
  return {{"hours", timecode.hours},
          {"minutes", timecode.minutes},
          {"seconds", timecode.seconds},
          {"frames", timecode.frames}};
}

namespace {

std::optional<std::int64_t> intMember(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json::asInt64(*it);
}

}  // namespace

std::optional<CWTimebase> timebaseFromJson(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto numerator = intMember(value, "numerator");
  const auto denominator = intMember(value, "denominator");
  const auto nominal = intMember(value, "nominal");
  const auto dropFrameIt = value.find("dropFrame");
  // The iterator is compared with end() here because the next statement dereferences it.
  if (!numerator || !denominator || !nominal || dropFrameIt == value.end()) return std::nullopt;
  const auto dropFrame = json::asBool(*dropFrameIt);
  if (!dropFrame) return std::nullopt;
  return CWTimebase::unchecked(*numerator, *denominator, *nominal, *dropFrame);
}

std::optional<CWTimecode> timecodeFromJson(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto hours = intMember(value, "hours");
  const auto minutes = intMember(value, "minutes");
  const auto seconds = intMember(value, "seconds");
  const auto frames = intMember(value, "frames");
  if (!hours || !minutes || !seconds || !frames) return std::nullopt;
  // The fields go in as read: a minutes member of 75 stays 75 and is not carried into the hours.
  return CWTimecode{*hours, *minutes, *seconds, *frames};
}

}  // namespace cuewright
