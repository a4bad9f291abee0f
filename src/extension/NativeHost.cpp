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

// Walks the text without building anything and stops at the first value or
// level past the bounds. Syntax errors stop it too; the parser that follows
// refuses those in any case.
class ValueBudget {
 public:
  bool null() { return take(); }
  bool boolean(bool) { return take(); }
  bool number_integer(Json::number_integer_t) { return take(); }
  bool number_unsigned(Json::number_unsigned_t) { return take(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return take(); }
  bool string(Json::string_t&) { return take(); }
  bool binary(Json::binary_t&) { return take(); }
  bool start_object(std::size_t) { return open(); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  bool take() { return ++values_ <= kMaxMessageValues; }
  bool open() { return take() && ++depth_ <= json::kMaxNestingDepth; }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t values_ = 0;
  int depth_ = 0;
};

// Every value takes a byte of its own and every further one a separator
// ("[1,1]", "[[]]"), so this many bytes cannot hold too many values; the
// parser bounds the nesting itself. Commands are far shorter.
constexpr std::size_t kBodyTooShortForTheBudget = 2 * kMaxMessageValues;

// True when the body is JSON whose tree stays within the bounds.
bool parsesWithinBudget(std::string_view body) {
  if (body.size() > kMaxKeptMessage) return false;
  if (body.size() < kBodyTooShortForTheBudget) return true;
  ValueBudget budget;
  return Json::sax_parse(body.begin(), body.end(), &budget);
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
  if (!parsesWithinBudget(body)) return noMessageReply(bundleIdentifier);
  const auto message = json::parse(body);
  if (message && message->is_object() && !echoesFitReply(*message, bundleIdentifier)) {
    return noMessageReply(bundleIdentifier);
  }
  auto reply = json::dump(handleNativeMessage(message, enqueue, bundleIdentifier));
  if (reply) return std::move(*reply);
  return noMessageReply(bundleIdentifier);
}

Status runNativeHost(int inputFd, int outputFd, const EnqueueOperation& enqueue,
                     std::string_view bundleIdentifier) {
  FrameReader reader(inputFd);
  FrameWriter writer(outputFd);
  for (;;) {
    const FrameReadResult frame = reader.next();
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
