// Whatever bytes a browser sends as a message body: the reply always has its
// fixed keys, an error exactly when it is a refusal, and a queue call only
// for replies that say the queue was tried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extension/NativeHost.h"
#include "extension/NativeMessageFraming.h"
#include "extension/NativeMessageHandler.h"

using namespace cuewright;
using json::Json;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkReply(const Json& reply, int enqueueCalls, bool queueSucceeds) {
  require(reply.is_object());
  require(reply.contains("ok") && reply["ok"].is_boolean());
  require(reply["nativeExtensionVersion"] == "1.0.0");
  require(reply["nativeProtocolVersion"] == 2);
  require(reply["nativeExtensionBundleIdentifier"].is_string());
  const bool ok = reply["ok"].get<bool>();
  require(reply.contains("error") == !ok);
  if (!ok) require(reply["error"].is_string());
  require(reply.contains("phase") == (enqueueCalls == 1));
  require(enqueueCalls <= 1);
  if (ok) require(enqueueCalls == 1 && queueSucceeds && reply["phase"] == "queued");
  if (enqueueCalls == 1 && !queueSucceeds) require(reply["phase"] == "rejected");
  for (const char* key : {"requestId", "receivedClientId", "receivedProtocolVersion"}) {
    if (reply.contains(key)) require(reply.contains("type"));
  }
  if (reply.contains("type")) require(reply["type"].is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto message = json::parse(body);
  for (const bool queueSucceeds : {true, false}) {
    int calls = 0;
    const EnqueueOperation enqueue = [&](const Json& stored) {
      ++calls;
      require(message && stored == *message);  // the message itself, all its keys
      return queueSucceeds ? EnqueueStatus() : EnqueueError{Error{"refused"}, {}};
    };
    checkReply(handleNativeMessage(message, enqueue, "fuzz.Extension"), calls, queueSucceeds);

    // The host's answer is always a frame a browser accepts.
    calls = 0;
    const auto text = answerNativeMessage(body, enqueue, "fuzz.Extension");
    require(text.size() <= kMaxOutgoingMessage);
    const auto reply = json::parse(text);
    require(reply.has_value());
    checkReply(*reply, calls, queueSucceeds);
  }
  return 0;
}
