// MMC input parser: every command it emits is well formed (a locate carries a
// target valid in its timebase, nothing else carries one), the collected
// system-exclusive message stays bounded, neither packet boundaries nor
// real-time bytes change what comes out, and where each packet is one whole
// event no message outlives its event.
#include <vector>

#include "FuzzInput.h"
#include "midi/codec/MMCCodec.h"

namespace {

using namespace cuewright;

void checkCommand(const MMCDecodedCommand& c, const std::optional<CWTimebase>& hint) {
  CUEWRIGHT_FUZZ_CHECK(c.deviceID <= 0x7F);
  if (c.action != MMCAction::locate) {
    CUEWRIGHT_FUZZ_CHECK(!c.timecode && !c.timebase && !c.subframes);
    return;
  }
  CUEWRIGHT_FUZZ_CHECK(c.timecode && c.timebase && c.subframes);
  CUEWRIGHT_FUZZ_CHECK(!c.timecode->validate(*c.timebase));
  CUEWRIGHT_FUZZ_CHECK(c.timecode->hours <= 31);
  CUEWRIGHT_FUZZ_CHECK(*c.timebase == MMCCodec::locateTimebase(c.timebase->mtcRateCode(), hint));
  // What was decoded encodes back to a message that decodes the same.
  const auto again = MMCCodec::decode(
      MMCCodec::locateMessage(*c.timecode, *c.timebase, *c.subframes, c.deviceID), hint);
  CUEWRIGHT_FUZZ_CHECK(again && again->timecode == c.timecode && again->timebase == c.timebase);
}

void checkBounds(const MMCByteStreamParser& parser) {
  if (!parser.sysex) return;
  CUEWRIGHT_FUZZ_CHECK(!parser.sysex->empty() && parser.sysex->front() == 0xF0);
  CUEWRIGHT_FUZZ_CHECK(parser.sysex->size() <= MMCByteStreamParser::kMaxSysexBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MMCByteStreamParser whole;       // one feed per packet
  MMCByteStreamParser byteByByte;  // the same packets one byte at a time
  MMCByteStreamParser filtered;    // the same packets without real-time bytes
  MMCByteStreamParser events;      // each packet one whole event
  fuzz::PacketReader reader(data, size);
  while (const auto packet = reader.next()) {
    const auto commands = whole.feed(packet->bytes, packet->hint);
    for (const auto& c : commands) checkCommand(c, packet->hint);
    checkBounds(whole);

    std::vector<MMCDecodedCommand> split;
    std::vector<std::uint8_t> withoutRealTime;
    for (const std::uint8_t x : packet->bytes) {
      for (auto& c : byteByByte.feed(std::span(&x, 1), packet->hint)) split.push_back(c);
      if (x < 0xF8) withoutRealTime.push_back(x);
    }
    CUEWRIGHT_FUZZ_CHECK(split == commands);
    CUEWRIGHT_FUZZ_CHECK(filtered.feed(withoutRealTime, packet->hint) == commands);

    for (const auto& c : events.feed(packet->bytes, packet->hint)) checkCommand(c, packet->hint);
    checkBounds(events);
    events.endEvent();
    CUEWRIGHT_FUZZ_CHECK(!events.sysex);
  }
  return 0;
}
