/*
 * Checks that the hello naming a relay's extension survives encoding and decoding, that unknown
 * extra keys are tolerated, and that input without a non-empty string under the exact key is
 * refused.
 */
#include <gtest/gtest.h>

#include "platform/linux/events/EventChannelFrames.h"

namespace cuewright {
namespace {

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
    // rfind from position 0 matches only at the start, so the reason after the prefix may vary.
    EXPECT_EQ(decoded.error().message.rfind("invalid relay hello: ", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace cuewright
