#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "ManualScheduler.h"
#include "midi/ports/CoreMIDIBridge.h"
#include "platform/linux/jack/JackMidiBackend.h"
#include "timecode/CWTimecodeMath.h"

extern char** environ;

namespace cuewright {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The simulator as a child process; ended with SIGTERM on destruction.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args, bool captureOutput = false) {
    args.insert(args.begin(), CUEWRIGHT_DAW_SIM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (captureOutput && pipe(out) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawn(&pid_, CUEWRIGHT_DAW_SIM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    output_ = out[0];
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  pid_t pid() const { return pid_; }

  // Exit status after SIGTERM (or on its own); -1 when it did not end normally.
  int terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (output_ >= 0 && (n = read(output_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

std::int64_t frameOf(const MTCDecodedPosition& p) {
  return CWTimecodeMath::tcToFrameNumber(p.timecode, p.timebase).value();
}

TEST(DawSimCli, HelpVersionAndBadArguments) {
  SimProcess help({"--help"}, true);
  const std::string text = help.output();
  EXPECT_EQ(help.wait(), 0);
  EXPECT_THAT(text, HasSubstr("--rate RATE"));
  EXPECT_THAT(text, HasSubstr("\"Pro Tools\""));
  EXPECT_THAT(text, HasSubstr("Cuewright Sync In (PT \xE2\x86\x92 CW)"));

  SimProcess version({"--version"}, true);
  EXPECT_EQ(version.output(), "1.0.0\n");
  EXPECT_EQ(version.wait(), 0);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--rate", "26"},
                                              {"--start", "25:00:00:00"},
                                              {"--rate", "29.97df", "--start", "01:01:00;00"},
                                              {"--bogus"},
                                              {"--rate"}}) {
    SimProcess run(bad);
    EXPECT_EQ(run.wait(), 2) << bad.front();
  }
}

struct RateCase {
  const char* rate;
  CWTimebase timebase;
  CWTimecode target;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.rate;
}

class DawSimAgainstTheBridge
    : public ::testing::TestWithParam<std::tuple<RateCase, bool /*reverse*/>> {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    auto created = CoreMIDIBridge::create(std::make_shared<JackMidiBackend>(), main);
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    bridge = std::move(created).value();
    bridge->onMTC = [this](const ReceivedMTC& item) { positions.push_back(item.position); };
    observer = testing::JackPeer::open("cuewright-test-observer");
    ASSERT_TRUE(observer);
  }

  bool bridgeConnected() {
    const std::string client = kMidiClientName;
    return testing::waitUntil(
        [&] {
          jack_port_t* in =
              jack_port_by_name(observer->jack(), (client + ":" + kMidiDestinationName).c_str());
          jack_port_t* out =
              jack_port_by_name(observer->jack(), (client + ":" + kMidiSourceName).c_str());
          return in && out && jack_port_connected(in) > 0 && jack_port_connected(out) > 0;
        },
        10s);
  }

  // Runs the main thread until a position satisfying the predicate arrives.
  std::optional<MTCDecodedPosition> waitFor(
      const std::function<bool(const MTCDecodedPosition&)>& wanted, std::size_t from = 0) {
    std::optional<MTCDecodedPosition> found;
    testing::waitUntil(
        [&] {
          for (std::size_t i = from; i < positions.size(); ++i) {
            if (wanted(positions[i])) {
              found = positions[i];
              return true;
            }
          }
          return false;
        },
        10s, [&] { main.runPending(); });
    return found;
  }

  testing::FakeClock virtualTime;
  testing::ManualScheduler main{virtualTime};
  std::shared_ptr<CoreMIDIBridge> bridge;
  std::unique_ptr<testing::JackPeer> observer;
  std::vector<MTCDecodedPosition> positions;
};

TEST_P(DawSimAgainstTheBridge, LocatesPlaysAndStops) {
  const auto& [c, reverse] = GetParam();
  bridge->setTimebaseHint(c.timebase);
  std::vector<std::string> args = {"--connect", "--quiet", "--rate", c.rate};
  if (reverse) args.push_back("--reverse");
  SimProcess sim(args);
  ASSERT_GT(sim.pid(), 0);
  ASSERT_TRUE(bridgeConnected());

  ASSERT_EQ(bridge->sendLocate(c.target, c.timebase).status, 0);
  const auto located =
      waitFor([](const MTCDecodedPosition& p) { return p.source == "full-frame"; });
  ASSERT_TRUE(located);
  EXPECT_EQ(located->timecode, c.target);
  EXPECT_EQ(located->timebase, c.timebase);

  const std::size_t playedFrom = positions.size();
  bridge->sendPlay();
  constexpr std::size_t kSets = 6;
  ASSERT_TRUE(
      waitFor([&](const MTCDecodedPosition&) { return positions.size() >= playedFrom + kSets; },
              playedFrom));
  // Each set lies a whole number of sets from the start, two frames a set.
  // A cycle the bridge misses under load costs a set, so steps of more
  // than one set may occur, but rarely.
  const std::int64_t step = reverse ? -2 : 2;
  const std::int64_t start = CWTimecodeMath::tcToFrameNumber(c.target, c.timebase).value();
  std::int64_t lastSet = 0;
  std::size_t singleSteps = 0;
  for (std::size_t i = 0; i < kSets; ++i) {
    const MTCDecodedPosition& p = positions[playedFrom + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.source, "quarter-frame");
    EXPECT_EQ(p.timebase, c.timebase);
    EXPECT_EQ(p.direction, reverse ? MTCDirection::reverse : MTCDirection::forward);
    const std::int64_t moved = frameOf(p) - start;
    EXPECT_EQ(moved % step, 0) << moved;
    const std::int64_t set = moved / step;
    EXPECT_GT(set, lastSet);
    if (set == lastSet + 1) ++singleSteps;
    lastSet = set;
  }
  EXPECT_GE(singleSteps, kSets / 2);

  const std::size_t stoppedFrom = positions.size();
  bridge->sendStop();
  const auto stopped =
      waitFor([](const MTCDecodedPosition& p) { return p.source == "full-frame"; }, stoppedFrom);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->timebase, c.timebase);
  EXPECT_EQ(reverse ? frameOf(*stopped) < start : frameOf(*stopped) > start, true);

  EXPECT_EQ(sim.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRate, DawSimAgainstTheBridge,
    ::testing::Combine(::testing::Values(RateCase{"23.976", CWTimebase::fps23976, {1, 0, 10, 0}},
                                         RateCase{"24", CWTimebase::fps24, {1, 0, 10, 0}},
                                         RateCase{"25", CWTimebase::fps25, {1, 0, 10, 0}},
                                         RateCase{"29.97", CWTimebase::fps2997NDF, {1, 0, 10, 0}},
                                         // Forward play runs across the labels a minute drops.
                                         RateCase{"29.97df", CWTimebase::fps2997DF, {1, 0, 59, 26}},
                                         RateCase{"30", CWTimebase::fps30, {1, 0, 10, 0}}),
                       ::testing::Bool()),
    [](const auto& info) {
      std::string name = std::get<0>(info.param).rate;
      for (char& ch : name) {
        if (ch == '.') ch = '_';
      }
      return name + (std::get<1>(info.param) ? "_reverse" : "_forward");
    });

TEST_F(DawSimAgainstTheBridge, PauseHaltsTheQuarterFramesAndPlayGoesOnFromThere) {
  SimProcess sim({"--connect", "--quiet", "--play", "--rate", "25"});
  ASSERT_TRUE(bridgeConnected());
  ASSERT_TRUE(waitFor([&](const MTCDecodedPosition&) { return positions.size() >= 3; }));

  bridge->sendPause();
  std::this_thread::sleep_for(200ms);
  main.runPending();
  const std::size_t paused = positions.size();
  const MTCDecodedPosition last = positions.back();
  std::this_thread::sleep_for(300ms);
  main.runPending();
  EXPECT_EQ(positions.size(), paused);
  EXPECT_EQ(last.source, "quarter-frame");

  bridge->sendPlay();
  const auto resumed = waitFor([](const MTCDecodedPosition&) { return true; }, paused);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->source, "quarter-frame");
  EXPECT_GE(frameOf(*resumed), frameOf(last));
  EXPECT_LE(frameOf(*resumed), frameOf(last) + 4);
  EXPECT_EQ(sim.terminate(), 0);
}

TEST(DawSim, IsNamedProToolsAndConnectsOnceTheBridgeAppears) {
  REQUIRE_JACK_SERVER();
  SimProcess sim({"--connect", "--quiet"});
  ASSERT_GT(sim.pid(), 0);
  std::string comm;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::ifstream file("/proc/" + std::to_string(sim.pid()) + "/comm");
        std::getline(file, comm);
        return comm == "Pro Tools";
      },
      5s));
  std::this_thread::sleep_for(300ms);

  testing::FakeClock virtualTime;
  testing::ManualScheduler main(virtualTime);
  auto created = CoreMIDIBridge::create(std::make_shared<JackMidiBackend>(), main);
  ASSERT_TRUE(created.hasValue()) << created.error().description;
  std::vector<MTCDecodedPosition> positions;
  created.value()->onMTC = [&](const ReceivedMTC& item) { positions.push_back(item.position); };
  // A stop answers with a full frame once both connections stand.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        created.value()->sendStop();
        std::this_thread::sleep_for(20ms);
        main.runPending();
        return !positions.empty();
      },
      10s));
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front().timecode, (CWTimecode{1, 0, 0, 0}));
  EXPECT_EQ(sim.terminate(), 0);
}

}  // namespace
}  // namespace cuewright
