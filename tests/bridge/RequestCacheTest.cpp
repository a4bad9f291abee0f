// The request cache: what it holds, in which order, and what it lets go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/RequestCache.h"

namespace cuewright::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills small request caches with events told apart by their message, then checks which requests
// are held and in which order. Order follows the first report of a request, and finding or
// reporting it again does not move it; once the capacity is exceeded, the front goes.
BridgeEvent result(const char* message) {
  BridgeEvent event("command-result");
  event.message = message;
  return event;
}

TEST(RequestCache, HoldsTheNewestRequestsAndLetsTheOldestGo) {
  RequestCache cache(3);
  for (const char* id : {"a", "b", "c", "d"}) cache.remember(id, result(id));
  EXPECT_THAT(cache.order(), ElementsAre("b", "c", "d"));
  EXPECT_EQ(cache.find("a"), nullptr);
  ASSERT_NE(cache.find("d"), nullptr);
  EXPECT_EQ(cache.find("d")->message, "d");
  EXPECT_EQ(cache.results().size(), 3u);

  // Let go, a request is new again and goes to the back.
  cache.remember("a", result("again"));
  // Holding b, c and d, the cache takes "a" as a new request and drops "b".
  EXPECT_THAT(cache.order(), ElementsAre("c", "d", "a"));
  EXPECT_EQ(cache.find("b"), nullptr);
}

TEST(RequestCache, ReportingAgainReplacesTheResultAndKeepsItsPlace) {
  RequestCache cache(2);
  cache.remember("a", result("received"));
  cache.remember("b", result("received"));
  cache.remember("a", result("complete"));
  EXPECT_THAT(cache.order(), ElementsAre("a", "b"));
  EXPECT_EQ(cache.find("a")->message, "complete");
  // The third request in a cache of two pushes out "a", although its result is the newest.
  cache.remember("c", result("received"));
  EXPECT_THAT(cache.order(), ElementsAre("b", "c")) << "the oldest request goes, not the last used";
}

TEST(RequestCache, AnEmptyRequestIdIsARequestLikeAnyOther) {
  RequestCache cache;
  EXPECT_THAT(cache.order(), IsEmpty());
  EXPECT_EQ(cache.find(""), nullptr);
  cache.remember("", result("empty"));
  ASSERT_NE(cache.find(""), nullptr);
  EXPECT_EQ(cache.find("")->message, "empty");
}

TEST(RequestCache, StaysAtItsCapacityOverManyRequests) {
  RequestCache cache;
  for (int i = 0; i < 10'000; ++i) cache.remember("r-" + std::to_string(i), result("x"));
  EXPECT_EQ(cache.results().size(), RequestCache::kCapacity);
  EXPECT_EQ(cache.order().size(), RequestCache::kCapacity);
  // IDs count from 0, so the oldest one left is 10,000 minus the capacity.
  EXPECT_EQ(cache.order().front(), "r-" + std::to_string(10'000 - RequestCache::kCapacity));
}

}  // namespace
}  // namespace cuewright::testing
