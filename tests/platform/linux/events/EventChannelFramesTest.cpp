#include <gtest/gtest.h>

#include "FrameHeader.h"
#include "platform/linux/events/EventChannelFrames.h"

namespace cuewright {
namespace {

using Status = FrameAssembler::Status;

std::vector<std::string> drain(FrameAssembler& frames) {
  std::vector<std::string> out;
  for (auto r = frames.next(); r.status == Status::message; r = frames.next()) {
    out.push_back(r.body);
  }
  return out;
}

TEST(FrameAssembler, ReassemblesFramesWhateverTheChunking) {
  const std::vector<std::string> bodies = {R"({"a":1})", "", std::string(70000, 'x'), "{}"};
  std::string stream;
  for (const auto& b : bodies) stream += testing::framed(b);

  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    FrameAssembler frames(1024 * 1024);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      frames.append(std::string_view(stream).substr(i, chunk));
      for (auto& b : drain(frames)) got.push_back(std::move(b));
    }
    EXPECT_EQ(got, bodies) << "chunk " << chunk;
    EXPECT_EQ(frames.pendingBytes(), 0u);
  }
}

TEST(FrameAssembler, KeepsAPartialFrameUntilItCompletes) {
  FrameAssembler frames(100);
  const std::string f = testing::framed("hello");
  frames.append(std::string_view(f).substr(0, 6));
  EXPECT_EQ(frames.next().status, Status::needMore);
  EXPECT_EQ(frames.pendingBytes(), 6u);
  frames.append(std::string_view(f).substr(6));
  EXPECT_EQ(frames.next().body, "hello");
}

TEST(FrameAssembler, RefusesAnOverlongHeaderForGood) {
  FrameAssembler frames(10);
  frames.append(testing::framed(std::string(10, 'a')));
  EXPECT_EQ(frames.next().body, std::string(10, 'a'));
  frames.append(testing::framed(std::string(11, 'b')));
  EXPECT_EQ(frames.next().status, Status::tooLong);
  frames.append(testing::framed("c"));
  EXPECT_EQ(frames.next().status, Status::tooLong);
  EXPECT_EQ(frames.pendingBytes(), 0u);
}

TEST(RelayHello, RoundTripsAndRefusesAnythingElse) {
  EXPECT_EQ(*encodeRelayHello("com.x.Extension"),
            R"({"extensionBundleIdentifier":"com.x.Extension"})");
  EXPECT_EQ(*decodeRelayHello(*encodeRelayHello("com.x.Extension")), "com.x.Extension");
  EXPECT_EQ(*decodeRelayHello(R"({"extensionBundleIdentifier":"a","later":1})"), "a");
  for (const char* bad :
       {"", "{", "[]", "\"a\"", "{}", R"({"extensionBundleIdentifier":null})",
        R"({"extensionBundleIdentifier":5})", R"({"extensionBundleIdentifier":""})",
        R"({"ExtensionBundleIdentifier":"a"})"}) {
    const auto decoded = decodeRelayHello(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().message.rfind("invalid relay hello: ", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace cuewright
