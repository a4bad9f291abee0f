#include "midi/codec/MIDIByteStreamParser.h"

#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

// Quarter frames describe the time at which the set began; by the time the
// last piece arrives the source is two frames further on.
constexpr std::int64_t kQuarterFrameLag = 2;

MTCDirection stepDirection(int from, int to) {
  if ((to - from + 8) % 8 == 1) return MTCDirection::forward;
  if ((from - to + 8) % 8 == 1) return MTCDirection::reverse;
  return MTCDirection::unknown;
}

bool isRealTime(std::uint8_t x) {
  return x >= 0xF8;
}

}  // namespace

void MTCQuarterFrameDecoder::reset() {
  *this = MTCQuarterFrameDecoder{};
}

std::optional<MTCDecodedPosition> MTCQuarterFrameDecoder::push(
    std::uint8_t data, const std::optional<CWTimebase>& timebaseHint) {
  const int piece = (data >> 4) & 0x07;
  if (lastPiece) {
    const MTCDirection step = stepDirection(*lastPiece, piece);
    if (step == MTCDirection::unknown ||
        (direction != MTCDirection::unknown && direction != step)) {
      seenMask = 0;
    }
    direction = step;
  }
  lastPiece = piece;
  nibbles[piece] = data & 0x0F;
  seenMask |= static_cast<std::uint8_t>(1u << piece);

  const bool reverse = direction == MTCDirection::reverse;
  if (seenMask != 0xFF || piece != (reverse ? 0 : 7)) return std::nullopt;

  const CWTimecode assembled{.hours = nibbles[6] + 16 * (nibbles[7] & 0x01),
                             .minutes = nibbles[4] + 16 * (nibbles[5] & 0x03),
                             .seconds = nibbles[2] + 16 * (nibbles[3] & 0x03),
                             .frames = nibbles[0] + 16 * (nibbles[1] & 0x01)};
  const auto rateCode = static_cast<std::uint8_t>((nibbles[7] >> 1) & 0x03);
  const CWTimebase tb = MTCCodec::timebase(rateCode, timebaseHint);

  const auto frame = CWTimecodeMath::tcToFrameNumber(assembled, tb);
  const auto day = CWTimecodeMath::tcToFrameNumber({24, 0, 0, 0}, tb);
  if (!frame || !day || *day <= 0) {
    reset();
    return std::nullopt;
  }
  const std::int64_t lag = reverse ? -kQuarterFrameLag : kQuarterFrameLag;
  // Received hours 24-31 wrap into the day as well.
  const std::int64_t corrected = ((*frame + lag) % *day + *day) % *day;

  seenMask = 0;
  return MTCDecodedPosition{.timecode = CWTimecodeMath::frameNumberToTc(corrected, tb),
                            .timebase = tb,
                            .rateCode = rateCode,
                            .direction = direction,
                            .source = kMTCSourceQuarterFrame};
}

std::vector<MTCDecodedPosition> MIDIByteStreamParser::feed(
    std::span<const std::uint8_t> bytes, const std::optional<CWTimebase>& timebaseHint) {
  std::vector<MTCDecodedPosition> positions;
  for (const std::uint8_t x : bytes) {
    if (isRealTime(x)) continue;

    if (x == 0xF0) {
      sysex.emplace();
      sysex->reserve(16);
      sysex->push_back(x);
      expectingQuarterData = false;
      continue;
    }

    if (sysex) {
      sysex->push_back(x);
      if (x == 0xF7) {
        auto position = MTCCodec::decodeFullFrame(*sysex, timebaseHint);
        sysex.reset();
        if (position) {
          // After a jump, quarter-frame assembly starts again.
          qfDecoder.reset();
          positions.push_back(std::move(*position));
        }
      } else if (sysex->size() > kMaxSysexBytes) {
        sysex.reset();
      }
      continue;
    }

    if (expectingQuarterData) {
      expectingQuarterData = false;
      if (x < 0x80) {
        if (auto position = qfDecoder.push(x, timebaseHint)) {
          positions.push_back(std::move(*position));
        }
        continue;
      }
      // A status byte where the data byte was due breaks the sequence.
      qfDecoder.reset();
    }

    if (x == 0xF1) expectingQuarterData = true;
  }
  return positions;
}

}  // namespace cuewright
