#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "ManualScheduler.h"
#include "midi/ports/MidiPorts.h"
#include "platform/linux/jack/JackMidiBackend.h"
#include "timecode/CWTimecodeMath.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::ProcessOptions;
using testing::Stream;

// The simulator as a child process; killed if a test leaves it running.
ProcessOptions sim(std::vector<std::string> args, bool captureOutput = false) {
  args.insert(args.begin(), CUEWRIGHT_DAW_SIM);
  return {.arguments = std::move(args), .output = captureOutput ? Stream::pipe : Stream::null};
}

// Under load the server may run a client's cycle late and drop the MIDI that
// cycle carried, so each command is sent again while its answer is missing.
// Every command here may be repeated without changing its effect.
constexpr auto kResendInterval = 2s;

std::int64_t frameOf(const MTCDecodedPosition& p) {
  return CWTimecodeMath::tcToFrameNumber(p.timecode, p.timebase).value();
}

bool fullFrame(const MTCDecodedPosition& p) {
  return p.source == "full-frame";
}

TEST(DawSimCli, HelpVersionAndBadArguments) {
  ChildProcess help(sim({"--help"}, true));
  const std::string text = help.readOutput();
  EXPECT_EQ(help.wait(), 0);
  EXPECT_THAT(text, HasSubstr("--rate RATE"));
  EXPECT_THAT(text, HasSubstr("\"Pro Tools\""));
  EXPECT_THAT(text, HasSubstr("Cuewright Sync In (PT \xE2\x86\x92 CW)"));

  ChildProcess version(sim({"--version"}, true));
  EXPECT_EQ(version.readOutput(), "cuewright-daw-sim 1.0.0\n");
  EXPECT_EQ(version.wait(), 0);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--rate", "26"},
                                              {"--start", "25:00:00:00"},
                                              {"--rate", "29.97df", "--start", "01:01:00;00"},
                                              {"--bogus"},
                                              {"--rate"}}) {
    ChildProcess run(sim(bad));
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
    auto created = testing::openDespiteASlowServer(
        [&] { return MidiPorts::create(std::make_shared<JackMidiBackend>(), main); });
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    bridge = std::move(created).value();
    bridge->onMTC = [this](const ReceivedMTC& item) { positions.push_back(item.position); };
    observer = testing::JackPeer::open("cuewright-test-observer");
    ASSERT_TRUE(observer);
  }

  void TearDown() override {
    if (observer) testing::explainFailureByXruns(*observer);
  }

  // Starts the simulator and waits until it and the bridge are connected. A
  // starved server may refuse the simulator's client (it then ends with an
  // error), so it is started again while the bound lasts.
  bool startSim(const std::vector<std::string>& args) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
    do {
      simulator.emplace(sim(args));
      if (!simulator->started()) return false;
      if (testing::waitUntil([&] { return portsConnected() || !simulator->running(); }) &&
          portsConnected()) {
        return true;
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  bool portsConnected() {
    const std::string client = kMidiClientName;
    jack_port_t* in =
        jack_port_by_name(observer->jack(), (client + ":" + kMidiDestinationName).c_str());
    jack_port_t* out =
        jack_port_by_name(observer->jack(), (client + ":" + kMidiSourceName).c_str());
    return in && out && jack_port_connected(in) > 0 && jack_port_connected(out) > 0;
  }

  // Runs the main thread until done() holds, sending `command` (when given)
  // at once and again every few seconds meanwhile.
  bool pump(const std::function<bool()>& done, const std::function<void()>& command = {}) {
    auto resendAt = std::chrono::steady_clock::now();
    return testing::waitUntil(done, testing::kWaitBound, [&] {
      if (command && std::chrono::steady_clock::now() >= resendAt) {
        command();
        resendAt = std::chrono::steady_clock::now() + kResendInterval;
      }
      main.runPending();
    });
  }

  // The first position from `from` on that satisfies `wanted`.
  std::optional<MTCDecodedPosition> waitFor(
      const std::function<bool(const MTCDecodedPosition&)>& wanted, std::size_t from = 0,
      const std::function<void()>& command = {}) {
    std::optional<MTCDecodedPosition> found;
    pump(
        [&] {
          for (std::size_t i = from; i < positions.size() && !found; ++i) {
            if (wanted(positions[i])) found = positions[i];
          }
          return found.has_value();
        },
        command);
    return found;
  }

  // Runs the main thread until no position has come for a while, in real
  // time and in JACK time, sending `command` again meanwhile.
  bool waitForQuiet(const std::function<void()>& command) {
    std::size_t seen = positions.size();
    auto quietSince = std::chrono::steady_clock::now();
    std::uint64_t quietFromCycle = observer->cycles();
    return pump(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (positions.size() != seen) {
            seen = positions.size();
            quietSince = now;
            quietFromCycle = observer->cycles();
          }
          // Half a second holds several quarter-frame sets at every rate.
          return now - quietSince >= 500ms &&
                 observer->cycles() - quietFromCycle >= observer->cyclesPerSecond() / 2;
        },
        command);
  }

  testing::FakeClock virtualTime;
  testing::ManualScheduler main{virtualTime};
  std::shared_ptr<MidiPorts> bridge;
  std::unique_ptr<testing::JackPeer> observer;
  std::optional<ChildProcess> simulator;
  std::vector<MTCDecodedPosition> positions;
};

TEST_P(DawSimAgainstTheBridge, LocatesPlaysAndStops) {
  const auto& [c, reverse] = GetParam();
  bridge->setTimebaseHint(c.timebase);
  std::vector<std::string> args = {"--connect", "--quiet", "--rate", c.rate};
  if (reverse) args.push_back("--reverse");
  ASSERT_TRUE(startSim(args));

  const auto located =
      waitFor(fullFrame, 0, [&] { EXPECT_EQ(bridge->sendLocate(c.target, c.timebase).status, 0); });
  ASSERT_TRUE(located);
  EXPECT_EQ(located->timecode, c.target);
  EXPECT_EQ(located->timebase, c.timebase);

  // A run of sets after the last full frame: a locate sent again may arrive
  // late and start the roll afresh from the target.
  constexpr std::size_t kSets = 6;
  std::size_t run = 0;
  ASSERT_TRUE(pump(
      [&] {
        run = 0;
        for (std::size_t i = 0; i < positions.size(); ++i) {
          if (fullFrame(positions[i])) run = i + 1;
        }
        return positions.size() >= run + kSets;
      },
      [&] { bridge->sendPlay(); }));
  // Each set lies a whole number of sets on from the target, two frames a
  // set, and each later than the one before. A cycle dropped under load may
  // cost sets, so the steps between them are not checked.
  const std::int64_t step = reverse ? -2 : 2;
  const std::int64_t start = CWTimecodeMath::tcToFrameNumber(c.target, c.timebase).value();
  std::int64_t lastSet = 0;
  for (std::size_t i = 0; i < kSets; ++i) {
    const MTCDecodedPosition& p = positions[run + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.source, "quarter-frame");
    EXPECT_EQ(p.timebase, c.timebase);
    EXPECT_EQ(p.direction, reverse ? MTCDirection::reverse : MTCDirection::forward);
    const std::int64_t moved = frameOf(p) - start;
    EXPECT_EQ(moved % step, 0) << moved;
    const std::int64_t set = moved / step;
    EXPECT_GT(set, lastSet);
    lastSet = set;
  }

  // The stop answers with a full frame where the roll got to (a late
  // locate's would be at the target).
  const std::size_t stoppedFrom = positions.size();
  const auto stopped = waitFor(
      [&](const MTCDecodedPosition& p) {
        return fullFrame(p) && (reverse ? frameOf(p) < start : frameOf(p) > start);
      },
      stoppedFrom, [&] { bridge->sendStop(); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->timebase, c.timebase);

  EXPECT_EQ(simulator->terminate(), 0);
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
  ASSERT_TRUE(startSim({"--connect", "--quiet", "--play", "--rate", "25"}));
  ASSERT_TRUE(waitFor([&](const MTCDecodedPosition&) { return positions.size() >= 3; }));

  // Quarter frames already on their way may still come after the pause; then none.
  ASSERT_TRUE(waitForQuiet([&] { bridge->sendPause(); }));
  const std::size_t paused = positions.size();
  const MTCDecodedPosition last = positions.back();
  EXPECT_EQ(last.source, "quarter-frame");

  const auto resumed =
      waitFor([](const MTCDecodedPosition&) { return true; }, paused, [&] { bridge->sendPlay(); });
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->source, "quarter-frame");
  EXPECT_GE(frameOf(*resumed), frameOf(last));
  EXPECT_LE(frameOf(*resumed), frameOf(last) + 4);
  EXPECT_EQ(simulator->terminate(), 0);
}

TEST(DawSim, IsNamedProToolsAndConnectsOnceTheBridgeAppears) {
  REQUIRE_JACK_SERVER();
  auto observer = testing::JackPeer::open("cuewright-test-observer");
  ASSERT_TRUE(observer);
  std::optional<ChildProcess> process;
  process.emplace(sim({"--connect", "--quiet"}));
  ASSERT_TRUE(process->started());
  std::string comm;
  ASSERT_TRUE(testing::waitUntil([&] {
    std::ifstream file("/proc/" + std::to_string(process->pid()) + "/comm");
    std::getline(file, comm);
    return comm == "Pro Tools";
  }));
  // The simulator is on the graph, looking for a bridge that is not there yet.
  // A starved server may refuse its client; it ends then and starts again.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return observer->portNames("^cuewright-daw-sim:").size() == 2; }, testing::kWaitBound,
      [&] {
        if (!process->running()) process.emplace(sim({"--connect", "--quiet"}));
      }));

  testing::FakeClock virtualTime;
  testing::ManualScheduler main(virtualTime);
  auto created = testing::openDespiteASlowServer(
      [&] { return MidiPorts::create(std::make_shared<JackMidiBackend>(), main); });
  ASSERT_TRUE(created.hasValue()) << created.error().description;
  std::vector<MTCDecodedPosition> positions;
  created.value()->onMTC = [&](const ReceivedMTC& item) { positions.push_back(item.position); };
  // A stop answers with a full frame once both connections stand.
  auto stopAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::waitUntil([&] { return !positions.empty(); }, testing::kWaitBound,
                                 [&] {
                                   if (std::chrono::steady_clock::now() >= stopAt) {
                                     created.value()->sendStop();
                                     stopAt = std::chrono::steady_clock::now() + 250ms;
                                   }
                                   main.runPending();
                                 }));
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front().timecode, (CWTimecode{1, 0, 0, 0}));
  EXPECT_EQ(process->terminate(), 0);
}

}  // namespace
}  // namespace cuewright
