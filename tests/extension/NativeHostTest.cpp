#include "extension/NativeHost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension/NativeMessageFraming.h"

namespace cuewright {
namespace {

using json::Json;

constexpr const char* kBundle = "com.example.Bridge.Extension";
constexpr const char* kHello =
    R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":"r1"})";

struct RecordingQueue {
  std::vector<Json> stored;
  EnqueueOperation operation() {
    return [this](const Json& message) {
      stored.push_back(message);
      return true;
    };
  }
};

Json answer(std::string_view body, RecordingQueue& queue) {
  return Json::parse(answerNativeMessage(body, queue.operation(), kBundle));
}

std::string error(const Json& reply) {
  return reply.value("error", std::string("<none>"));
}

struct HostileCase {
  std::string name;
  std::string body;
  std::string expectedError;  // empty: queued
  // Large bodies are built when the case runs: body, then `fillCount` times
  // `fill`, then `suffix`.
  std::size_t fillCount = 0;
  char fill = 0;
  std::string suffix = "";

  std::string fullBody() const { return body + std::string(fillCount, fill) + suffix; }
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

std::string helloWith(std::string_view extraMember) {
  return std::string(R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":"r1",)") +
         std::string(extraMember) + "}";
}

class HostileBody : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBody, GetsTheContractReplyWithoutCrashing) {
  RecordingQueue queue;
  const Json reply = answer(GetParam().fullBody(), queue);
  if (GetParam().expectedError.empty()) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(queue.stored.size(), 1u);
  } else {
    EXPECT_EQ(error(reply), GetParam().expectedError);
    EXPECT_TRUE(queue.stored.empty());
  }
}

const std::string kInvalid = "Invalid native message.";
const std::string kFields =
    "Invalid native message fields; check the session frame rate and extension resources.";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBody,
    ::testing::Values(
        HostileCase{"empty body", "", kInvalid}, HostileCase{"not JSON", "hello", kInvalid},
        HostileCase{"trailing garbage", std::string(kHello) + "x", kInvalid},
        HostileCase{"two documents", std::string(kHello) + kHello, kInvalid},
        HostileCase{"NUL byte inside", std::string("{\"type\":\"he\0llo\"}", 17), kInvalid},
        HostileCase{"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'),
                    kInvalid},
        HostileCase{"nested deep inside an unknown key",
                    helloWith("\"x\":" + std::string(600, '[') + std::string(600, ']')), kInvalid},
        HostileCase{"nested within the limit",
                    helloWith("\"x\":" + std::string(500, '[') + std::string(500, ']')), ""},
        HostileCase{"number overflowing a double", helloWith(R"("sequence":1e400)"), kInvalid},
        HostileCase{"huge integer", helloWith(R"("sequence":)" + std::string(400, '9')), kInvalid},
        HostileCase{"integer beyond 64 bits", helloWith(R"("sequence":99999999999999999999)"),
                    kFields},
        HostileCase{"huge number in an unknown key", helloWith(R"("x":1e308)"), ""},
        HostileCase{"invalid UTF-8", helloWith("\"sessionId\":\"\xc3\x28\""), kInvalid},
        HostileCase{"overlong UTF-8", helloWith("\"sessionId\":\"\xc0\xaf\""), kInvalid},
        HostileCase{"lone surrogate escape", helloWith(R"("sessionId":"\ud800")"), kInvalid},
        HostileCase{"escaped NUL is text", helloWith(R"("sessionId":"a\u0000b")"), ""},
        HostileCase{
            "duplicate type, last wins",
            R"({"type":"hello","type":"nope","protocolVersion":2,"clientId":"c","requestId":"r"})",
            "Unsupported bridge command."},
        HostileCase{
            "10 MB string in an unknown key",
            R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":"r1","blob":")", "",
            10'000'000, 'a', "\"}"},
        HostileCase{"10 MB requestId cannot be answered",
                    R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")",
                    kInvalid, 10'000'000, 'a', "\"}"},
        HostileCase{"10 MB unsupported type cannot be echoed", R"({"type":")", kInvalid, 10'000'000,
                    't', "\"}"},
        HostileCase{"echoes just under the browser limit",
                    R"({"type":"hello","protocolVersion":2,"clientId":"c1","requestId":")", "",
                    kMaxOutgoingMessage - 8192, 'a', "\"}"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(NativeHostAnswer, EveryReplyFitsWhatABrowserAccepts) {
  RecordingQueue queue;
  for (std::size_t size : {kMaxOutgoingMessage - 4200, kMaxOutgoingMessage - 4000,
                           kMaxOutgoingMessage - 100, kMaxOutgoingMessage + 0}) {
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
  EXPECT_EQ(queue.stored[0]["protocolVersion"], 2);
}

// Output of a host session run in-process over pipes.
struct Session {
  NativeHostEnd end;
  std::vector<Json> replies;
  std::size_t queued = 0;
};

Session runOn(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  RecordingQueue queue;
  Session session;
  session.end = runNativeHost(in[0], out[1], queue.operation(), kBundle);
  ::close(in[0]);
  ::close(out[1]);
  FrameReader reader(out[0]);
  for (auto r = reader.next(); r.status == FrameReadStatus::message; r = reader.next()) {
    session.replies.push_back(Json::parse(r.body));
  }
  ::close(out[0]);
  session.queued = queue.stored.size();
  return session;
}

std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

TEST(NativeHostSession, AnswersEveryMessageInOrderUntilInputEnds) {
  const Session s = runOn(frame(kHello) + frame("not json") + frame("") + frame(kHello));
  EXPECT_EQ(s.end, NativeHostEnd::inputEnded);
  EXPECT_EQ(exitStatus(s.end), 0);
  ASSERT_EQ(s.replies.size(), 4u);
  EXPECT_EQ(s.replies[0]["phase"], "queued");
  EXPECT_EQ(error(s.replies[1]), kInvalid);
  EXPECT_EQ(error(s.replies[2]), kInvalid);
  EXPECT_EQ(s.replies[3]["phase"], "queued");
  EXPECT_EQ(s.queued, 2u);
}

TEST(NativeHostSession, EndsAFaultyStreamWithTheNoMessageReplyAndFailure) {
  struct Case {
    std::string input;
    NativeHostEnd end;
    std::size_t replies;
  } cases[] = {
      {frame(kHello) + header(0xFFFFFFFFu), NativeHostEnd::tooLong, 2},
      {header(kMaxIncomingMessage + 1) + "{}", NativeHostEnd::tooLong, 1},
      {frame(kHello).substr(0, 2), NativeHostEnd::truncated, 1},
      {frame(kHello).substr(0, 10), NativeHostEnd::truncated, 1},
  };
  for (const auto& c : cases) {
    const Session s = runOn(c.input);
    EXPECT_EQ(s.end, c.end);
    EXPECT_NE(exitStatus(s.end), 0);
    ASSERT_EQ(s.replies.size(), c.replies);
    EXPECT_EQ(error(s.replies.back()), kInvalid);
  }
}

TEST(NativeHostSession, TreatsAClosedOutputAsTheEnd) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string input = frame(kHello) + frame(kHello);
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ::close(out[0]);
  RecordingQueue queue;
  const NativeHostEnd end = runNativeHost(in[0], out[1], queue.operation(), kBundle);
  EXPECT_EQ(end, NativeHostEnd::outputClosed);
  EXPECT_EQ(exitStatus(end), 0);
  EXPECT_EQ(queue.stored.size(), 1u);  // stops at the first reply it cannot deliver
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace cuewright
