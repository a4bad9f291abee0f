#include "extension/NativeHost.h"

#include <cerrno>

#include "extension/NativeMessageFraming.h"

namespace cuewright {
namespace {

using json::Json;

// Room for everything in a reply besides the echoed values: the fixed keys,
// the longest error text and the bundle identifier.
constexpr std::size_t kReplyOverhead = 4096;

// The reply copies these message values unchanged; together they must leave
// the reply within what a browser accepts.
bool echoesFitReply(const Json& message, std::string_view bundleIdentifier) {
  std::size_t size = kReplyOverhead + bundleIdentifier.size();
  for (const char* key : {"type", "requestId", "clientId", "protocolVersion"}) {
    const auto it = message.find(key);
    if (it == message.end()) continue;
    const auto text = json::dump(*it);
    if (!text) return false;
    size += text->size();
    if (size > kMaxOutgoingMessage) return false;
  }
  return true;
}

std::string noMessageReply(std::string_view bundleIdentifier) {
  return json::dump(handleNativeMessage(std::nullopt, {}, bundleIdentifier)).value_or("");
}

}  // namespace

int exitStatus(NativeHostEnd end) {
  return end == NativeHostEnd::inputEnded || end == NativeHostEnd::outputClosed ? 0 : 1;
}

std::string_view describe(NativeHostEnd end) {
  switch (end) {
    case NativeHostEnd::inputEnded:
      return "input ended";
    case NativeHostEnd::outputClosed:
      return "output closed";
    case NativeHostEnd::tooLong:
      return "message longer than 64 MiB refused";
    case NativeHostEnd::truncated:
      return "input ended inside a message";
    case NativeHostEnd::readFailed:
      return "reading input failed";
    case NativeHostEnd::writeFailed:
      return "writing a reply failed";
  }
  return "unknown end";
}

std::string answerNativeMessage(std::string_view body, const EnqueueOperation& enqueue,
                                std::string_view bundleIdentifier) {
  const auto message = json::parse(body);
  if (message && message->is_object() && !echoesFitReply(*message, bundleIdentifier)) {
    return noMessageReply(bundleIdentifier);
  }
  const auto reply = json::dump(handleNativeMessage(message, enqueue, bundleIdentifier));
  return reply.value_or(noMessageReply(bundleIdentifier));
}

NativeHostEnd runNativeHost(int inputFd, int outputFd, const EnqueueOperation& enqueue,
                            std::string_view bundleIdentifier) {
  FrameReader reader(inputFd);
  FrameWriter writer(outputFd);
  const auto writeFailure = [&writer] {
    return writer.error() == EPIPE ? NativeHostEnd::outputClosed : NativeHostEnd::writeFailed;
  };
  for (;;) {
    const FrameReadResult frame = reader.next();
    NativeHostEnd end = NativeHostEnd::readFailed;
    switch (frame.status) {
      case FrameReadStatus::message:
        if (writer.write(answerNativeMessage(frame.body, enqueue, bundleIdentifier))) continue;
        // A refused size leaves the stream intact; answer what always fits.
        if (!writer.broken() && writer.write(noMessageReply(bundleIdentifier))) continue;
        return writeFailure();
      case FrameReadStatus::endOfInput:
        return NativeHostEnd::inputEnded;
      case FrameReadStatus::tooLong:
        end = NativeHostEnd::tooLong;
        break;
      case FrameReadStatus::truncated:
        end = NativeHostEnd::truncated;
        break;
      case FrameReadStatus::ioError:
        end = NativeHostEnd::readFailed;
        break;
    }
    // The browser still learns that its last message was not taken.
    writer.write(noMessageReply(bundleIdentifier));
    return end;
  }
}

}  // namespace cuewright
