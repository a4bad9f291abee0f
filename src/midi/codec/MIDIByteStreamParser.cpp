#include "midi/codec/MIDIByteStreamParser.h"

#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

// Quarter frames describe the time at which the set began; by the time the
// last piece arrives the source is two frames further on.
constexpr std::int64_t kQuarterFrameLag = 2;

MTCDirection stepDirection(int from, int to) {
  if (((to - from) & 7) == 1) return MTCDirection::forward;
  if (((from - to) & 7) == 1) return MTCDirection::reverse;
  return MTCDirection::unknown;
}

bool isRealTime(std::uint8_t x) {
  return x >= 0xF8;
}

// The assembled time two frames on (or back), wrapped into the day; nothing
// when it does not exist in its timebase.
std::optional<CWTimecode> correctedTime(const CWTimecode& assembled, const CWTimebase& tb,
                                        bool reverse) {
  const auto frame = CWTimecodeMath::tcToFrameNumber(assembled, tb);
  if (!frame) return std::nullopt;
  std::int64_t corrected = *frame + (reverse ? -kQuarterFrameLag : kQuarterFrameLag);
  // Only at the day's ends, or past its end (received hours run to 31), can
  // two frames leave the day; only there is the day's length needed.
  if (corrected < 0 || assembled.hours >= 23) {
    const auto day = CWTimecodeMath::tcToFrameNumber({24, 0, 0, 0}, tb);
    if (!day || *day <= 0) return std::nullopt;
    // The assembled time is below 32 hours, so stepping by a day wraps it.
    if (corrected < 0) corrected += *day;
    while (corrected >= *day) corrected -= *day;
  }
  return CWTimecodeMath::frameNumberToTc(corrected, tb);
}

struct CompletedSet {
  CWTimecode timecode;
  CWTimebase timebase;
  std::uint8_t rateCode;
};

// The corrected time of a complete set, or nothing (and a full reset) when the
// assembled time does not exist in its timebase. Inlined into its callers so
// the result is built in registers, not read back from a returned copy.
[[gnu::always_inline]] inline std::optional<CompletedSet> completeSet(
    MTCQuarterFrameDecoder& decoder, const std::optional<CWTimebase>& timebaseHint) {
  const auto& n = decoder.nibbles;
  const CWTimecode assembled{.hours = n[6] + 16 * (n[7] & 0x01),
                             .minutes = n[4] + 16 * (n[5] & 0x03),
                             .seconds = n[2] + 16 * (n[3] & 0x03),
                             .frames = n[0] + 16 * (n[1] & 0x01)};
  const auto rateCode = static_cast<std::uint8_t>((n[7] >> 1) & 0x03);
  const CWTimebase tb = MTCCodec::timebase(rateCode, timebaseHint);
  const auto corrected = correctedTime(assembled, tb, decoder.direction == MTCDirection::reverse);
  if (!corrected) {
    decoder.reset();
    return std::nullopt;
  }
  decoder.seenMask = 0;
  return CompletedSet{*corrected, tb, rateCode};
}

// Records one piece and its step from the previous one; true when the piece
// completes a set. This runs for every quarter frame, so it stays small.
inline bool recordPiece(MTCQuarterFrameDecoder& d, std::uint8_t data) {
  const int piece = (data >> 4) & 0x07;
  if (d.lastPiece) {
    const MTCDirection step = stepDirection(*d.lastPiece, piece);
    // A jump, or a turn between forward and reverse, starts the set afresh.
    if (step == MTCDirection::unknown ||
        (d.direction != MTCDirection::unknown && d.direction != step)) {
      d.seenMask = 0;
    }
    d.direction = step;
  }
  d.lastPiece = piece;
  d.nibbles[piece] = data & 0x0F;
  d.seenMask |= static_cast<std::uint8_t>(1u << piece);
  const int lastOfSet = d.direction == MTCDirection::reverse ? 0 : 7;
  return d.seenMask == 0xFF && piece == lastOfSet;
}

}  // namespace

void MTCQuarterFrameDecoder::reset() {
  *this = MTCQuarterFrameDecoder{};
}

std::optional<MTCDecodedPosition> MTCQuarterFrameDecoder::push(
    std::uint8_t data, const std::optional<CWTimebase>& timebaseHint) {
  if (!recordPiece(*this, data)) return std::nullopt;
  const auto set = completeSet(*this, timebaseHint);
  if (!set) return std::nullopt;
  return MTCDecodedPosition{set->timecode, set->timebase, set->rateCode, direction,
                            kMTCSourceQuarterFrame};
}

// Everything but the quarter-frame bookkeeping is out of line, so the loop
// that runs for every byte on the receive thread stays small.
std::vector<MTCDecodedPosition> MIDIByteStreamParser::feed(
    std::span<const std::uint8_t> bytes, const std::optional<CWTimebase>& timebaseHint) {
  std::vector<MTCDecodedPosition> positions;
  feed(bytes, timebaseHint, positions);
  return positions;
}

void MIDIByteStreamParser::feed(std::span<const std::uint8_t> bytes,
                                const std::optional<CWTimebase>& timebaseHint,
                                std::vector<MTCDecodedPosition>& positions) {
  bool expecting = expectingQuarterData;
  for (const std::uint8_t x : bytes) {
    if (isRealTime(x)) continue;

    if (sysex) {
      if (x < 0x80 || x == 0xF7) {
        systemExclusiveByte(x, timebaseHint, positions);
        continue;
      }
      // Any other status byte ends the message unfinished and begins its own,
      // so a cut-short full frame cannot swallow the quarter frames after it.
      sysex.reset();
    }

    if (x == 0xF0) {
      expecting = false;
      startSystemExclusive();
      continue;
    }

    if (expecting) {
      expecting = false;
      if (x < 0x80) {
        if (recordPiece(qfDecoder, x)) completeQuarterFrames(timebaseHint, positions);
        continue;
      }
      // A status byte where the data byte was due breaks the sequence.
      qfDecoder.reset();
    }

    if (x == 0xF1) expecting = true;
  }
  expectingQuarterData = expecting;
}

void MIDIByteStreamParser::endEvent() {
  sysex.reset();
}

void MIDIByteStreamParser::completeQuarterFrames(const std::optional<CWTimebase>& timebaseHint,
                                                 std::vector<MTCDecodedPosition>& positions) {
  if (const auto set = completeSet(qfDecoder, timebaseHint)) {
    positions.push_back(MTCDecodedPosition{set->timecode, set->timebase, set->rateCode,
                                           qfDecoder.direction, kMTCSourceQuarterFrame});
  }
}

void MIDIByteStreamParser::startSystemExclusive() {
  sysex.emplace();
  sysex->reserve(16);
  sysex->push_back(0xF0);
}

void MIDIByteStreamParser::systemExclusiveByte(std::uint8_t x,
                                               const std::optional<CWTimebase>& timebaseHint,
                                               std::vector<MTCDecodedPosition>& positions) {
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
}

}  // namespace cuewright
