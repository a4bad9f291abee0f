#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "midi/codec/MTCCodec.h"

namespace cuewright {

// Collects the eight pieces of a quarter-frame time code and emits one
// position per complete set, two frames ahead (or behind, in reverse play)
// of the assembled time to make up for the time the set took to arrive.
struct MTCQuarterFrameDecoder {
  std::array<std::uint8_t, 8> nibbles{};
  std::uint8_t seenMask = 0;
  std::optional<int> lastPiece;
  MTCDirection direction = MTCDirection::unknown;

  // One quarter-frame data byte, 0x00-0x7F.
  std::optional<MTCDecodedPosition> push(std::uint8_t data,
                                         const std::optional<CWTimebase>& timebaseHint);
  void reset();

  friend bool operator==(const MTCQuarterFrameDecoder&, const MTCQuarterFrameDecoder&) = default;
};

// Cuts MIDI Time Code out of a raw MIDI input stream, packet by packet. As in
// MIDI 1.0, real-time bytes (0xF8-0xFF) are passed over wherever they fall,
// and any other status byte ends a system-exclusive message.
struct MIDIByteStreamParser {
  // A system-exclusive message longer than this is dropped unread.
  static constexpr std::size_t kMaxSysexBytes = 1024;

  bool expectingQuarterData = false;
  std::optional<std::vector<std::uint8_t>> sysex;
  MTCQuarterFrameDecoder qfDecoder;

  // The positions these bytes complete, in the order they complete.
  std::vector<MTCDecodedPosition> feed(std::span<const std::uint8_t> bytes,
                                       const std::optional<CWTimebase>& timebaseHint);
  // The same, appending to a list the caller keeps, so a receive thread that
  // reuses it allocates nothing per packet.
  void feed(std::span<const std::uint8_t> bytes, const std::optional<CWTimebase>& timebaseHint,
            std::vector<MTCDecodedPosition>& positions);

  // The packet just fed was one whole event (a JACK event is one message):
  // a system-exclusive message it left open was cut short and is dropped.
  void endEvent();

 private:
  void startSystemExclusive();
  // A data byte or the closing 0xF7 of the message being collected.
  void systemExclusiveByte(std::uint8_t x, const std::optional<CWTimebase>& timebaseHint,
                           std::vector<MTCDecodedPosition>& positions);
  void completeQuarterFrames(const std::optional<CWTimebase>& timebaseHint,
                             std::vector<MTCDecodedPosition>& positions);
};

}  // namespace cuewright
