/*
 * Builds and reads the JSON body of a relay's hello; the length prefix of the frame is not added
 * or removed here. Both directions report bad input as an error.
 */
#include "platform/linux/events/EventChannelFrames.h"

namespace cuewright {

namespace {

Result<std::string> dumped(const json::Json& value, const char* what) {
  if (auto text = json::dump(value)) return std::move(*text);
  return Error{std::string("cannot encode ") + what + ": not valid UTF-8 or not a finite number"};
}

}  // namespace

Result<std::string> encodeRelayHello(std::string_view extensionIdentifier) {
  json::Json hello = json::Json::object();
  hello["extensionBundleIdentifier"] = std::string(extensionIdentifier);
  return dumped(hello, "the relay's hello");
}

Result<std::string> decodeRelayHello(std::string_view body) {
  const auto hello = json::parse(body);
  if (!hello || !hello->is_object()) return Error{"invalid relay hello: not a JSON object"};
  const auto identifier = hello->find("extensionBundleIdentifier");
  // A missing key and a value that is not text both end as nullopt, so one check below covers them
  // and empty text.
  auto text = identifier == hello->end() ? std::nullopt : json::asString(*identifier);
  if (!text || text->empty()) {
    return Error{"invalid relay hello: no extensionBundleIdentifier text"};
  }
  return std::move(*text);
}

}  // namespace cuewright
