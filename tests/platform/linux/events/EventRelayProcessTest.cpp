#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "EventChannelTestSupport.h"
#include "ManualScheduler.h"
#include "platform/linux/events/EventSocketServer.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "safari/SafariBridgeDispatcher.h"

namespace cuewright {
namespace {

using testing::eventually;
using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kRelay = CUEWRIGHT_EVENT_RELAY_PATH;
constexpr const char* kTarget = config::kExtensionBundleId;

class EventRelayProcess : public ::testing::Test {
 protected:
  std::unique_ptr<Subprocess> startRelay(std::vector<std::string> args = {
                                             "chrome-extension://abcdefghijklmnop/"}) {
    return std::make_unique<Subprocess>(
        kRelay, args,
        std::vector<std::pair<std::string, std::string>>{
            {"CUEWRIGHT_GROUP_CONTAINER", container.path().string()}});
  }

  void startBridge() {
    auto started = EventSocketServer::start(container.path());
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }

  bool awaitRelays(std::size_t count) {
    return eventually([&] { return server->relayCount(kTarget) == count; });
  }

  bool dispatch(const json::Json& payload) {
    bool ok = false;
    server->dispatchMessage("cuewright-bridge-event", kTarget, {{"payload", payload}},
                            [&](std::optional<std::string> error) { ok = !error; });
    return ok;
  }

  static std::string body(const json::Json& payload) {
    return *encodeEventMessage("cuewright-bridge-event", {{"payload", payload}});
  }

  TempDir container;
  std::shared_ptr<EventSocketServer> server;
};

TEST_F(EventRelayProcess, AnswersHelpAndVersion) {
  auto version = startRelay({"--version"});
  EXPECT_EQ(version->readAllStdout(), "1.0.0\n");
  EXPECT_EQ(version->waitExit(), 0);
  auto help = startRelay({"--help"});
  EXPECT_NE(help->readAllStdout().find("Usage: cuewright-event-relay"), std::string::npos);
  EXPECT_EQ(help->waitExit(), 0);
}

// The whole road: dispatcher, socket server, two relay processes, stdout.
TEST_F(EventRelayProcess, TwoRelaysGetEveryEventInOrderAndEachSendCompletes) {
  TempDir plugIns;
  std::filesystem::create_directories(plugIns.path() / "Bridge Extension.appex");
  std::ofstream(plugIns.path() / "Bridge Extension.appex" / "Info.json")
      << R"({"CFBundleIdentifier": ")" << kTarget
      << R"(", "NSExtension": {"NSExtensionPointIdentifier": "com.apple.Safari.web-extension"}})";

  startBridge();
  testing::FakeClock clock;
  auto mainThread = std::make_shared<testing::ManualScheduler>(clock);
  auto dispatcher =
      SafariBridgeDispatcher::create(PlugInsBundleCatalogue(plugIns.path()), server, mainThread);
  ASSERT_EQ(dispatcher->extensionBundleIdentifier(), kTarget);
  int delivered = 0;
  std::vector<std::string> errors;
  dispatcher->onDelivery = [&](bool ok, const std::optional<std::string>& error) {
    delivered += ok;
    if (error) errors.push_back(*error);
  };

  // As Chromium and Firefox start a host.
  auto chromium = startRelay({"chrome-extension://abcdefghijklmnop/", "--parent-window=0"});
  auto firefox = startRelay({"/usr/lib/mozilla/native-messaging-hosts/x.json", "bridge@cuewright"});
  ASSERT_TRUE(awaitRelays(2));

  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) {
    BridgeEvent event("mtc");
    event.timecode = "01:00:00:" + std::to_string(i % 30);
    dispatcher->sendEvent(event);
  }
  for (Subprocess* relay : {chromium.get(), firefox.get()}) {
    for (int i = 1; i <= kEvents; ++i) {
      const auto frame = relay->stdoutFrames().next();
      ASSERT_TRUE(frame) << "event " << i;
      const auto message = json::parse(*frame);
      ASSERT_TRUE(message);
      EXPECT_EQ(message->at("name"), "cuewright-bridge-event");
      const auto& payload = message->at("userInfo").at("payload");
      EXPECT_EQ(payload.at("eventSequence"), i);
      EXPECT_EQ(payload.at("bridgeInstanceId"), dispatcher->instanceId());
      EXPECT_EQ(payload.at("type"), "mtc");
    }
  }
  mainThread->runPending();
  EXPECT_EQ(delivered, kEvents);
  EXPECT_TRUE(errors.empty());
}

TEST_F(EventRelayProcess, WaitsForTheBridgeAndFollowsItAcrossRestarts) {
  auto relay = startRelay();
  std::this_thread::sleep_for(300ms);  // its first attempt finds no bridge
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"type", "status"}, {"n", 1}}));
  EXPECT_EQ(relay->stdoutFrames().next(), body({{"type", "status"}, {"n", 1}}));

  server.reset();  // the bridge quits
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"type", "status"}, {"n", 2}}));
  EXPECT_EQ(relay->stdoutFrames().next(), body({{"type", "status"}, {"n", 2}}));
}

// A bridge that dies mid-frame: the browser gets whole frames only.
TEST_F(EventRelayProcess, NamesItsExtensionAndNeverForwardsAFrameCutShort) {
  const auto path = eventSocketPath(container.path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto relay = startRelay();
  const int bridge = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(bridge, 0);
  testing::FrameInbox hello(bridge);
  EXPECT_EQ(hello.next(), encodeRelayHello(kTarget));

  const std::string whole = frame(R"({"name":"cuewright-bridge-event","n":"ü → 1"})");
  const std::string cut = frame(R"({"name":"cuewright-bridge-event","n":2})").substr(0, 10);
  const std::string bytes = whole + cut;
  ASSERT_EQ(::write(bridge, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(bridge);
  ::close(listener);
  ::unlink(path.c_str());

  EXPECT_EQ(relay->stdoutFrames().next(), whole.substr(4)) << "forwarded unchanged";
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"n", 3}}));
  EXPECT_EQ(relay->stdoutFrames().next(), body({{"n", 3}}));
}

TEST_F(EventRelayProcess, ExitsSoonAfterStdinEnds) {
  const auto endStdinAndWait = [](Subprocess& relay) {
    const auto start = testing::SteadyClock::now();
    relay.closeStdin();
    EXPECT_EQ(relay.waitExit(5s), 0);
    // Aim: within a second. The bound here is loose for loaded machines.
    EXPECT_LT(testing::SteadyClock::now() - start, 5s);
  };

  // While it waits for a bridge, after reading (and ignoring) a message.
  auto waiting = startRelay();
  const std::string noise = frame(R"({"type":"hello"})");
  ASSERT_EQ(::write(waiting->stdinFd(), noise.data(), noise.size()),
            static_cast<ssize_t>(noise.size()));
  endStdinAndWait(*waiting);

  // While connected.
  startBridge();
  auto connected = startRelay();
  ASSERT_TRUE(awaitRelays(1));
  endStdinAndWait(*connected);
  EXPECT_TRUE(awaitRelays(0));
}

TEST_F(EventRelayProcess, AClosedStdoutEndsIt) {
  startBridge();
  auto relay = startRelay();
  ASSERT_TRUE(awaitRelays(1));
  relay->closeStdout();
  EXPECT_TRUE(dispatch({{"type", "status"}}));
  EXPECT_EQ(relay->waitExit(5s), 0);
}

TEST_F(EventRelayProcess, SigtermEndsItCleanly) {
  auto relay = startRelay();
  std::this_thread::sleep_for(100ms);
  ::kill(relay->pid(), SIGTERM);
  EXPECT_EQ(relay->waitExit(5s), 0);
}

TEST_F(EventRelayProcess, WithoutAContainerItSaysSoAndFails) {
  Subprocess relay(kRelay, {}, {{"CUEWRIGHT_GROUP_CONTAINER", ""}});
  EXPECT_EQ(relay.waitExit(5s), 1);
}

}  // namespace
}  // namespace cuewright
