#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"
#include "timecode/CWTimebase.h"

namespace cuewright {

// A frame rate as the page sends it: values exactly as received.
struct BridgeTimebasePayload {
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  std::int64_t nominal = 0;
  bool dropFrame = false;

  // One of the six frame rates the system handles.
  bool isSupported() const;
  // Only meaningful once isSupported() is true.
  CWTimebase timebase() const;

  friend bool operator==(const BridgeTimebasePayload&, const BridgeTimebasePayload&) = default;
};

// One request from the page.
struct BridgeCommand {
  std::string type;
  std::optional<std::string> mode;
  std::optional<std::string> action;
  std::optional<std::string> timecode;
  std::optional<BridgeTimebasePayload> timebase;
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> deviceId;
  std::optional<std::int64_t> protocolVersion;
  std::optional<std::string> requestId;
  std::optional<std::string> clientId;
  std::optional<std::int64_t> sequence;
  std::optional<std::int64_t> sentAtMs;

  friend bool operator==(const BridgeCommand&, const BridgeCommand&) = default;
};

// One report from the bridge to the page.
struct BridgeEvent {
  std::string type;
  std::optional<bool> connected;
  std::optional<bool> running;
  std::optional<std::string> direction;
  std::optional<std::string> action;
  std::optional<std::string> timecode;
  std::optional<std::string> source;
  std::optional<std::int64_t> rateCode;
  std::optional<std::int64_t> deviceId;
  std::optional<std::int64_t> timestampMs;
  std::optional<std::string> message;
  std::optional<std::int64_t> protocolVersion = 2;  // on creation only, not when decoding
  std::optional<std::string> requestId;
  std::optional<std::string> clientId;
  std::optional<std::string> sessionId;
  std::optional<std::int64_t> sequence;
  std::optional<std::string> phase;
  std::optional<bool> ok;
  std::optional<std::string> requestedTimecode;
  std::optional<std::string> observedTimecode;
  std::optional<bool> positionConfirmed;
  std::optional<bool> recordConfirmed;
  std::optional<std::int64_t> eventSequence;
  std::optional<std::string> bridgeInstanceId;
  std::optional<double> roundTripMs;
  std::optional<BridgeTimebasePayload> timebase;
  std::optional<std::string> bridgeVersion;
  std::optional<std::string> replyToClientId;
  std::optional<std::string> extensionBundleIdentifier;

  BridgeEvent() = default;
  explicit BridgeEvent(std::string type) : type(std::move(type)) {}

  friend bool operator==(const BridgeEvent&, const BridgeEvent&) = default;
};

// JSON forms. Absent optional fields are left out; a missing key and a null
// both read as absent; unknown keys are ignored; a wrong type anywhere makes
// the whole record undecodable (nothing). Encoding an event fails only for a
// non-finite roundTripMs.
json::Json toJson(const BridgeTimebasePayload& payload);
json::Json toJson(const BridgeCommand& command);
std::optional<json::Json> toJson(const BridgeEvent& event);
// The event's JSON object as compact text appended to `out`, built straight
// from the record and byte for byte what writing toJson(event) would give.
// False, with `out` as it was, when the event cannot be written: a non-finite
// roundTripMs, or text that is not UTF-8.
bool appendJson(std::string& out, const BridgeEvent& event);

std::optional<BridgeTimebasePayload> decodeBridgeTimebasePayload(const json::Json& value);
std::optional<BridgeCommand> decodeBridgeCommand(const json::Json& value);
std::optional<BridgeCommand> decodeBridgeCommandText(std::string_view jsonText);
std::optional<BridgeEvent> decodeBridgeEvent(const json::Json& value);

}  // namespace cuewright
