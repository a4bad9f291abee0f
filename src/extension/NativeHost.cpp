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

Error readFailure(const FrameReadResult& frame) {
  switch (frame.status) {
    case FrameReadStatus::tooLong:
      return Error{"reading a message failed: its announced length is over 64 MiB", EMSGSIZE};
    case FrameReadStatus::truncated:
      return Error{"reading a message failed: the input ended inside it"};
    default:
      return Error::fromErrno("reading a message failed", frame.readErrno);
  }
}

}  // namespace

std::string answerNativeMessage(std::string_view body, const EnqueueOperation& enqueue,
                                std::string_view bundleIdentifier) {
  // One pass over the text builds the tree and refuses what costs too much.
  const auto message =
      body.size() > kMaxKeptMessage ? std::nullopt : json::parse(body, kMaxMessageValues);
  if (!message) return noMessageReply(bundleIdentifier);
  if (message->is_object() && !echoesFitReply(*message, bundleIdentifier)) {
    return noMessageReply(bundleIdentifier);
  }
  auto reply = json::dump(handleParsedNativeMessage(message, enqueue, bundleIdentifier));
  if (reply) return std::move(*reply);
  return noMessageReply(bundleIdentifier);
}

Status runNativeHost(int inputFd, int outputFd, const EnqueueOperation& enqueue,
                     std::string_view bundleIdentifier) {
  FrameReader reader;
  FrameWriter writer(outputFd);
  for (;;) {
    const FrameReadResult frame = reader.readFrom(inputFd);
    std::string reply;
    switch (frame.status) {
      case FrameReadStatus::message:
        reply = answerNativeMessage(frame.body, enqueue, bundleIdentifier);
        break;
      case FrameReadStatus::discarded:
        reply = noMessageReply(bundleIdentifier);
        break;
      case FrameReadStatus::endOfInput:
        return {};
      case FrameReadStatus::tooLong:
      case FrameReadStatus::truncated:
      case FrameReadStatus::ioError:
      case FrameReadStatus::needMore:  // readFrom never stops short
        // The browser still learns that its last message was not taken.
        (void)writer.write(noMessageReply(bundleIdentifier));
        return readFailure(frame);
    }
    Status written = writer.write(reply);
    // A refused size leaves the stream intact; answer what always fits.
    if (!written && !writer.broken()) written = writer.write(noMessageReply(bundleIdentifier));
    if (!written) {
      // A browser that stops reading has ended the session.
      if (written.error().code == EPIPE) return {};
      return written.error();
    }
  }
}

}  // namespace cuewright
