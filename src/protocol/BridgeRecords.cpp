#include "protocol/BridgeRecords.h"

#include <cmath>
#include <concepts>
#include <type_traits>

namespace cuewright {

bool BridgeTimebasePayload::isSupported() const {
  const bool knownPair =
      (denominator == 1 && (numerator == 24 || numerator == 25 || numerator == 30)) ||
      (denominator == 1001 && (numerator == 24000 || numerator == 30000));
  if (!knownPair) return false;
  if (nominal != roundedNominal(numerator, denominator)) return false;
  return !dropFrame || (numerator == 30000 && denominator == 1001 && nominal == 30);
}

CWTimebase BridgeTimebasePayload::timebase() const {
  return CWTimebase(numerator, denominator, nominal, dropFrame);
}

namespace {

using json::Json;

// The fields of each record, in order, with their JSON keys: the one list
// that both reading and writing walk. `visit` is called as visit(key, field)
// on a const record for writing and on a mutable one for reading.
template <typename Payload, typename Visit>
void forEachField(Payload& p, Visit&& visit) requires
    std::same_as<std::remove_const_t<Payload>, BridgeTimebasePayload> {
  visit("numerator", p.numerator);
  visit("denominator", p.denominator);
  visit("nominal", p.nominal);
  visit("dropFrame", p.dropFrame);
}

template <typename Command, typename Visit>
void forEachField(
    Command& c, Visit&& visit) requires std::same_as<std::remove_const_t<Command>, BridgeCommand> {
  visit("type", c.type);
  visit("mode", c.mode);
  visit("action", c.action);
  visit("timecode", c.timecode);
  visit("timebase", c.timebase);
  visit("sessionId", c.sessionId);
  visit("deviceId", c.deviceId);
  visit("protocolVersion", c.protocolVersion);
  visit("requestId", c.requestId);
  visit("clientId", c.clientId);
  visit("sequence", c.sequence);
  visit("sentAtMs", c.sentAtMs);
}

template <typename Event, typename Visit>
void forEachField(Event& e,
                  Visit&& visit) requires std::same_as<std::remove_const_t<Event>, BridgeEvent> {
  visit("type", e.type);
  visit("connected", e.connected);
  visit("running", e.running);
  visit("direction", e.direction);
  visit("action", e.action);
  visit("timecode", e.timecode);
  visit("source", e.source);
  visit("rateCode", e.rateCode);
  visit("deviceId", e.deviceId);
  visit("timestampMs", e.timestampMs);
  visit("message", e.message);
  visit("protocolVersion", e.protocolVersion);
  visit("requestId", e.requestId);
  visit("clientId", e.clientId);
  visit("sessionId", e.sessionId);
  visit("sequence", e.sequence);
  visit("phase", e.phase);
  visit("ok", e.ok);
  visit("requestedTimecode", e.requestedTimecode);
  visit("observedTimecode", e.observedTimecode);
  visit("positionConfirmed", e.positionConfirmed);
  visit("recordConfirmed", e.recordConfirmed);
  visit("eventSequence", e.eventSequence);
  visit("bridgeInstanceId", e.bridgeInstanceId);
  visit("roundTripMs", e.roundTripMs);
  visit("timebase", e.timebase);
  visit("bridgeVersion", e.bridgeVersion);
  visit("replyToClientId", e.replyToClientId);
  visit("extensionBundleIdentifier", e.extensionBundleIdentifier);
}

// Reads fields of one JSON object; the first wrong one spoils the record.
// A plain field is required; an optional one is absent when its key is
// missing or null.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object), ok_(object.is_object()) {}

  template <typename T>
  void operator()(const char* key, T& out) {
    if (!ok_) return;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null() || !read(*it, out)) ok_ = false;
  }

  template <typename T>
  void operator()(const char* key, std::optional<T>& out) {
    out.reset();
    if (!ok_) return;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return;
    T value;
    if (!read(*it, value)) {
      ok_ = false;
      return;
    }
    out = std::move(value);
  }

  bool ok() const { return ok_; }

 private:
  static bool read(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  static bool read(const Json& v, std::int64_t& out) {
    const auto n = json::asInt64(v);
    if (n) out = *n;
    return n.has_value();
  }
  static bool read(const Json& v, bool& out) {
    const auto b = json::asBool(v);
    if (b) out = *b;
    return b.has_value();
  }
  static bool read(const Json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
  static bool read(const Json& v, BridgeTimebasePayload& out) {
    const auto payload = decodeBridgeTimebasePayload(v);
    if (payload) out = *payload;
    return payload.has_value();
  }

  const Json& object_;
  bool ok_;
};

// Writes present fields only; absent ones are never written as null.
class FieldWriter {
 public:
  template <typename T>
  void operator()(const char* key, const T& value) {
    object_[key] = value;
  }
  template <typename T>
  void operator()(const char* key, const std::optional<T>& value) {
    if (value) (*this)(key, *value);
  }
  void operator()(const char* key, const BridgeTimebasePayload& value) {
    object_[key] = toJson(value);
  }
  Json take() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

template <typename Record>
Json encode(const Record& record) {
  FieldWriter writer;
  forEachField(record, writer);
  return writer.take();
}

template <typename Record>
std::optional<Record> decode(const Json& value) {
  Record record;
  FieldReader reader(value);
  forEachField(record, reader);
  if (!reader.ok()) return std::nullopt;
  return record;
}

}  // namespace

json::Json toJson(const BridgeTimebasePayload& payload) {
  return encode(payload);
}

json::Json toJson(const BridgeCommand& command) {
  return encode(command);
}

std::optional<json::Json> toJson(const BridgeEvent& event) {
  if (event.roundTripMs && !std::isfinite(*event.roundTripMs)) return std::nullopt;
  return encode(event);
}

std::optional<BridgeTimebasePayload> decodeBridgeTimebasePayload(const json::Json& value) {
  return decode<BridgeTimebasePayload>(value);
}

std::optional<BridgeCommand> decodeBridgeCommand(const json::Json& value) {
  return decode<BridgeCommand>(value);
}

std::optional<BridgeCommand> decodeBridgeCommandText(std::string_view jsonText) {
  const auto value = json::parse(jsonText);
  if (!value) return std::nullopt;
  return decodeBridgeCommand(*value);
}

std::optional<BridgeEvent> decodeBridgeEvent(const json::Json& value) {
  return decode<BridgeEvent>(value);
}

}  // namespace cuewright
