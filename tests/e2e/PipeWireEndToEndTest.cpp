// End to end with a private PipeWire daemon as the JACK server, as most
// Linux desktops run now: the same transport and clock as over jackd, and
// one bridge per container, which here rests on the container's lock alone
// (PipeWire opens a second client of the same name).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "EndToEndSupport.h"

namespace cuewright::testing {
namespace {

using ::testing::SizeIs;

constexpr const char* kPipeWire = "/usr/bin/pipewire";
// Where Debian's pipewire-jack puts the libjack that talks to PipeWire.
constexpr const char* kPipeWireJackFolders[] = {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack",
                                                "/usr/lib/aarch64-linux-gnu/pipewire-0.3/jack",
                                                "/usr/lib/pipewire-0.3/jack"};

std::optional<std::string> pipeWireJackFolder() {
  for (const char* folder : kPipeWireJackFolders) {
    if (std::filesystem::exists(std::string(folder) + "/libjack.so.0")) return folder;
  }
  return std::nullopt;
}

// A PipeWire daemon of the test's own: a private runtime and configuration
// folder, its stock dummy driver clocking the graph, no session bus.
class PipeWireDaemon {
 public:
  // Why the daemon cannot run here, or nothing.
  static std::optional<std::string> unavailable() {
    if (!std::filesystem::exists(kPipeWire)) return "PipeWire is not installed (Debian: pipewire)";
    if (!pipeWireJackFolder()) return "PipeWire's JACK library is not installed (pipewire-jack)";
    return std::nullopt;
  }

  bool start() {
    ::chmod(runtime_.path().c_str(), 0700);
    ProcessOptions options{.arguments = {kPipeWire}};
    options.set("XDG_RUNTIME_DIR", runtime_.path().string());
    options.set("XDG_CONFIG_HOME", (runtime_.path() / "config").string());
    options.unset("DBUS_SESSION_BUS_ADDRESS");
    options.input = Stream::null;
    options.output = Stream::null;
    options.error = Stream::null;
    daemon_.emplace(options);
    return daemon_->started() &&
           waitUntil([&] { return runTool({"jack_lsp"}, environment()).status == 0; });
  }

  // What a JACK client needs to join this daemon's graph.
  Environment environment() const {
    return {{"LD_LIBRARY_PATH", *pipeWireJackFolder()},
            {"XDG_RUNTIME_DIR", runtime_.path().string()},
            {"PIPEWIRE_RUNTIME_DIR", runtime_.path().string()}};
  }

  ~PipeWireDaemon() {
    if (daemon_) daemon_->terminate();
  }

 private:
  TemporaryDirectory runtime_;
  std::optional<ChildProcess> daemon_;
};

class PipeWireEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = PipeWireDaemon::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(daemon.start()) << "the PipeWire daemon did not come up";
    bridge = startBridge(container.path(), {"--midi", "jack"}, daemon.environment());
    page = std::make_unique<Page>(container.path());
    ASSERT_TRUE(page->waitFor([](const BridgeEvent& e) {
      return e.type == "status" && e.connected == true;
    })) << "the bridge has no ports on PipeWire";
  }
  void TearDown() override {
    simulator.reset();
    if (bridge) {
      bridge->signal(SIGTERM);
      EXPECT_EQ(bridge->wait(), 0);
    }
  }

  PipeWireDaemon daemon;
  TemporaryDirectory container;
  std::unique_ptr<ChildProcess> bridge;
  std::unique_ptr<Page> page;
  std::unique_ptr<ChildProcess> simulator;
};

// Two rates, one whole-frame and the drop-frame one: the graph is the same
// whatever the rate, which the run over jackd covers in full.
TEST_F(PipeWireEndToEnd, CuewrightMasterLocatesPlaysPausesAndStops) {
  TransportRun run;
  for (const Rate* rate : {&kRates[2], &kRates[4]}) {
    SCOPED_TRACE(rate->simName);
    simulator = startConnectedSimulator(*rate, {}, daemon.environment());
    ASSERT_TRUE(simulator) << "the simulator did not connect to the bridge";
    driveTheTransport(*page, *rate, run);
    ASSERT_FALSE(HasFatalFailure());
    simulator->terminate();
    simulator.reset();
  }
  EXPECT_EQ(run.playsSent, 2);
  if (run.roundTrips.empty()) {
    simulator = startConnectedSimulator(kRates[2], {}, daemon.environment());
    ASSERT_TRUE(simulator);
    playUntilARoundTrip(*page, kRates[2], run);
  }
  expectRoundTrips(run);
}

TEST_F(PipeWireEndToEnd, ASecondBridgeOnTheContainerExitsAndOpensNoClient) {
  auto second = startBridge(container.path(), {"--midi", "jack"}, daemon.environment());
  EXPECT_EQ(second->wait(), 1);
  EXPECT_THAT(second->readError(), ::testing::HasSubstr("another bridge is running"));
  EXPECT_THAT(bridgePortsOn(daemon.environment()), SizeIs(2u)) << "no second client";
  EXPECT_TRUE(bridge->running());
}

}  // namespace
}  // namespace cuewright::testing
