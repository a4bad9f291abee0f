// Detection on its own: the page link's window. The workstation search and
// the timecode's freshness are tested with the controller (BridgeLifecycleTest).

#include <gtest/gtest.h>

#include "bridge/WorkstationDetection.h"

namespace cuewright::testing {
namespace {

TEST(PageConnection, HoldsForLessThanEightSecondsAfterACommand) {
  constexpr std::int64_t t = 1'766'000'000'000;
  struct Case {
    std::int64_t last, now;
    bool connected;
  };
  for (const Case c : {Case{t, t, true}, Case{t, t + 7999, true}, Case{t, t + 8000, false},
                       Case{0, 5000, false}}) {
    EXPECT_EQ(isPageConnected(c.last, c.now), c.connected) << c.last << " " << c.now;
  }
}

}  // namespace
}  // namespace cuewright::testing
