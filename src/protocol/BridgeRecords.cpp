#include "protocol/BridgeRecords.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <type_traits>
#include <utility>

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

// The length of the well-formed UTF-8 sequence that starts the bytes, or 0:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available) {
  const unsigned char lead = bytes[0];
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < secondLow || bytes[1] > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, unsigned char c) {
  // JSON's two-character forms; every other control character as \u00xx.
  constexpr std::pair<unsigned char, char> kShortForms[] = {
      {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (const auto& [raw, letter] : kShortForms) {
    if (raw == c) {
      const char escape[] = {'\\', letter};
      out.append(escape, sizeof escape);
      return;
    }
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

// The fields of each record with their JSON keys: the one list that both
// reading and writing walk. `visit` is called as visit(key, field) on a const
// record for writing and on a mutable one for reading. An event and its
// timebase list their keys in ascending byte order, the order a JSON tree
// keeps its keys in, so the text writer below gives the tree's bytes.
template <typename Payload, typename Visit>
void forEachField(Payload& p, Visit&& visit) requires
    std::same_as<std::remove_const_t<Payload>, BridgeTimebasePayload> {
  visit("denominator", p.denominator);
  visit("dropFrame", p.dropFrame);
  visit("nominal", p.nominal);
  visit("numerator", p.numerator);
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
  visit("action", e.action);
  visit("bridgeInstanceId", e.bridgeInstanceId);
  visit("bridgeVersion", e.bridgeVersion);
  visit("clientId", e.clientId);
  visit("connected", e.connected);
  visit("deviceId", e.deviceId);
  visit("direction", e.direction);
  visit("eventSequence", e.eventSequence);
  visit("extensionBundleIdentifier", e.extensionBundleIdentifier);
  visit("message", e.message);
  visit("observedTimecode", e.observedTimecode);
  visit("ok", e.ok);
  visit("phase", e.phase);
  visit("positionConfirmed", e.positionConfirmed);
  visit("protocolVersion", e.protocolVersion);
  visit("rateCode", e.rateCode);
  visit("recordConfirmed", e.recordConfirmed);
  visit("replyToClientId", e.replyToClientId);
  visit("requestId", e.requestId);
  visit("requestedTimecode", e.requestedTimecode);
  visit("roundTripMs", e.roundTripMs);
  visit("running", e.running);
  visit("sequence", e.sequence);
  visit("sessionId", e.sessionId);
  visit("source", e.source);
  visit("timebase", e.timebase);
  visit("timecode", e.timecode);
  visit("timestampMs", e.timestampMs);
  visit("type", e.type);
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

// A JSON string as the tree writer gives it: quote, backslash and control
// characters escaped (these as \u00xx), everything else as it is. False when
// the text is not UTF-8, which the tree writer refuses as well.
bool appendQuoted(std::string& out, std::string_view text) {
  // Bytes that are not copied as they are: the ones to escape, and the start
  // of every multi-byte sequence, which is checked.
  static constexpr auto kNeedsCare = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
      table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    }
    return table;
  }();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < size && !kNeedsCare[bytes[i]]) ++i;
    if (i == size) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(bytes + i, size - i);
      if (length == 0) return false;
      i += length;
      continue;
    }
    out.append(text.data() + plainFrom, i - plainFrom);
    appendEscaped(out, c);
    plainFrom = ++i;
  }
  out.append(text.data() + plainFrom, size - plainFrom);
  out.push_back('"');
  return true;
}

// Writes an object's present fields as compact JSON text, straight from the
// record. Fails on a non-finite number or text that is not UTF-8.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  template <typename Record>
  bool writeObject(const Record& record) {
    out_.push_back('{');
    first_ = true;
    forEachField(record, *this);
    out_.push_back('}');
    return ok_;
  }

  template <typename T>
  void operator()(std::string_view key, const std::optional<T>& value) {
    if (value) (*this)(key, *value);
  }
  void operator()(std::string_view key, const std::string& value) {
    writeField(key);
    ok_ = appendQuoted(out_, value) && ok_;
  }
  void operator()(std::string_view key, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    writeField(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void operator()(std::string_view key, bool value) { writeField(key, value ? "true" : "false"); }
  void operator()(std::string_view key, double value) {
    if (!std::isfinite(value)) {
      ok_ = false;
      return;
    }
    // The tree's own number format, so the text does not depend on the path.
    writeField(key, Json(value).dump());
  }
  void operator()(std::string_view key, const BridgeTimebasePayload& value) {
    writeField(key);
    TextWriter nested(out_);
    ok_ = nested.writeObject(value) && ok_;
  }

 private:
  // ,"key": and the value's text, in one piece: most of an event is short
  // fields, where appending piecemeal would cost more than the bytes.
  void writeField(std::string_view key, std::string_view value = {}) {
    // Keys are the fixed names above: nothing in them needs escaping.
    char piece[80];
    const std::size_t length = 4 + key.size() + value.size();
    if (length > sizeof piece) {
      out_.append(first_ ? "\"" : ",\"").append(key).append("\":").append(value);
      first_ = false;
      return;
    }
    char* at = piece;
    if (!first_) *at++ = ',';
    first_ = false;
    *at++ = '"';
    at = std::copy(key.begin(), key.end(), at);
    *at++ = '"';
    *at++ = ':';
    at = std::copy(value.begin(), value.end(), at);
    out_.append(piece, static_cast<std::size_t>(at - piece));
  }

  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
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

bool appendJson(std::string& out, const BridgeEvent& event) {
  const std::size_t before = out.size();
  if (TextWriter(out).writeObject(event)) return true;
  out.resize(before);
  return false;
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
