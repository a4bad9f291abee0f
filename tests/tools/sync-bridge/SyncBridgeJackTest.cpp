// The headless bridge on JACK: its ports appear and go with it, and it runs
// without a server and takes its ports once one starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "BridgeProcessSupport.h"
#include "JackTestSupport.h"

namespace cuewright::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The bridge's ports on a server, as another JACK client lists them.
std::vector<std::string> bridgePorts(const std::optional<std::string>& server = std::nullopt) {
  // Asks through a separate process, so the answer is what the server shows to others and not what
  // the bridge believes. Without a name the default server is used. Other clients' ports are
  // filtered out by the bridge's client name.
  auto options = ProcessOptions{.arguments = {"jack_lsp"}};
  if (server) options.set("JACK_DEFAULT_SERVER", *server);
  options.output = Stream::pipe;
  options.error = Stream::null;
  ChildProcess lsp(options);
  const auto result = lsp.communicate("");
  std::vector<std::string> ports;
  std::string line;
  std::istringstream lines(result.output);
  while (std::getline(lines, line)) {
    if (line.starts_with("Cuewright Dave Rudira")) ports.push_back(line);
  }
  return ports;
}

TEST(SyncBridgeJack, PortsComeWithTheBridgeAndGoWithSigterm) {
  REQUIRE_JACK_SERVER();
  TemporaryDirectory container;
  // The empty list removes the loopback default, so the bridge uses JACK.
  auto bridge = startBridge(container.path(), {});
  Relay relay(container.path());
  // Waiting for a status makes sure the bridge has finished opening its ports before they are
  // listed.
  const auto status = relay.nextOf("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connected, true) << status->message.value_or("");
  EXPECT_EQ(bridgePorts(),
            (std::vector<std::string>{"Cuewright Dave Rudira:Cuewright Sync In (PT \u2192 CW)",
                                      "Cuewright Dave Rudira:Cuewright Sync Out (CW \u2192 PT)"}));

  // A second bridge never gets as far as JACK.
  auto second = startBridge(container.path(), {});
  // It shares the container with the first, exits with 1 and adds no ports, so the count stays at
  // two.
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(bridgePorts().size(), 2u);

  bridge->signal(SIGTERM);
  // The exit is awaited before the ports are listed, since they may still be there while the
  // bridge shuts down.
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_THAT(bridgePorts(), IsEmpty());
}

TEST(SyncBridgeJack, RunsWithoutAServerAndTakesItsPortsWhenOneStarts) {
  TemporaryDirectory container;
  // Only named here and started later. The process id keeps test runs at the same time from
  // sharing a server.
  PrivateJackServer server("cuewright-late-" + std::to_string(::getpid()));
  // JACK_NO_START_SERVER keeps the JACK library from launching a server itself, which would defeat
  // the test.
  auto bridge =
      startBridge(container.path(), {},
                  {{"JACK_DEFAULT_SERVER", server.name()}, {"JACK_NO_START_SERVER", "1"}});
  Relay relay(container.path());
  // Two reports in a row show that the bridge keeps running after the failure instead of giving
  // up.
  for (int i = 0; i < 2; ++i) {
    const auto status = relay.nextOf("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connected, false);
    EXPECT_FALSE(status->deviceId.has_value());
    EXPECT_THAT(*status->message, HasSubstr("MIDI error: MIDI system error"));
  }
  ASSERT_TRUE(server.start());
  std::optional<BridgeEvent> status;
  // Reports from before the server started may still be waiting, so they are passed over. The loop
  // ends on the first connected one, or when no status comes within the bound.
  while ((status = relay.nextOf("status")) && status->connected != true) {
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->deviceId, 127);
  EXPECT_EQ(bridgePorts(server.name()).size(), 2u);

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_THAT(bridgePorts(server.name()), IsEmpty());
}

TEST(SyncBridgeJack, NamesTheWorkstationConnectedToItsPortsWhileItIs) {
  REQUIRE_JACK_SERVER();
  TemporaryDirectory container;
  auto bridge = startBridge(container.path(), {});
  Relay relay(container.path());
  std::optional<BridgeEvent> status;
  while ((status = relay.nextOf("status")) && status->connected != true) {
  }
  ASSERT_TRUE(status);

  // A lister that connects nothing is no workstation; Ardour is, from its
  // connection until it goes, through heartbeats without a line of its own.
  auto lister = JackPeer::open("jack_lsp");
  auto ardour = JackPeer::open("ardour");
  ASSERT_TRUE(lister && ardour);
  ASSERT_TRUE(ardour->connectToBridge());
  // Each status marks one more round of the bridge, which gives it time to see the connection and
  // then to repeat the line if it wrongly would.
  for (int beat = 0; beat < 3; ++beat) ASSERT_TRUE(relay.nextOf("status"));
  // Destroying the peer closes its client, which is how a workstation that quits looks to the
  // bridge.
  ardour.reset();
  for (int beat = 0; beat < 2; ++beat) ASSERT_TRUE(relay.nextOf("status"));

  bridge->signal(SIGTERM);
  const std::string error = bridge->readError();
  EXPECT_EQ(bridge->wait(), 0);
  std::vector<std::string> workstationLines;
  std::istringstream lines(error);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the workstation lines and leaves out the clock's, which also report a running state.
    if (line.find("running") != std::string::npos && line.find("clock:") == std::string::npos) {
      // Cuts the 24 characters of time stamp. A shorter line is kept whole, because substr throws
      // when it starts past the end.
      workstationLines.push_back(line.size() > 24 ? line.substr(24) : line);
    }
  }
  // The exact list proves that each change was written once, and that the lister never appeared.
  EXPECT_EQ(workstationLines, (std::vector<std::string>{"Pro Tools: not running", "Ardour: running",
                                                        "Ardour: not running"}))
      << error;
}

}  // namespace
}  // namespace cuewright::testing
