/*
 * Packs timecode positions into MIDI Time Code bytes and reads full-frame messages back. Both
 * encoders put the timebase's rate code next to the hour bits. On input, decodeFullFrame takes
 * that code out again, lets timebase refine it with the configured hint, and accepts the time only
 * if it is valid for the result. No state is kept between calls.
 */
#include "midi/codec/MTCCodec.h"

#include "timecode/TimecodeJson.h"

namespace cuewright {

const char* toString(MTCDirection direction) {
  switch (direction) {
    case MTCDirection::forward:
      return "forward";
    case MTCDirection::reverse:
      return "reverse";
    case MTCDirection::unknown:
      break;
  }
  return "unknown";
}

json::Json toJson(const MTCDecodedPosition& position) {
  return {{"timecode", toJson(position.timecode)},
          {"timebase", toJson(position.timebase)},
          {"rateCode", position.rateCode},
          {"direction", toString(position.direction)},
          {"source", position.source}};
}

namespace MTCCodec {
namespace {

bool isNtscRate(const CWTimebase& tb) {
  // Compares the exact pair, not the ratio, so an equal fraction written with other numbers does
  // not match.
  return tb.numerator == 30000 && tb.denominator == 1001;
}

}  // namespace

CWTimebase timebase(std::uint8_t rateCode, const std::optional<CWTimebase>& hint) {
  switch (rateCode & 0x03) {
    case 0:
      // Code 0 covers every rate that counts 24 frames. A hint of 24000/1001 with nominal 24 is
      // therefore kept as it is, whereas a 25 or 30 frame hint is ignored and gives fps24.
      if (hint && hint->nominal == 24) {
        return CWTimebase::unchecked(hint->numerator, hint->denominator, 24, hint->dropFrame);
      }
      return CWTimebase::fps24;
    case 1:
      return CWTimebase::fps25;
    case 2:
      // A 29.97 non-drop configuration that receives code 2 stays non-drop.
      if (hint && isNtscRate(*hint)) {
        return CWTimebase::unchecked(30000, 1001, hint->nominal, hint->dropFrame);
      }
      return CWTimebase::fps2997DF;
    default:
      // Code 3 means non-drop, so a 30000/1001 hint is taken over only if it is non-drop too. With
      // a drop-frame hint the received code wins and the result is fps30.
      if (hint && isNtscRate(*hint) && !hint->dropFrame) {
        return CWTimebase::unchecked(30000, 1001, hint->nominal, false);
      }
      return CWTimebase::fps30;
  }
}

std::uint8_t quarterFrameData(int piece, const CWTimecode& tc, const CWTimebase& tb) {
  std::int64_t nibble = 0;
  // Even pieces carry the low four bits of a field, odd ones the bits above them. The mask wraps
  // the piece number, so 8 counts as 0.
  switch (piece & 0x07) {
    case 0:
      nibble = tc.frames & 0x0F;
      break;
    case 1:
      nibble = (tc.frames >> 4) & 0x01;
      break;
    case 2:
      nibble = tc.seconds & 0x0F;
      break;
    case 3:
      nibble = (tc.seconds >> 4) & 0x03;
      break;
    case 4:
      nibble = tc.minutes & 0x0F;
      break;
    case 5:
      nibble = (tc.minutes >> 4) & 0x03;
      break;
    case 6:
      nibble = tc.hours & 0x0F;
      break;
    default:
      // The last piece shares its nibble between the rate code and the top hour bit. Code 3 at
      // hour 23 gives (3 << 1) | 1 = 7, and with the piece number in the high bits the byte is
      // 0x77.
      nibble = (tb.mtcRateCode() << 1) | ((tc.hours >> 4) & 0x01);
      break;
  }
  return static_cast<std::uint8_t>(((piece & 0x07) << 4) | nibble);
}

std::array<std::uint8_t, 2> quarterFrameMessage(int piece, const CWTimecode& tc,
                                                const CWTimebase& tb) {
  return {0xF1, quarterFrameData(piece, tc, tb)};
}

std::array<std::uint8_t, 10> fullFrameMessage(const CWTimecode& tc, const CWTimebase& tb,
                                              std::uint8_t deviceID) {
  // Minutes, seconds and frames go out unmasked, so they stay below 0x80 only because the caller
  // passes a valid timecode.
  return {0xF0,
          0x7F,
          static_cast<std::uint8_t>(deviceID & 0x7F),
          0x01,
          0x01,
          static_cast<std::uint8_t>((tb.mtcRateCode() << 5) | (tc.hours & 0x1F)),
          static_cast<std::uint8_t>(tc.minutes),
          static_cast<std::uint8_t>(tc.seconds),
          static_cast<std::uint8_t>(tc.frames),
          0xF7};
}

std::optional<MTCDecodedPosition> decodeFullFrame(std::span<const std::uint8_t> b,
                                                  const std::optional<CWTimebase>& timebaseHint) {
  // The size is tested before any index is used. The terminator must stand at index 9 exactly;
  // bytes after it are not looked at.
  if (b.size() < 10 || b[0] != 0xF0 || b[1] != 0x7F || b[3] != 0x01 || b[4] != 0x01 ||
      b[9] != 0xF7) {
    return std::nullopt;
  }
  // For 0x61 this gives code 3, and the low five bits below give hour 1.
  const auto rateCode = static_cast<std::uint8_t>((b[5] >> 5) & 0x03);
  const CWTimecode tc{.hours = b[5] & 0x1F, .minutes = b[6], .seconds = b[7], .frames = b[8]};
  const CWTimebase tb = timebase(rateCode, timebaseHint);
  // A value from validate means the time does not fit the resolved timebase, for instance a frame
  // number beyond its count.
  if (tc.validate(tb)) return std::nullopt;
  return MTCDecodedPosition{.timecode = tc,
                            .timebase = tb,
                            .rateCode = rateCode,
                            .direction = MTCDirection::unknown,
                            .source = kMTCSourceFullFrame};
}

}  // namespace MTCCodec
}  // namespace cuewright
