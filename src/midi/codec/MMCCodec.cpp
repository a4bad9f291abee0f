/*
 * Turns MIDI Machine Control commands into bytes and back. The kActions table drives both
 * directions and the text names, so encoder, decoder and JSON output agree on each action.
 * Incoming bytes pass through MMCByteStreamParser, which collects one system-exclusive message at
 * a time in its sysex member and hands it to MMCCodec::decode once the closing 0xF7 arrives. That
 * member lives on between feed calls, so a message may be split over several of them, and endEvent
 * drops whatever is still open.
 */
#include "midi/codec/MMCCodec.h"

#include <algorithm>

#include "midi/codec/MTCCodec.h"
#include "timecode/TimecodeJson.h"

namespace cuewright {
namespace {

// Each action with its text value, the command byte it is sent as, and the
// one other byte that also means it on input (deferred play), if any.
struct ActionRow {
  MMCAction action;
  const char* text;
  std::uint8_t commandByte;
  std::optional<std::uint8_t> alsoAccepted;
};

constexpr ActionRow kActions[] = {
    {MMCAction::stop, "stop", 0x01, std::nullopt},
    {MMCAction::play, "play", 0x02, 0x03},
    {MMCAction::pause, "pause", 0x09, std::nullopt},
    {MMCAction::recordStrobe, "recordStrobe", 0x06, std::nullopt},
    {MMCAction::recordExit, "recordExit", 0x07, std::nullopt},
    {MMCAction::locate, "locate", 0x44, std::nullopt},
};

// An action without a row falls back to the first row, stop, so a new enumerator needs a row here
// or it would be named and sent as stop.
const ActionRow& rowOf(MMCAction action) {
  for (const ActionRow& row : kActions) {
    if (row.action == action) return row;
  }
  return kActions[0];
}

std::optional<MMCAction> actionOfCommandByte(std::uint8_t c) {
  for (const ActionRow& row : kActions) {
    // An empty alsoAccepted compares unequal to any byte, so only play has a second match: 0x02
    // and 0x03 both give play, while sending uses 0x02.
    if (row.commandByte == c || row.alsoAccepted == c) return row.action;
  }
  return std::nullopt;
}

constexpr std::uint8_t kLocateTargetCount = 0x06;
constexpr std::uint8_t kLocateTarget = 0x01;
constexpr std::uint8_t kMaxSubframes = 99;

}  // namespace

const char* toString(MMCAction action) {
  return rowOf(action).text;
}

std::optional<MMCAction> mmcActionFromString(std::string_view text) {
  for (const ActionRow& row : kActions) {
    if (text == row.text) return row.action;
  }
  return std::nullopt;
}

json::Json toJson(const MMCDecodedCommand& command) {
  json::Json object{{"deviceID", command.deviceID}, {"action", toString(command.action)}};
  if (command.timecode) object["timecode"] = toJson(*command.timecode);
  if (command.timebase) object["timebase"] = toJson(*command.timebase);
  if (command.subframes) object["subframes"] = *command.subframes;
  return object;
}

namespace MMCCodec {

std::vector<std::uint8_t> commandMessage(MMCAction action, std::uint8_t deviceID) {
  if (action == MMCAction::locate) return {};
  // The mask keeps the device ID a data byte. A value of 0x80 or more inside the message would be
  // read as a status byte and end it early.
  return {0xF0, 0x7F, static_cast<std::uint8_t>(deviceID & 0x7F), 0x06, rowOf(action).commandByte,
          0xF7};
}

std::vector<std::uint8_t> locateMessage(const CWTimecode& tc, const CWTimebase& tb,
                                        std::uint8_t subframes, std::uint8_t deviceID) {
  // The rate code sits above the five hour bits: code 1 with hour 10 gives 0x20 | 0x0A = 0x2A.
  // Nothing is validated here; the masks only cut each field to its bits, so minute 64 would go
  // out as 0.
  return {0xF0,
          0x7F,
          static_cast<std::uint8_t>(deviceID & 0x7F),
          0x06,
          rowOf(MMCAction::locate).commandByte,
          kLocateTargetCount,
          kLocateTarget,
          static_cast<std::uint8_t>((tb.mtcRateCode() << 5) | (tc.hours & 0x1F)),
          static_cast<std::uint8_t>(tc.minutes & 0x3F),
          static_cast<std::uint8_t>(tc.seconds & 0x3F),
          static_cast<std::uint8_t>(tc.frames & 0x1F),
          std::min(subframes, kMaxSubframes),
          0xF7};
}

CWTimebase locateTimebase(std::uint8_t rateCode, const std::optional<CWTimebase>& hint) {
  // The time-code table but for one row: code 2 is 29.97 drop-frame whatever
  // the hint.
  if ((rateCode & 0x03) == 2) return CWTimebase::fps2997DF;
  return MTCCodec::timebase(rateCode, hint);
}

std::optional<MMCDecodedCommand> decode(std::span<const std::uint8_t> b,
                                        const std::optional<CWTimebase>& timebaseHint) {
  const std::size_t n = b.size();
  // The length test must come first: it makes the fixed indexes up to b[4] and the b[n - 1] lookup
  // valid, also for an empty span.
  if (n < 6 || b[0] != 0xF0 || b[1] != 0x7F || b[3] != 0x06 || b[n - 1] != 0xF7) {
    return std::nullopt;
  }
  const auto deviceID = static_cast<std::uint8_t>(b[2] & 0x7F);
  const auto action = actionOfCommandByte(b[4]);
  if (!action) return std::nullopt;
  // These actions carry no data, so the locate fields stay empty and bytes between the command
  // byte and 0xF7 are not looked at. F0 7F 7F 06 03 F7 gives play for device 0x7F.
  if (*action != MMCAction::locate) {
    MMCDecodedCommand command;
    command.deviceID = deviceID;
    command.action = *action;
    return command;
  }

  // Thirteen bytes put the closing 0xF7 at index 12 or later, so b[7] to b[11] can be read and
  // none of them is the terminator.
  if (n < 13 || b[5] != kLocateTargetCount || b[6] != kLocateTarget) return std::nullopt;
  // Undoes the packing of locateMessage: 0x2A gives rate code 1 here and hour 10 below. Bit 7 is
  // ignored.
  const auto rateCode = static_cast<std::uint8_t>((b[7] >> 5) & 0x03);
  const CWTimecode target{
      .hours = b[7] & 0x1F, .minutes = b[8] & 0x3F, .seconds = b[9] & 0x3F, .frames = b[10] & 0x1F};
  const CWTimebase tb = locateTimebase(rateCode, timebaseHint);
  // validate returns a value when it objects to the time. The timebase has to be resolved first,
  // as the time is checked against it.
  if (target.validate(tb)) return std::nullopt;
  return MMCDecodedCommand{.deviceID = deviceID,
                           .action = MMCAction::locate,
                           .timecode = target,
                           .timebase = tb,
                           .subframes = b[11]};
}

}  // namespace MMCCodec

std::vector<MMCDecodedCommand> MMCByteStreamParser::feed(
    std::span<const std::uint8_t> bytes, const std::optional<CWTimebase>& timebaseHint) {
  std::vector<MMCDecodedCommand> commands;
  feed(bytes, timebaseHint, commands);
  return commands;
}

void MMCByteStreamParser::feed(std::span<const std::uint8_t> bytes,
                               const std::optional<CWTimebase>& timebaseHint,
                               std::vector<MMCDecodedCommand>& commands) {
  for (const std::uint8_t x : bytes) {
    // Real-time bytes belong to no message, inside one or not.
    if (x >= 0xF8) continue;
    // Inside a message, data bytes and 0xF7 are collected. A 0xF0 here drops the open message and
    // falls through to start a new one, so F0 7F F0 7F 7F 06 01 F7 yields a single stop.
    if (sysex) {
      if (x < 0x80 || x == 0xF7) {
        messageByte(x, timebaseHint, commands);
        continue;
      }
      // Any other status byte ends the message unfinished and begins its own.
      sysex.reset();
    }
    // While idle, anything but 0xF0 is skipped, including the rest of a message that was dropped.
    if (x == 0xF0) {
      sysex.emplace();
      // Room for a thirteen-byte Locate without reallocating.
      sysex->reserve(16);
      sysex->push_back(x);
    }
  }
}

void MMCByteStreamParser::endEvent() {
  sysex.reset();
}

// Call only while sysex holds a message; it is dereferenced unchecked. On return it is empty if
// the message ended or grew too long.
void MMCByteStreamParser::messageByte(std::uint8_t x, const std::optional<CWTimebase>& timebaseHint,
                                      std::vector<MMCDecodedCommand>& commands) {
  sysex->push_back(x);
  if (x == 0xF7) {
    // A complete message that decode does not recognise is dropped without a trace, since the
    // stream may carry other system-exclusive traffic.
    if (auto command = MMCCodec::decode(*sysex, timebaseHint)) {
      commands.push_back(std::move(*command));
    }
    // The size test comes after the 0xF7 test, so a terminator arriving as byte 1025 still
    // completes the message, while a data byte in that place drops it.
    sysex.reset();
  } else if (sysex->size() > kMaxSysexBytes) {
    // Never-ending input: drop it and wait idle for the next 0xF0.
    sysex.reset();
  }
}

}  // namespace cuewright
