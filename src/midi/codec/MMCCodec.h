#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/Json.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

// Transport actions of MIDI Machine Control.
enum class MMCAction { stop, play, pause, recordStrobe, recordExit, locate };

// "stop", "play", "pause", "recordStrobe", "recordExit" or "locate".
const char* toString(MMCAction action);

// Exact, case-sensitive match of the text value.
std::optional<MMCAction> mmcActionFromString(std::string_view text);

// One received MMC command; the locate fields are present only for locate.
struct MMCDecodedCommand {
  std::uint8_t deviceID = 0;
  MMCAction action = MMCAction::stop;
  std::optional<CWTimecode> timecode;
  std::optional<CWTimebase> timebase;
  std::optional<std::uint8_t> subframes;

  friend bool operator==(const MMCDecodedCommand&, const MMCDecodedCommand&) = default;
};

// Absent members are left out.
json::Json toJson(const MMCDecodedCommand& command);

namespace MMCCodec {

// F0 7F dd 06 cc F7; empty for locate, which needs a target.
std::vector<std::uint8_t> commandMessage(MMCAction action, std::uint8_t deviceID);

// The thirteen-byte Locate; subframes above 99 are sent as 99.
std::vector<std::uint8_t> locateMessage(const CWTimecode& timecode, const CWTimebase& timebase,
                                        std::uint8_t subframes, std::uint8_t deviceID);

// One complete system-exclusive message, F0 to F7, to any device ID.
std::optional<MMCDecodedCommand> decode(std::span<const std::uint8_t> message,
                                        const std::optional<CWTimebase>& timebaseHint);

// Rate code 0-3 of a Locate target and the configured timebase → timebase.
CWTimebase locateTimebase(std::uint8_t rateCode, const std::optional<CWTimebase>& hint);

}  // namespace MMCCodec

// Cuts MMC commands out of a raw MIDI input stream, packet by packet. As in
// MIDI 1.0, real-time bytes (0xF8-0xFF) are passed over wherever they fall,
// and any other status byte ends a system-exclusive message.
struct MMCByteStreamParser {
  // A message that grows past this is dropped and the parser goes idle.
  static constexpr std::size_t kMaxSysexBytes = 1024;

  std::optional<std::vector<std::uint8_t>> sysex;

  // The commands these bytes complete, in input order.
  std::vector<MMCDecodedCommand> feed(std::span<const std::uint8_t> bytes,
                                      const std::optional<CWTimebase>& timebaseHint);
  // The same, appending to a list the caller keeps.
  void feed(std::span<const std::uint8_t> bytes, const std::optional<CWTimebase>& timebaseHint,
            std::vector<MMCDecodedCommand>& commands);

  // The packet just fed was one whole event (a JACK event is one message):
  // a system-exclusive message it left open was cut short and is dropped.
  void endEvent();

 private:
  // A data byte or the closing 0xF7 of the message being collected.
  void messageByte(std::uint8_t x, const std::optional<CWTimebase>& timebaseHint,
                   std::vector<MMCDecodedCommand>& commands);
};

}  // namespace cuewright
