#include "protocol/BridgeRecords.h"

#include <cmath>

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

// Reads fields of one JSON object; the first wrong one spoils the record.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object), ok_(object.is_object()) {}

  template <typename T>
  void required(const char* key, T& out) {
    if (!ok_) return;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null() || !read(*it, out)) ok_ = false;
  }

  template <typename T>
  void optional(const char* key, std::optional<T>& out) {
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
  void put(const char* key, const T& value) {
    object_[key] = value;
  }
  template <typename T>
  void put(const char* key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }
  void put(const char* key, const BridgeTimebasePayload& value) { object_[key] = toJson(value); }
  Json take() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

}  // namespace

json::Json toJson(const BridgeTimebasePayload& p) {
  FieldWriter w;
  w.put("numerator", p.numerator);
  w.put("denominator", p.denominator);
  w.put("nominal", p.nominal);
  w.put("dropFrame", p.dropFrame);
  return w.take();
}

json::Json toJson(const BridgeCommand& c) {
  FieldWriter w;
  w.put("type", c.type);
  w.put("mode", c.mode);
  w.put("action", c.action);
  w.put("timecode", c.timecode);
  w.put("timebase", c.timebase);
  w.put("sessionId", c.sessionId);
  w.put("deviceId", c.deviceId);
  w.put("protocolVersion", c.protocolVersion);
  w.put("requestId", c.requestId);
  w.put("clientId", c.clientId);
  w.put("sequence", c.sequence);
  w.put("sentAtMs", c.sentAtMs);
  return w.take();
}

std::optional<json::Json> toJson(const BridgeEvent& e) {
  if (e.roundTripMs && !std::isfinite(*e.roundTripMs)) return std::nullopt;
  FieldWriter w;
  w.put("type", e.type);
  w.put("connected", e.connected);
  w.put("running", e.running);
  w.put("direction", e.direction);
  w.put("action", e.action);
  w.put("timecode", e.timecode);
  w.put("source", e.source);
  w.put("rateCode", e.rateCode);
  w.put("deviceId", e.deviceId);
  w.put("timestampMs", e.timestampMs);
  w.put("message", e.message);
  w.put("protocolVersion", e.protocolVersion);
  w.put("requestId", e.requestId);
  w.put("clientId", e.clientId);
  w.put("sessionId", e.sessionId);
  w.put("sequence", e.sequence);
  w.put("phase", e.phase);
  w.put("ok", e.ok);
  w.put("requestedTimecode", e.requestedTimecode);
  w.put("observedTimecode", e.observedTimecode);
  w.put("positionConfirmed", e.positionConfirmed);
  w.put("recordConfirmed", e.recordConfirmed);
  w.put("eventSequence", e.eventSequence);
  w.put("bridgeInstanceId", e.bridgeInstanceId);
  w.put("roundTripMs", e.roundTripMs);
  w.put("timebase", e.timebase);
  w.put("bridgeVersion", e.bridgeVersion);
  w.put("replyToClientId", e.replyToClientId);
  w.put("extensionBundleIdentifier", e.extensionBundleIdentifier);
  return w.take();
}

std::optional<BridgeTimebasePayload> decodeBridgeTimebasePayload(const json::Json& value) {
  BridgeTimebasePayload p;
  FieldReader r(value);
  r.required("numerator", p.numerator);
  r.required("denominator", p.denominator);
  r.required("nominal", p.nominal);
  r.required("dropFrame", p.dropFrame);
  if (!r.ok()) return std::nullopt;
  return p;
}

std::optional<BridgeCommand> decodeBridgeCommand(const json::Json& value) {
  BridgeCommand c;
  FieldReader r(value);
  r.required("type", c.type);
  r.optional("mode", c.mode);
  r.optional("action", c.action);
  r.optional("timecode", c.timecode);
  r.optional("timebase", c.timebase);
  r.optional("sessionId", c.sessionId);
  r.optional("deviceId", c.deviceId);
  r.optional("protocolVersion", c.protocolVersion);
  r.optional("requestId", c.requestId);
  r.optional("clientId", c.clientId);
  r.optional("sequence", c.sequence);
  r.optional("sentAtMs", c.sentAtMs);
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<BridgeCommand> decodeBridgeCommandText(std::string_view jsonText) {
  const auto value = json::parse(jsonText);
  if (!value) return std::nullopt;
  return decodeBridgeCommand(*value);
}

std::optional<BridgeEvent> decodeBridgeEvent(const json::Json& value) {
  BridgeEvent e;
  FieldReader r(value);
  r.required("type", e.type);
  r.optional("connected", e.connected);
  r.optional("running", e.running);
  r.optional("direction", e.direction);
  r.optional("action", e.action);
  r.optional("timecode", e.timecode);
  r.optional("source", e.source);
  r.optional("rateCode", e.rateCode);
  r.optional("deviceId", e.deviceId);
  r.optional("timestampMs", e.timestampMs);
  r.optional("message", e.message);
  r.optional("protocolVersion", e.protocolVersion);
  r.optional("requestId", e.requestId);
  r.optional("clientId", e.clientId);
  r.optional("sessionId", e.sessionId);
  r.optional("sequence", e.sequence);
  r.optional("phase", e.phase);
  r.optional("ok", e.ok);
  r.optional("requestedTimecode", e.requestedTimecode);
  r.optional("observedTimecode", e.observedTimecode);
  r.optional("positionConfirmed", e.positionConfirmed);
  r.optional("recordConfirmed", e.recordConfirmed);
  r.optional("eventSequence", e.eventSequence);
  r.optional("bridgeInstanceId", e.bridgeInstanceId);
  r.optional("roundTripMs", e.roundTripMs);
  r.optional("timebase", e.timebase);
  r.optional("bridgeVersion", e.bridgeVersion);
  r.optional("replyToClientId", e.replyToClientId);
  r.optional("extensionBundleIdentifier", e.extensionBundleIdentifier);
  if (!r.ok()) return std::nullopt;
  return e;
}

}  // namespace cuewright
