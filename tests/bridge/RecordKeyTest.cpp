// The record key on its own: when it can be pressed, what pressing it posts
// to the workstation's process at each step that can fail, and which method
// each workstation records by.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BridgeTestDoubles.h"
#include "bridge/RecordKey.h"

namespace cuewright::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Presses the record key against fake permissions, a fake process list and a poster that records
// what it is given. The key looks up the workstation's process when it is asked, so tests change
// the fakes between calls and see the effect at once. Readiness tells whether a press can work and
// why not; a press posts key-down and then key-up, and returns false at the first step that fails.
constexpr pid_t kPid = 4242;
const KeyEvent kDown{111, true};
const KeyEvent kUp{111, false};

class RecordKeyTest : public ::testing::Test {
 protected:
  RecordKeyTest() {
    // Another process stands before the workstation, so the lookup has to go by name and not take
    // the first entry.
    applications.applications = {{std::nullopt, "bash", 1}, {std::nullopt, "Pro Tools", kPid}};
  }

  FakeAccessibility accessibility;
  FakeApplications applications;
  RecordingKeyPoster keys;
  // Declared after the fakes it is built from, since members are constructed in the order of their
  // declaration.
  RecordKey key{accessibility, applications, &keys};
};

TEST_F(RecordKeyTest, ReadinessNeedsThePermissionThenTheWorkstation) {
  struct Case {
    bool trusted;
    bool running;
    bool readTrusted;
    const char* refusal;
  };
  // The last row lacks both permission and workstation and reports the permission, which shows
  // that it is checked first.
  for (const Case c :
       {Case{true, true, true, nullptr}, Case{true, false, true, "Pro Tools is not running"},
        Case{false, true, false, "Dave Rudira needs an X display to press the record key"},
        Case{false, false, false, "Dave Rudira needs an X display to press the record key"}}) {
    accessibility.trusted = c.trusted;
    applications.applications.clear();
    if (c.running) applications.applications = {{std::nullopt, "Pro Tools", kPid}};
    const RecordKey::Readiness readiness = key.readiness();
    EXPECT_EQ(readiness.trusted, c.readTrusted);
    EXPECT_STREQ(readiness.refusal ? readiness.refusal : "", c.refusal ? c.refusal : "");
  }
}

TEST_F(RecordKeyTest, PressPostsDownThenUpToTheWorkstation) {
  EXPECT_TRUE(key.press(RecordMethod::key()));
  EXPECT_THAT(keys.posted, ElementsAre(std::pair{kPid, kDown}, std::pair{kPid, kUp}));
}

// Both events are made before either is posted: when the second cannot be made, the first is not
// sent, so no key stays down for that reason. Only a refused key-up leaves a lone key-down behind.
TEST_F(RecordKeyTest, PressFailsAtEachStepAndPostsNothingPastIt) {
  using Posted = std::vector<std::pair<pid_t, KeyEvent>>;
  struct Case {
    const char* name;
    std::function<void()> change;
    Posted posted;
  };
  const Case cases[] = {
      {"no workstation", [this] { applications.applications.clear(); }, {}},
      {"no key-down event", [this] { keys.failCreate = 1; }, {}},
      {"no key-up event", [this] { keys.failCreate = 2; }, {}},
      {"key-down not taken", [this] { keys.refuseFrom = 1; }, {}},
      {"key-up not taken", [this] { keys.refuseFrom = 2; }, {{kPid, kDown}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, because the record key holds the address of this poster.
    keys = RecordingKeyPoster();
    applications.applications = {{std::nullopt, "Pro Tools", kPid}};
    c.change();
    EXPECT_FALSE(key.press(RecordMethod::key()));
    EXPECT_EQ(keys.posted, c.posted);
  }
  // Without a poster a press fails even though the workstation is running.
  RecordKey withoutPoster{accessibility, applications, nullptr};
  applications.applications = {{std::nullopt, "Pro Tools", kPid}};
  EXPECT_FALSE(withoutPoster.press(RecordMethod::key()));
}

TEST_F(RecordKeyTest, ANamedKeyGoesAsItsSequenceDownThenUp) {
  EXPECT_TRUE(key.press(RecordMethod::key("shift+r")));
  // A named key travels as text with key code 0, so no virtual key has to be created for it.
  EXPECT_THAT(keys.posted, ElementsAre(std::pair{kPid, KeyEvent{0, true, "shift+r"}},
                                       std::pair{kPid, KeyEvent{0, false, "shift+r"}}));
  EXPECT_EQ(keys.created, 0) << "no virtual key to make";
  EXPECT_FALSE(key.press(RecordMethod::mmc())) << "MMC is no key";
}

TEST_F(RecordKeyTest, TheMethodIsTheWorkstationsUnlessOneIsChosen) {
  struct Case {
    bool running;
    std::optional<RecordMethod> chosen;
    RecordMethod method;
  };
  for (const Case& c : {
           // With nothing chosen the plain key is the method, whether Pro Tools runs or not; a
           // chosen method holds in both cases too.
           Case{true, std::nullopt, RecordMethod::key()},
           Case{false, std::nullopt, RecordMethod::key()},
           Case{true, RecordMethod::mmc(), RecordMethod::mmc()},
           Case{false, RecordMethod::mmc(), RecordMethod::mmc()},
           Case{true, RecordMethod::key("shift+r"), RecordMethod::key("shift+r")},
       }) {
    applications.applications.clear();
    if (c.running) applications.applications = {{std::nullopt, "Pro Tools", kPid}};
    const RecordKey chosenKey{accessibility, applications, &keys, c.chosen};
    EXPECT_EQ(chosenKey.method(), c.method);
  }
}

// MMC needs no permission to post keys; it still needs the workstation.
TEST_F(RecordKeyTest, MMCIsReadyWithoutThePermission) {
  accessibility.trusted = false;
  const RecordKey mmc{accessibility, applications, &keys, RecordMethod::mmc()};
  EXPECT_TRUE(mmc.readiness().trusted);
  EXPECT_EQ(mmc.readiness().refusal, nullptr);
  applications.applications.clear();
  // The refusal moves on to the missing workstation, although the permission is still denied.
  EXPECT_STREQ(mmc.readiness().refusal, "Pro Tools is not running");
}

}  // namespace
}  // namespace cuewright::testing
