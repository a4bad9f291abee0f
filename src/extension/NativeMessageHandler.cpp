/*
 * Works out the reply to one browser message and hands the message to the enqueue operation once
 * it has passed the checks. The public handlers all lead to handle, which starts from a reply that
 * says not ok and stops at the first failed check: shape, type, metadata, then decoding. The type
 * and the echoed keys go into the reply before the later checks, so those refusals still carry the
 * request's own values.
 */
#include "extension/NativeMessageHandler.h"

#include <array>
#include <cstring>
#include <string>

#include "config/BuildConfig.h"
#include "protocol/BridgeRecords.h"

namespace cuewright {
namespace {

using json::Json;

constexpr std::array<std::string_view, 4> kAcceptedTypes = {"hello", "configure", "transport",
                                                            "status-request"};

// The match is exact, so "Hello" is not accepted.
bool isAcceptedType(std::string_view type) {
  for (const auto accepted : kAcceptedTypes) {
    if (type == accepted) return true;
  }
  return false;
}

// Message keys echoed under the reply key beside them, values unchanged.
constexpr std::array<std::pair<const char*, const char*>, 3> kEchoedKeys = {{
    {"requestId", "requestId"},
    {"clientId", "receivedClientId"},
    {"protocolVersion", "receivedProtocolVersion"},
}};

// The message must already be known to be an object. A value of another type, such as a clientId
// of 7, counts as missing; is_string has to come first because get_ref demands the matching type.
bool isNonEmptyText(const Json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Any JSON number equal to the integer 2; text, booleans, 1 and 2.5 are not.
bool isCurrentProtocolVersion(const Json& message) {
  const auto it = message.find("protocolVersion");
  if (it == message.end() || !it->is_number()) return false;
  const auto version = json::asInt64(*it);
  return version && *version == config::kProtocolVersion;
}

bool hasValidMetadata(const Json& message) {
  return isCurrentProtocolVersion(message) && isNonEmptyText(message, "clientId") &&
         isNonEmptyText(message, "requestId");
}

// Whether the message is known to serialise: one parsed from text always
// does, one built in memory may hold a non-finite number or broken UTF-8.
enum class Origin { text, memory };

// The message must serialise to JSON text and decode as a command. A value
// that serialises reads back as itself, so the tree is decoded directly
// rather than parsed a second time.
bool decodesAsCommand(const Json& message, Origin origin) {
  // Only whether decoding succeeds matters here; the decoded command is dropped, and handle
  // enqueues the message itself.
  return (origin == Origin::text || json::dump(message).has_value()) &&
         decodeBridgeCommand(message).has_value();
}

Json replyTemplate(std::string_view bundleIdentifier) {
  Json reply = Json::object();
  // Refusals rely on this starting value: refuse adds the error text and leaves "ok" alone.
  reply["ok"] = false;
  reply["nativeExtensionVersion"] = kNativeExtensionVersion;
  reply["nativeProtocolVersion"] = config::kProtocolVersion;
  reply["nativeExtensionBundleIdentifier"] =
      bundleIdentifier.empty() ? std::string_view(kUnknownBundleIdentifier) : bundleIdentifier;
  return reply;
}

Json refuse(Json reply, const char* error) {
  reply["error"] = error;
  return reply;
}

Json handle(const std::optional<Json>& message, const EnqueueOperation& enqueue,
            std::string_view bundleIdentifier, Origin origin) {
  Json reply = replyTemplate(bundleIdentifier);

  if (!message || !message->is_object()) return refuse(std::move(reply), kInvalidNativeMessage);
  const auto typeEntry = message->find("type");
  if (typeEntry == message->end() || !typeEntry->is_string()) {
    return refuse(std::move(reply), kInvalidNativeMessage);
  }
  const auto& type = typeEntry->get_ref<const std::string&>();
  const bool accepted = isAcceptedType(type);

  reply["type"] = type;
  // Values are copied whatever their type, because the metadata has not been checked yet. A key
  // the message lacks is left out of the reply rather than set to null.
  for (const auto& [messageKey, replyKey] : kEchoedKeys) {
    const auto it = message->find(messageKey);
    if (it != message->end()) reply[replyKey] = *it;
  }

  // The type is judged before the metadata: {"type":"play","requestId":"a1"} has no clientId, yet
  // is answered as an unsupported command, with "play" and "a1" echoed.
  if (!accepted) return refuse(std::move(reply), kUnsupportedBridgeCommand);
  if (!hasValidMetadata(*message)) return refuse(std::move(reply), kMetadataMissing);
  if (!decodesAsCommand(*message, origin)) return refuse(std::move(reply), kInvalidMessageFields);

  // An empty operation counts as a failed enqueue. Its error names no folder, so
  // queueWriteFailedText gives the general text.
  const EnqueueStatus queued =
      enqueue ? enqueue(*message) : EnqueueError{Error{"there is no queue"}, {}};
  reply["ok"] = queued.hasValue();
  // Set only for messages that reached the queue step, so a reply without a phase was refused by
  // an earlier check.
  reply["phase"] = queued ? "queued" : "rejected";
  if (!queued) reply["error"] = queueWriteFailedText(queued.error());
  return reply;
}

}  // namespace

// The message may have been built in memory, so it is written out once to prove that it serialises
// before it can be queued.
Json handleNativeMessage(const std::optional<Json>& message, const EnqueueOperation& enqueue,
                         std::string_view bundleIdentifier) {
  return handle(message, enqueue, bundleIdentifier, Origin::memory);
}

Json handleParsedNativeMessage(const std::optional<Json>& message, const EnqueueOperation& enqueue,
                               std::string_view bundleIdentifier) {
  return handle(message, enqueue, bundleIdentifier, Origin::text);
}

std::string queueWriteFailedText(const EnqueueError& failure) {
  // The detailed text needs both a folder and a system error code; with code 0, strerror would
  // have no failure to describe.
  if (!failure.queueDirectory || failure.error.code == 0) return kQueueWriteFailed;
  return "Could not write the command queue in " + failure.queueDirectory->string() + ": " +
         std::strerror(failure.error.code) + ".";
}

Json handleNativeMessage(const std::optional<Json>& message, const EnqueueOperation& enqueue) {
  return handleNativeMessage(message, enqueue, config::kExtensionBundleId);
}

}  // namespace cuewright
