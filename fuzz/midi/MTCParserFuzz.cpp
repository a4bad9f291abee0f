// MIDI Time Code input parser: every position it emits exists in its
// timebase, quarter-frame positions lie within the day, the collected
// system-exclusive message stays bounded, neither packet boundaries nor
// real-time bytes change what comes out, and where each packet is one whole
// event no message outlives its event.
#include <vector>

#include "FuzzInput.h"
#include "midi/codec/MIDIByteStreamParser.h"

namespace {

using namespace cuewright;

void checkPosition(const MTCDecodedPosition& p, const std::optional<CWTimebase>& hint) {
  CUEWRIGHT_FUZZ_CHECK(p.rateCode <= 3);
  CUEWRIGHT_FUZZ_CHECK(p.timebase == MTCCodec::timebase(p.rateCode, hint));
  CUEWRIGHT_FUZZ_CHECK(!p.timecode.validate(p.timebase));
  if (p.source == kMTCSourceQuarterFrame) {
    CUEWRIGHT_FUZZ_CHECK(p.timecode.hours < 24);
    // A set completes only after steps in one direction.
    CUEWRIGHT_FUZZ_CHECK(p.direction != MTCDirection::unknown);
  } else {
    // Full frames carry their five hour bits unchanged.
    CUEWRIGHT_FUZZ_CHECK(p.source == kMTCSourceFullFrame);
    CUEWRIGHT_FUZZ_CHECK(p.direction == MTCDirection::unknown);
    CUEWRIGHT_FUZZ_CHECK(p.timecode.hours <= 31);
  }
}

void checkBounds(const MIDIByteStreamParser& parser) {
  if (parser.sysex) {
    CUEWRIGHT_FUZZ_CHECK(!parser.sysex->empty() && parser.sysex->front() == 0xF0);
    CUEWRIGHT_FUZZ_CHECK(parser.sysex->size() <= MIDIByteStreamParser::kMaxSysexBytes);
    CUEWRIGHT_FUZZ_CHECK(!parser.expectingQuarterData);
  }
  const auto& d = parser.qfDecoder;
  CUEWRIGHT_FUZZ_CHECK(!d.lastPiece || (*d.lastPiece >= 0 && *d.lastPiece <= 7));
  for (const std::uint8_t nibble : d.nibbles) CUEWRIGHT_FUZZ_CHECK(nibble <= 0x0F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MIDIByteStreamParser whole;       // one feed per packet
  MIDIByteStreamParser byteByByte;  // the same packets one byte at a time
  MIDIByteStreamParser filtered;    // the same packets without real-time bytes
  MIDIByteStreamParser events;      // each packet one whole event
  fuzz::PacketReader reader(data, size);
  while (const auto packet = reader.next()) {
    const auto positions = whole.feed(packet->bytes, packet->hint);
    for (const auto& p : positions) checkPosition(p, packet->hint);
    checkBounds(whole);

    std::vector<MTCDecodedPosition> split;
    std::vector<std::uint8_t> withoutRealTime;
    for (const std::uint8_t x : packet->bytes) {
      for (auto& p : byteByByte.feed(std::span(&x, 1), packet->hint)) split.push_back(p);
      if (x < 0xF8) withoutRealTime.push_back(x);
    }
    CUEWRIGHT_FUZZ_CHECK(split == positions);
    CUEWRIGHT_FUZZ_CHECK(filtered.feed(withoutRealTime, packet->hint) == positions);

    for (const auto& p : events.feed(packet->bytes, packet->hint)) checkPosition(p, packet->hint);
    checkBounds(events);
    events.endEvent();
    CUEWRIGHT_FUZZ_CHECK(!events.sysex);
  }
  return 0;
}
