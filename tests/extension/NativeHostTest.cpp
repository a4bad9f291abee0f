/*
 * Checks in-process how native messages are answered, with a RecordingQueue in place of the real
 * queue. Single bodies go through answerNativeMessage, mostly from a table of hostile cases that
 * pair a body with the error it must give. Whole sessions run runNativeHost over pipes and look at
 * the replies, the number of messages queued and the status it ends with. The helpers at the top
 * build hello messages of an exact size, depth or count of values, so that cases can sit right at
 * a limit and just past it.
 */
#include "extension/NativeHost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FrameHeader.h"
#include "RecordingQueue.h"
#include "extension/NativeMessageFraming.h"

namespace cuewright {
namespace {

using json::Json;
using testing::framed;
using testing::frameHeader;

constexpr const char* kBundle = "com.example.Bridge.Extension";
constexpr const char* kHello =
    R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":"r1"})";

const std::string kInvalid = "Invalid native message.";
const std::string kFields =
    "Invalid native message fields; check the session frame rate and extension resources.";

Json answer(std::string_view body, RecordingQueue& queue) {
  return Json::parse(answerNativeMessage(body, queue.operation(), kBundle));
}

std::string error(const Json& reply) {
  return reply.value("error", std::string("<none>"));
}

// The member is put after a comma, so it must hold at least one whole "key":value pair; an empty
// text would make the JSON invalid.
std::string helloWith(std::string_view extraMember) {
  return std::string(R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":"r1",)") +
         std::string(extraMember) + "}";
}

// A hello padded to exactly `size` bytes by a string in an unknown key.
std::string helloOfSize(std::size_t size) {
  const std::string head = helloWith(R"("blob":")");
  // Drops the brace that helloWith added, which leaves the blob string open for the padding. The 2
  // below counts the closing quote and brace. A size smaller than open.size() + 2 would wrap
  // around, as the subtraction is unsigned.
  const std::string open = head.substr(0, head.size() - 1);
  return open + std::string(size - open.size() - 2, 'b') + "\"}";
}

// A hello holding exactly `values` JSON values: the object, its four fields
// and an array of the rest less one.
std::string helloWithValues(std::size_t values) {
  std::string array = "[";
  // The 6 are the object, its four fields and the array itself. For values = 8 the loop adds two
  // zeros, 6 + 2 = 8. Writing i + 6 < values rather than i < values - 6 keeps a small count from
  // wrapping; the array then stays empty, and the size check below saves its bracket.
  for (std::size_t i = 0; i + 6 < values; ++i) array += "0,";
  if (array.size() > 1) array.pop_back();
  return helloWith("\"x\":" + array + "]");
}

// nested(3) is "[[[]]]". Inside a hello the outer object takes one level more, so kMaxNestingDepth
// - 1 just reaches the limit there and kMaxNestingDepth exceeds it.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct HostileCase {
  std::string name;
  std::function<std::string()> body;  // built when the case runs
  std::string expectedError;          // empty: queued
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileBody : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBody, GetsTheContractReplyWithoutCrashing) {
  RecordingQueue queue;
  const Json reply = answer(GetParam().body(), queue);
  if (GetParam().expectedError.empty()) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(queue.stored.size(), 1u);
  } else {
    // A refused body must leave the queue untouched as well as give the right error.
    EXPECT_EQ(error(reply), GetParam().expectedError);
    EXPECT_TRUE(queue.stored.empty());
  }
}

HostileCase literal(std::string name, std::string body, std::string expectedError) {
  return {std::move(name), [body] { return body; }, std::move(expectedError)};
}

// The numbers show where a refusal comes from: 1e400 and 400 nines overflow a double and fail as
// JSON, while twenty nines exceed 64 bits but fit a double, so they parse and fail the field
// check. The NUL case passes its length, 17, because a plain literal would end at the NUL. Tests
// are named by index since GoogleTest allows no spaces in names.
INSTANTIATE_TEST_SUITE_P(
    Text, HostileBody,
    ::testing::Values(
        literal("empty body", "", kInvalid), literal("not JSON", "hello", kInvalid),
        literal("trailing garbage", std::string(kHello) + "x", kInvalid),
        literal("two documents", std::string(kHello) + kHello, kInvalid),
        literal("NUL byte inside", std::string("{\"type\":\"he\0llo\"}", 17), kInvalid),
        literal("number overflowing a double", helloWith(R"("sequence":1e400)"), kInvalid),
        literal("huge integer", helloWith(R"("sequence":)" + std::string(400, '9')), kInvalid),
        literal("integer beyond 64 bits", helloWith(R"("sequence":99999999999999999999)"), kFields),
        literal("huge number in an unknown key", helloWith(R"("x":1e308)"), ""),
        literal("invalid UTF-8", helloWith("\"sessionId\":\"\xc3\x28\""), kInvalid),
        literal("overlong UTF-8", helloWith("\"sessionId\":\"\xc0\xaf\""), kInvalid),
        literal("lone surrogate escape", helloWith(R"("sessionId":"\ud800")"), kInvalid),
        literal("escaped NUL is text", helloWith(R"("sessionId":"a\u0000b")"), ""),
        literal(
            "duplicate type, last wins",
            R"({"type":"hello","type":"nope","protocolVersion":2,"clientId":"c","requestId":"r"})",
            "Unsupported bridge command.")),
    [](const auto& info) { return std::to_string(info.index); });

// What parsing may cost: the body's size, its depth and its count of values.
INSTANTIATE_TEST_SUITE_P(
    Cost, HostileBody,
    ::testing::Values(
        HostileCase{"1 MiB", [] { return helloOfSize(kMaxKeptMessage); }, ""},
        HostileCase{"1 MiB and 1 byte", [] { return helloOfSize(kMaxKeptMessage + 1); }, kInvalid},
        HostileCase{"nested to the limit",
                    [] { return helloWith("\"x\":" + nested(json::kMaxNestingDepth - 1)); }, ""},
        HostileCase{"nested one level deeper",
                    [] { return helloWith("\"x\":" + nested(json::kMaxNestingDepth)); }, kInvalid},
        HostileCase{"nested 1 MiB deep", [] { return nested(kMaxKeptMessage / 2); }, kInvalid},
        HostileCase{"the most values", [] { return helloWithValues(kMaxMessageValues); }, ""},
        HostileCase{"one value more", [] { return helloWithValues(kMaxMessageValues + 1); },
                    kInvalid},
        HostileCase{"too many values nested in objects",
                    [] {
                      std::string members;
                      // Each empty object counts as one value, so with the hello's own six the
                      // total is kMaxMessageValues + 6.
                      for (std::size_t i = 0; i < kMaxMessageValues; ++i) {
                        members += "\"k" + std::to_string(i) + "\":{},";
                      }
                      members.pop_back();
                      return helloWith("\"x\":{" + members + "}");
                    },
                    kInvalid},
        HostileCase{
            "requestId that leaves the reply just within the browser limit",
            [] {
              return R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")" +
                     std::string(kMaxOutgoingMessage - 8192, 'a') + "\"}";
            },
            ""},
        HostileCase{
            "requestId too long to echo",
            [] {
              // The text around the id takes 67 bytes, so the body ends 33 bytes under
              // kMaxKeptMessage: its own size is no ground for refusal.
              return R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")" +
                     std::string(kMaxKeptMessage - 100, 'a') + "\"}";
            },
            kInvalid},
        HostileCase{"unsupported type too long to echo",
                    [] { return R"({"type":")" + std::string(kMaxKeptMessage - 100, 't') + "\"}"; },
                    kInvalid}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(NativeHostAnswer, EveryReplyFitsWhatABrowserAccepts) {
  RecordingQueue queue;
  // The clientId alone comes within 4200 to 30 bytes of the limit, which leaves a reply that
  // repeats it little or no room for its other fields. Only the size is checked, whatever the
  // answer says.
  for (std::size_t size : {kMaxOutgoingMessage - 4200, kMaxOutgoingMessage - 4000,
                           kMaxOutgoingMessage - 100, kMaxOutgoingMessage - 30}) {
    const std::string body = R"({"type":"x","clientId":")" + std::string(size, 'c') + "\"}";
    EXPECT_LE(answerNativeMessage(body, queue.operation(), kBundle).size(), kMaxOutgoingMessage);
  }
}

TEST(NativeHostAnswer, DuplicateKeysQueueTheMessageThatWasChecked) {
  RecordingQueue queue;
  const Json reply = answer(
      R"({"type":"hello","protocolVersion":1,"protocolVersion":2,"clientId":"c","requestId":"r"})",
      queue);
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(queue.stored.size(), 1u);
  // The stored message must carry the last duplicate, 2, and not the 1 before it.
  EXPECT_EQ(queue.stored[0]["protocolVersion"], 2);
}

// Output of a host session run in-process over pipes.
struct Session {
  Status end;
  std::vector<std::string> errors;  // "" for a reply without one
  std::size_t queued = 0;
};

// Ignoring SIGPIPE, which holds for the whole process until restored, turns a write to a closed
// pipe into an error. Replies are read only after the host has returned, so those of one session
// must fit in the pipe's buffer together, or the host would block.
Session runOn(const std::string& input) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // A writer of its own, so that input larger than the pipe cannot block us.
  std::thread writer([&] {
    testing::writeFully(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  RecordingQueue queue;
  Session session;
  session.end = runNativeHost(in[0], out[1], queue.operation(), kBundle);
  ::close(in[0]);  // input the host left unread fails the writer
  // Must follow the close of in[0]: when the host stops early, a writer still blocked on a full
  // pipe would otherwise never finish.
  writer.join();
  ::close(out[1]);
  ::signal(SIGPIPE, previous);
  // With out[1] closed, readFrame meets the end of the stream after the last reply instead of
  // waiting for more.
  while (const auto body = testing::readFrame(out[0])) {
    session.errors.push_back(Json::parse(*body).value("error", ""));
  }
  ::close(out[0]);
  session.queued = queue.stored.size();
  return session;
}

TEST(NativeHostSession, AnswersEveryMessageInOrderUntilInputEnds) {
  // The refused frames in the middle must be consumed whole, the oversized one included, or the
  // last hello would not be found at its header.
  const Session s = runOn(framed(kHello) + framed("not json") + framed("") +
                          framed(helloOfSize(kMaxKeptMessage + 1)) + framed(kHello));
  EXPECT_TRUE(s.end) << s.end.error().message;
  EXPECT_EQ(s.errors, (std::vector<std::string>{"", kInvalid, kInvalid, kInvalid, ""}));
  EXPECT_EQ(s.queued, 2u);
}

TEST(NativeHostSession, EndsAFaultyStreamWithTheNoMessageReplyAndAnError) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t replies;
    int code;  // of the error
  } cases[] = {
      {"largest length after a message", framed(kHello) + frameHeader(0xFFFFFFFFu), 2, EMSGSIZE},
      {"just over 64 MiB", frameHeader(kMaxIncomingMessage + 1) + "{}", 1, EMSGSIZE},
      {"header cut short", framed(kHello).substr(0, 2), 1, 0},
      {"body cut short", framed(kHello).substr(0, 10), 1, 0},
      {"dropped body cut short", frameHeader(kMaxKeptMessage + 1) + "{}", 1, 0},
  };
  // The last reply is the one for the fault itself, so the first case has two: one for the hello
  // and one for the bad length. Code 0 marks input that simply ended, where no system error
  // exists; "body cut short" keeps the 4 header bytes and 6 of the body.
  for (const auto& c : cases) {
    const Session s = runOn(c.input);
    ASSERT_FALSE(s.end) << c.name;
    EXPECT_EQ(s.end.error().code, c.code) << c.name;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.end.error().message.rfind("reading a message failed: ", 0), 0u) << c.name;
    ASSERT_EQ(s.errors.size(), c.replies) << c.name;
    EXPECT_EQ(s.errors.back(), kInvalid) << c.name;
  }
}

TEST(NativeHostSession, ReportsAnUnreadableInput) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  RecordingQueue queue;
  // Descriptor -1 makes the first read fail with EBADF; the output pipe is valid, so the input
  // alone causes the error.
  const Status end = runNativeHost(-1, out[1], queue.operation(), kBundle);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, EBADF);
  EXPECT_EQ(end.error().message, "reading a message failed: Bad file descriptor");
  ::close(out[0]);
  ::close(out[1]);
}

TEST(NativeHostSession, TreatsAClosedOutputAsTheEnd) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Two short frames fit in the pipe's buffer, so they can be written before the host runs,
  // without a writer thread.
  const std::string input = framed(kHello) + framed(kHello);
  ASSERT_TRUE(testing::writeFully(in[1], input.data(), input.size()));
  ::close(in[1]);
  ::close(out[0]);
  RecordingQueue queue;
  const Status end = runNativeHost(in[0], out[1], queue.operation(), kBundle);
  EXPECT_TRUE(end);
  // The first hello is queued before its reply fails, and the second is never handled.
  EXPECT_EQ(queue.stored.size(), 1u);  // stops at the first reply it cannot deliver
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace cuewright
