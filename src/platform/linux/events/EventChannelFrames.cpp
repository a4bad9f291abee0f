#include "platform/linux/events/EventChannelFrames.h"

#include <cstring>

namespace cuewright {

void FrameAssembler::append(std::string_view bytes) {
  if (tooLong_) return;
  // Drop what was already handed out before growing.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

FrameAssembler::Result FrameAssembler::next() {
  if (tooLong_) return {Status::tooLong, {}};
  constexpr std::size_t kHeader = sizeof(std::uint32_t);
  const std::size_t available = buffer_.size() - offset_;
  if (available < kHeader) return {Status::needMore, {}};
  std::uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + offset_, kHeader);
  if (length > maxLength_) {
    tooLong_ = true;
    buffer_.clear();
    offset_ = 0;
    return {Status::tooLong, {}};
  }
  if (available - kHeader < length) return {Status::needMore, {}};
  Result result{Status::message, buffer_.substr(offset_ + kHeader, length)};
  offset_ += kHeader + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return result;
}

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
  auto text = identifier == hello->end() ? std::nullopt : json::asString(*identifier);
  if (!text || text->empty()) {
    return Error{"invalid relay hello: no extensionBundleIdentifier text"};
  }
  return std::move(*text);
}

}  // namespace cuewright
