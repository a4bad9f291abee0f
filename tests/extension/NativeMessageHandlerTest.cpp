/*
 * Sends JSON messages through handleNativeMessage and compares the reply, mostly as a whole
 * object, so an extra or missing key fails the test. A RecordingQueue stands in for the command
 * queue and shows whether a message got that far. Expected replies are layered: the common base,
 * then an echo of the message's metadata, then an error or a phase. The tables follow a message
 * through the handler: no usable type, unknown type, wrong metadata, malformed fields, and finally
 * queued or rejected by the queue.
 */
#include "extension/NativeMessageHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "RecordingQueue.h"
#include "config/BuildConfig.h"

namespace cuewright {
namespace {

using json::Json;

// Passed in by the tables and expected back unchanged in each reply.
constexpr const char* kBundle = "com.example.Bridge.Extension";

// Keys found in every reply, whether refused or accepted. It starts with ok false, so success has
// to be layered on top by queued().
Json baseReply() {
  return Json{{"ok", false},
              {"nativeExtensionVersion", "1.0.0"},
              {"nativeProtocolVersion", 2},
              {"nativeExtensionBundleIdentifier", kBundle}};
}

// Works on its own copy, adding new keys and replacing existing ones, so in nested calls the
// outermost wins. A null value is stored as null and does not remove the key; helloWithout() is
// there for absent keys.
Json withKeys(Json object, const Json& extra) {
  for (const auto& [key, value] : extra.items()) object[key] = value;
  return object;
}

// The smallest message that passes every check. Most cases change one key of it, so that key alone
// explains the reply.
Json validHello() {
  return Json{{"type", "hello"}, {"protocolVersion", 2}, {"clientId", "c1"}, {"requestId", "r1"}};
}

// The type and requestId come back under their own names, while clientId and protocolVersion come
// back with a "received" prefix.
Json echoOfValidHello() {
  return Json{{"type", "hello"},
              {"requestId", "r1"},
              {"receivedClientId", "c1"},
              {"receivedProtocolVersion", 2}};
}

// An empty message stands for no message at all, which differs from a message that is JSON null;
// the first table has both.
struct Case {
  std::string name;
  std::optional<Json> message;
  Json expectedReply;
};

// Prints the readable name on failure, since the generated test names are bare indexes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RefusedMessage : public ::testing::TestWithParam<Case> {};

// Every refusal: the exact reply (no extra keys) and nothing queued.
TEST_P(RefusedMessage, GetsExactReplyAndIsNotQueued) {
  RecordingQueue queue;
  const Json reply = handleNativeMessage(GetParam().message, queue.operation(), kBundle);
  EXPECT_EQ(reply, GetParam().expectedReply) << reply.dump();
  EXPECT_TRUE(queue.stored.empty());
}

// Carries no echo, even when the message held good metadata: without a usable type nothing from it
// is repeated.
Json invalid() {
  return withKeys(baseReply(), {{"error", "Invalid native message."}});
}
// The echo goes on before the error, and holds just the metadata keys the message really had.
Json unsupported(const Json& echo) {
  return withKeys(withKeys(baseReply(), echo), {{"error", "Unsupported bridge command."}});
}
Json metadataMissing(const Json& echo) {
  return withKeys(withKeys(baseReply(), echo),
                  {{"error",
                    "Protocol/client/request metadata is missing. Update CW and the browser "
                    "extension to Bridge 1.0.0."}});
}
// Names no particular field, so the cases that expect it differ in input but share one reply.
Json badFields(const Json& echo) {
  return withKeys(
      withKeys(baseReply(), echo),
      {{"error",
        "Invalid native message fields; check the session frame rate and extension resources."}});
}

// Erases from a fresh copy, so the key is truly absent rather than null.
Json helloWithout(const char* key) {
  Json m = validHello();
  m.erase(key);
  return m;
}

// A type counts as usable when the message is an object and its type is a string. An array holding
// a valid hello is not unwrapped, and {"hello"} as a type becomes a one-element array, not text.
INSTANTIATE_TEST_SUITE_P(
    NoUsableType, RefusedMessage,
    ::testing::Values(
        Case{"no message", std::nullopt, invalid()}, Case{"text", Json("hello"), invalid()},
        Case{"array", Json::array({validHello()}), invalid()}, Case{"null", Json(), invalid()},
        Case{"number", Json(2), invalid()}, Case{"empty object", Json::object(), invalid()},
        Case{"type missing, metadata present", helloWithout("type"), invalid()},
        Case{"type is a number", withKeys(validHello(), {{"type", 5}}), invalid()},
        Case{"type is null", withKeys(validHello(), {{"type", nullptr}}), invalid()},
        Case{"type is an array", withKeys(validHello(), {{"type", {"hello"}}}), invalid()}),
    [](const auto& info) { return std::to_string(info.index); });

// Type names match exactly, with no trimming or case folding. An empty string is still a string,
// so it is unsupported rather than invalid. "ping" lacks a requestId and has a numeric clientId
// yet gets the unsupported error, which shows that the type is judged before the metadata. The
// echo keeps values as sent: 7 stays a number, a null requestId stays null, and an absent key
// stays absent.
INSTANTIATE_TEST_SUITE_P(
    UnsupportedType, RefusedMessage,
    ::testing::Values(
        Case{"case differs", withKeys(validHello(), {{"type", "Hello"}}),
             unsupported(withKeys(echoOfValidHello(), {{"type", "Hello"}}))},
        Case{"status_request", withKeys(validHello(), {{"type", "STATUS-REQUEST"}}),
             unsupported(withKeys(echoOfValidHello(), {{"type", "STATUS-REQUEST"}}))},
        Case{"empty type", Json{{"type", ""}}, unsupported({{"type", ""}})},
        Case{"padded type", Json{{"type", " hello"}}, unsupported({{"type", " hello"}})},
        Case{"unknown type, only some metadata", Json{{"type", "ping"}, {"clientId", 7}},
             unsupported({{"type", "ping"}, {"receivedClientId", 7}})},
        Case{"event type", Json{{"type", "command-result"}, {"requestId", nullptr}},
             unsupported({{"type", "command-result"}, {"requestId", nullptr}})}),
    [](const auto& info) { return std::to_string(info.index); });

// The version must be a number equal to 2, so "2", true and 2.5 fail, while 2.0 passes in the
// accepted table. Client and request ids must be non-empty strings. The wrong value is echoed as
// it came, so the sender can see what arrived, and an absent key is left out of the echo instead
// of becoming null.
INSTANTIATE_TEST_SUITE_P(
    WrongMetadata, RefusedMessage,
    ::testing::Values(
        Case{"version as text", withKeys(validHello(), {{"protocolVersion", "2"}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", "2"}}))},
        Case{"version 1", withKeys(validHello(), {{"protocolVersion", 1}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", 1}}))},
        Case{"version 3", withKeys(validHello(), {{"protocolVersion", 3}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", 3}}))},
        Case{"version fraction", withKeys(validHello(), {{"protocolVersion", 2.5}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", 2.5}}))},
        Case{"version boolean", withKeys(validHello(), {{"protocolVersion", true}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", true}}))},
        Case{"version null", withKeys(validHello(), {{"protocolVersion", nullptr}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", nullptr}}))},
        Case{"version absent", helloWithout("protocolVersion"),
             metadataMissing({{"type", "hello"}, {"requestId", "r1"}, {"receivedClientId", "c1"}})},
        Case{"client empty", withKeys(validHello(), {{"clientId", ""}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedClientId", ""}}))},
        Case{"client absent", helloWithout("clientId"),
             metadataMissing(
                 {{"type", "hello"}, {"requestId", "r1"}, {"receivedProtocolVersion", 2}})},
        Case{"client an object", withKeys(validHello(), {{"clientId", {{"id", "c1"}}}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"receivedClientId", {{"id", "c1"}}}}))},
        Case{"request a number", withKeys(validHello(), {{"requestId", 42}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"requestId", 42}}))},
        Case{"request empty", withKeys(validHello(), {{"requestId", ""}}),
             metadataMissing(withKeys(echoOfValidHello(), {{"requestId", ""}}))},
        Case{"request absent", helloWithout("requestId"),
             metadataMissing(
                 {{"type", "hello"}, {"receivedClientId", "c1"}, {"receivedProtocolVersion", 2}})},
        Case{"only type", Json{{"type", "transport"}}, metadataMissing({{"type", "transport"}})}),
    [](const auto& info) { return std::to_string(info.index); });

// The extra keys go on last, over a message that is otherwise valid.
Json transportWith(const Json& extra) {
  return withKeys(withKeys(validHello(), {{"type", "transport"}}), extra);
}
// The optional transport fields are not echoed, so one echo serves whatever fields a case adds.
Json echoOfTransport() {
  return withKeys(echoOfValidHello(), {{"type", "transport"}});
}

// Metadata is valid here, so a single field causes each refusal. A nominal rate must be whole even
// for 30000/1001, so 29.97 fails where 30 is accepted. Whole numbers must fit a signed 64-bit
// integer, whose maximum is about 9.22e18: both 1e19 and 18446744073709551615 exceed it. Unknown
// keys are searched in depth too, since the infinity sits in an array inside an object. The bytes
// ff and fe cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    BadFields, RefusedMessage,
    ::testing::Values(
        Case{"fractional nominal",
             transportWith({{"timebase",
                             {{"numerator", 30000},
                              {"denominator", 1001},
                              {"nominal", 29.97},
                              {"dropFrame", false}}}}),
             badFields(echoOfTransport())},
        Case{
            "timebase without dropFrame",
            transportWith({{"timebase", {{"numerator", 25}, {"denominator", 1}, {"nominal", 25}}}}),
            badFields(echoOfTransport())},
        Case{"dropFrame as a number",
             transportWith(
                 {{"timebase",
                   {{"numerator", 25}, {"denominator", 1}, {"nominal", 25}, {"dropFrame", 1}}}}),
             badFields(echoOfTransport())},
        Case{"timebase as text", transportWith({{"timebase", "25"}}), badFields(echoOfTransport())},
        Case{"timecode as a number", transportWith({{"timecode", 1}}),
             badFields(echoOfTransport())},
        Case{"sequence too large", transportWith({{"sequence", 1e19}}),
             badFields(echoOfTransport())},
        Case{"deviceId fractional", transportWith({{"deviceId", 1.5}}),
             badFields(echoOfTransport())},
        Case{"unsigned sentAtMs beyond 64 bits signed",
             transportWith({{"sentAtMs", 18446744073709551615ull}}), badFields(echoOfTransport())},
        Case{"mode as a boolean", transportWith({{"mode", false}}), badFields(echoOfTransport())},
        // Values in memory that JSON text cannot carry.
        Case{"sequence not a number", transportWith({{"sequence", std::nan("")}}),
             badFields(echoOfTransport())},
        Case{"infinity in an unknown key", transportWith({{"x", {{"y", {HUGE_VAL}}}}}),
             badFields(echoOfTransport())},
        Case{"session not UTF-8", transportWith({{"sessionId", "\xff\xfe"}}),
             badFields(echoOfTransport())}),
    [](const auto& info) { return std::to_string(info.index); });

// The outer layer replaces the base's ok false with true. No error key is present on success.
Json queued(const Json& echo) {
  return withKeys(withKeys(baseReply(), echo), {{"ok", true}, {"phase", "queued"}});
}

// Shares Case with the refusals, but a message must be present here because the test dereferences
// it.
class AcceptedMessage : public ::testing::TestWithParam<Case> {};

// Every well-formed command reaches the queue exactly as received.
TEST_P(AcceptedMessage, IsQueuedUnchangedAndAnsweredQueued) {
  RecordingQueue queue;
  const Json reply = handleNativeMessage(GetParam().message, queue.operation(), kBundle);
  EXPECT_EQ(reply, GetParam().expectedReply) << reply.dump();
  // An ASSERT, because the next line indexes the first element and would read out of bounds if
  // nothing had been stored.
  ASSERT_EQ(queue.stored.size(), 1u);
  EXPECT_EQ(queue.stored[0], *GetParam().message);
}

// These mark how far checking goes: shape, not meaning. A rate of 48/2 has the right types and
// passes, as does the timecode 99:99:99:99. Null in an optional field is accepted like an absent
// one. Unknown keys do not matter to the reply but must still reach the queue, including one whose
// value is null.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, AcceptedMessage,
    ::testing::Values(
        Case{"hello", validHello(), queued(echoOfValidHello())},
        Case{"status-request", withKeys(validHello(), {{"type", "status-request"}}),
             queued(withKeys(echoOfValidHello(), {{"type", "status-request"}}))},
        Case{"version written 2.0", withKeys(validHello(), {{"protocolVersion", 2.0}}),
             queued(withKeys(echoOfValidHello(), {{"receivedProtocolVersion", 2.0}}))},
        Case{
            "unsupported but well-formed rate",
            withKeys(
                validHello(),
                {{"type", "configure"},
                 {"mode", "cuewright-master"},
                 {"timebase",
                  {{"numerator", 48}, {"denominator", 2}, {"nominal", 24}, {"dropFrame", false}}}}),
            queued(withKeys(echoOfValidHello(), {{"type", "configure"}}))},
        Case{"malformed timecode text is the bridge's business",
             transportWith({{"action", "locate"}, {"timecode", "99:99:99:99"}}),
             queued(echoOfTransport())},
        Case{"null optional fields",
             transportWith({{"timebase", nullptr}, {"sequence", nullptr}, {"mode", nullptr}}),
             queued(echoOfTransport())},
        Case{"unknown keys are kept",
             withKeys(validHello(), {{"futureKey", {{"nested", {1, 2, 3}}}}, {"x", nullptr}}),
             queued(echoOfValidHello())},
        Case{"full transport",
             transportWith({{"action", "play"},
                            {"timecode", "01:00:00;00"},
                            {"timebase",
                             {{"numerator", 30000},
                              {"denominator", 1001},
                              {"nominal", 30},
                              {"dropFrame", true}}},
                            {"sessionId", "s"},
                            {"deviceId", 127},
                            {"sequence", 9},
                            {"sentAtMs", 1700000000000}}),
             queued(echoOfTransport())}),
    [](const auto& info) { return std::to_string(info.index); });

// Without a usable container the page hears the queue text; when a file
// could not be written, the folder and the system's reason for it.
TEST(NativeMessageHandler, FailedQueueIsReportedRejectedWithWhatWentWrong) {
  const std::string noContainer =
      "Could not write the App Group command queue. Check both targets' App Group entitlement.";
  const std::filesystem::path folder = "/run/user/1000/group.x/CommandQueue";
  // Pairs what the queue reports with the error text expected in the reply.
  struct Failure {
    EnqueueError failure;
    std::string error;
  };
  // The folder decides the text, not the errno. The second and last entries both carry EACCES, but
  // the second has an empty folder and gets the general text, while the last names its folder and
  // gives "Permission denied". The Error's own wording, such as "cannot create x", does not reach
  // the reply; the system's reason for its code does.
  const Failure failures[] = {
      {{Error{"there is no shared container"}, {}}, noContainer},
      {{Error{"cannot use /g/CommandQueue: group or others have access to it", EACCES}, {}},
       noContainer},
      {{Error::fromErrno("cannot write " + folder.string() + "/.x.tmp", ENOSPC), folder},
       "Could not write the command queue in /run/user/1000/group.x/CommandQueue: No space left "
       "on device."},
      {{Error::fromErrno("cannot create " + folder.string(), EROFS), folder},
       "Could not write the command queue in /run/user/1000/group.x/CommandQueue: Read-only file "
       "system."},
      {{Error::fromErrno("cannot create x", EACCES), folder},
       "Could not write the command queue in /run/user/1000/group.x/CommandQueue: Permission "
       "denied."},
  };
  for (const auto& f : failures) {
    RecordingQueue queue;
    // Set before operation() is handed out, so the enqueue that follows reports this failure.
    queue.failure = f.failure;
    const Json reply = handleNativeMessage(validHello(), queue.operation(), kBundle);
    // The ok key stays false from the base. The phase "rejected" sets this apart from the earlier
    // refusals, which carry no phase.
    const Json expected = withKeys(withKeys(baseReply(), echoOfValidHello()),
                                   {{"phase", "rejected"}, {"error", f.error}});
    EXPECT_EQ(reply, expected) << reply.dump();
    // The recorder keeps the message even when it reports failure, so a count of 1 means the
    // handler tried once and did not retry.
    EXPECT_EQ(queue.stored.size(), 1u);
  }
}

// The hello is valid, so the missing operation is the one reason left for a rejection. The error
// text is not compared here.
TEST(NativeMessageHandler, MissingEnqueueOperationCountsAsFailedQueue) {
  const Json reply = handleNativeMessage(validHello(), EnqueueOperation{}, kBundle);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["phase"], "rejected");
}

// A refused message is enough, because the identifier is part of the base reply; the operation can
// stay empty as nothing is to be queued.
TEST(NativeMessageHandler, BundleIdentifierFallsBackToUnknownWhenEmpty) {
  const Json reply = handleNativeMessage(std::nullopt, {}, "");
  EXPECT_EQ(reply["nativeExtensionBundleIdentifier"], "unknown");
}

// Leaving the argument out is not the same as passing an empty string: the default is derived from
// the application's identifier, while an empty one gives "unknown".
TEST(NativeMessageHandler, DefaultBundleIdentifierIsTheApplicationsWithExtension) {
  const Json reply = handleNativeMessage(std::nullopt, {});
  EXPECT_EQ(reply["nativeExtensionBundleIdentifier"],
            std::string(config::kBundleId) + ".Extension");
}

}  // namespace
}  // namespace cuewright
