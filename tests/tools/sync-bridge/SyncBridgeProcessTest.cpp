// The headless bridge run as a user runs it, with the browser's side played
// by the real cuewright-native-host and cuewright-event-relay.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <set>

#include "BridgeProcessSupport.h"
#include "DiagnosticsReportKeys.h"
#include "FakeWakeUp.h"
#include "FixedContainer.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace cuewright::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SyncBridgeCommandLine, HelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* output;  // a part of stdout; empty: stdout stays empty
    const char* error;   // a part of stderr
  };
  const Case cases[] = {
      {{"--help"}, 0, "--midi jack", ""},
      {{"--version"}, 0, "cuewright-sync-bridge 1.0.0\n", ""},
      {{"--frobnicate"}, 2, "", "unrecognized option '--frobnicate'"},
      {{"--midi", "alsa"},
       2,
       "",
       "invalid value 'alsa' for '--midi'; valid values are jack or loopback"},
      {{"--midi"}, 2, "", "option '--midi' needs a value: jack or loopback"},
      {{"--record-by", "key:shift+Fnord"},
       2,
       "",
       "invalid value 'key:shift+Fnord' for '--record-by' ('Fnord' is not an X keysym); valid "
       "values are mmc or key:KEYSYM"},
      {{"--record-by", "keys"}, 2, "", "invalid value 'keys' for '--record-by'; valid values"},
      {{"--record-by", "key:shift+r", "--help"}, 0, "--record-by key:KEYSYM", ""},
      {{"--record-by", "mmc", "--install-autostart"}, 2, "", "takes no other option"},
      {{"--help"}, 0, "--workstation NAME", ""},
      {{"--workstation="}, 2, "", "--workstation needs a name"},
      {{"--install-browser-hosts", "--workstation", "ardour"},
       2,
       "",
       "--install-browser-hosts runs no bridge: it takes no --workstation"},
  };
  TemporaryDirectory container;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> arguments = {CUEWRIGHT_SYNC_BRIDGE};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto options = onContainer(arguments, container.path());
    options.output = Stream::pipe;
    options.error = Stream::pipe;
    ChildProcess bridge(options);
    const auto result = bridge.communicate("");
    EXPECT_EQ(result.status, c.status);
    if (*c.output) {
      EXPECT_THAT(result.output, HasSubstr(c.output));
    } else {
      EXPECT_EQ(result.output, "");
    }
    EXPECT_THAT(result.error, HasSubstr(c.error));
  }
  EXPECT_EQ(fs::directory_iterator(container.path()), fs::directory_iterator())
      << "a bridge that does not run touches nothing";
}

TEST(SyncBridgeProcess, StatusReachesTheRelayEveryTwoSecondsAndStdoutStaysEmpty) {
  TemporaryDirectory container;
  auto bridge = startBridge(container.path());
  Relay relay(container.path());
  // The start-up status, the one sent when the relay joined, or both (as the
  // relay's hello and the start meet), then the heartbeat's: from the third
  // on, only ticks.
  std::vector<BridgeEvent> statuses;
  for (int i = 0; i < 4; ++i) {
    auto status = relay.nextOf("status");
    ASSERT_TRUE(status) << "status event " << i;
    statuses.push_back(*status);
  }
  EXPECT_EQ(statuses[0].connected, true);
  EXPECT_EQ(
      statuses[0].message,
      "Bridge 1.0.0 \u00B7 Connections refreshed \u00B7 PT MTC return required in both modes");
  EXPECT_EQ(statuses[0].extensionBundleIdentifier, "com.cuewright.CuewrightSyncBridge.Extension");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(*statuses[i].eventSequence, *statuses[i - 1].eventSequence + 1);
  }
  // Ticks never come early; how late they may come is the machine's business.
  EXPECT_GE(*statuses[3].timestampMs - *statuses[2].timestampMs, 1990);
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(bridge->readOutput(), "");
  const std::string error = bridge->readError();
  EXPECT_THAT(error, HasSubstr("status: Connections refreshed"));
  EXPECT_THAT(error, HasSubstr("stopping on SIGTERM"));
}

// The next report on the bridge's stdout: pretty-printed JSON and a newline,
// nothing before it; nothing when none came within the bound.
std::optional<std::string> nextReport(ChildProcess& bridge) {
  std::string text;
  const auto limit = std::chrono::steady_clock::now() + kWaitBound;
  while (std::chrono::steady_clock::now() < limit) {
    char byte = 0;
    if (!readFully(bridge.output(), &byte, 1, 1s)) continue;
    text += byte;
    if (byte == '\n' && text.starts_with("{\n") && text.ends_with("\n}\n")) return text;
  }
  return std::nullopt;
}

TEST(SyncBridgeProcess, EachSigusr1WritesTheDiagnosticsReportToStdoutAndTheBridgeGoesOn) {
  TemporaryDirectory container;
  auto bridge = startBridge(container.path());
  Relay relay(container.path());
  ASSERT_TRUE(relay.nextOf("status"));  // up, with its signals watched

  const std::set<std::string> members(kDiagnosticsReportKeys.begin(), kDiagnosticsReportKeys.end());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    bridge->signal(SIGUSR1);
    const auto text = nextReport(*bridge);
    ASSERT_TRUE(text);
    const auto report = json::parse(*text);
    ASSERT_TRUE(report) << *text;
    std::set<std::string> keys;
    for (const auto& [key, value] : report->items()) keys.insert(key);
    EXPECT_EQ(keys, members);
    // Indented by two, in ascending key order.
    std::size_t last = 0;
    for (const auto& key : members) {
      const auto at = text->find("\n  \"" + key + "\": ");
      ASSERT_NE(at, std::string::npos) << key;
      EXPECT_GT(at, last) << key;
      last = at;
    }
    EXPECT_EQ(report->at("bridgeVersion"), "1.0.0");
    EXPECT_GT(report->at("safariEventsSent").get<int>(), 0);
  }
  EXPECT_TRUE(bridge->running());
  ASSERT_TRUE(relay.nextOf("status")) << "the bridge goes on";

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(bridge->readOutput(), "") << "nothing but the two reports";
}

// With a stdout nobody reads, the reports fill its pipe after a few; the
// bridge goes on taking commands all the same, drops the reports it cannot
// write (and says so), and writes whole reports again once somebody reads.
TEST(SyncBridgeProcess, ReportsNobodyReadsNeverStopTheBridgeTakingCommands) {
  TemporaryDirectory container;
  auto bridge = startBridge(container.path());
  // One page of pipe: a handful of reports fill it.
  ASSERT_GE(::fcntl(bridge->output(), F_SETPIPE_SZ, 4096), 0);
  Relay relay(container.path());
  OpenHost host(container.path());
  ASSERT_TRUE(relay.nextOf("status"));

  // A report asked for, then a hello that must be answered; stdout unread.
  int hellos = 0;
  const auto reportsUnread = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      bridge->signal(SIGUSR1);
      const std::string request = "hello-" + std::to_string(++hellos);
      const auto queued = host.send(helloMessage(request));
      ASSERT_TRUE(queued);
      ASSERT_EQ(queued->value("phase", ""), "queued") << queued->dump();
      std::optional<BridgeEvent> reply;
      while ((reply = relay.nextOf("status")) && reply->requestId != request) {
      }
      ASSERT_TRUE(reply) << request << " not answered";
    }
  };
  constexpr int kRounds = 20;
  ASSERT_NO_FATAL_FAILURE(reportsUnread(kRounds));

  // Reading now: the reports written so far, each whole, then fresh ones.
  int read = 0;
  for (;;) {
    ASSERT_LT(read, 2 * kRounds) << "no report made after the last hello";
    bridge->signal(SIGUSR1);
    const auto text = nextReport(*bridge);
    ASSERT_TRUE(text);
    ++read;
    const auto report = json::parse(*text);
    ASSERT_TRUE(report) << *text;
    if (report->at("webCommandsReceived") == hellos) break;
  }
  EXPECT_LT(read, kRounds) << "the pipe took them all: nothing was dropped";

  // Full again, and stopped while a report waits for its reader.
  ASSERT_NO_FATAL_FAILURE(reportsUnread(kRounds));
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_THAT(bridge->readError(),
              HasSubstr("a diagnostics report was dropped: stdout is not being read"));
}

// The events of one raw connection to the bridge's event socket, as a relay
// sees them.
class EventConnection {
 public:
  // Connected at once, or not at all.
  explicit EventConnection(const fs::path& container) {
    const std::string path = (container / "events").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~EventConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool sayHello() {
    return writeFrame(
        fd_, R"({"extensionBundleIdentifier":"com.cuewright.CuewrightSyncBridge.Extension"})");
  }

  // The next status event answering the request, skipping the others.
  std::optional<BridgeEvent> statusFor(const std::string& requestId) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < limit) {
      const auto body = readFrame(fd_, kWaitBound);
      if (!body) return std::nullopt;
      const auto message = json::parse(*body);
      if (!message) continue;
      auto event = decodeBridgeEvent(message->at("userInfo").at("payload"));
      if (event && event->type == "status" && event->requestId == requestId) return event;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// The bridge deletes the commands left from before its start. A page whose
// relay has just connected may say hello at once: that hello is answered, so
// the purge is over by the time the event socket takes a relay. Extension
// bundles that are slow to read (the bridge reads them before its purge)
// widen the moment a bridge that opened its socket first would show.
TEST(SyncBridgeProcess, AHelloSentAsSoonAsTheEventSocketTakesARelayIsAnswered) {
  TemporaryDirectory container;
  TemporaryDirectory plugIns;
  const auto bundle = [&](const std::string& name, const std::string& info) {
    fs::create_directories(plugIns / (name + ".appex"));
    std::ofstream(plugIns / (name + ".appex") / "Info.json") << info;
  };
  bundle("Extension", R"({"CFBundleIdentifier": "com.cuewright.CuewrightSyncBridge.Extension",)"
                      R"( "NSExtension": {"NSExtensionPointIdentifier":)"
                      R"( "com.apple.Safari.web-extension"}})");
  std::string numbers = "0";
  for (int i = 0; i < 20'000; ++i) numbers += ",0";
  for (int i = 0; i < 20; ++i)
    bundle("Padding" + std::to_string(i), R"({"padding": [)" + numbers + "]}");

  auto bridge = startBridge(container.path(), {"--midi", "loopback"},
                            {{"CUEWRIGHT_PLUGINS_DIR", plugIns.path().string()}});
  std::unique_ptr<EventConnection> relay;
  ASSERT_TRUE(waitUntil([&] {
    relay = std::make_unique<EventConnection>(container.path());
    return relay->connected();
  }));
  // At once, without the native host's start-up: a file in the queue.
  FixedContainer shared(container.path());
  FakeWakeUp wakeUp;
  ASSERT_TRUE(enqueueCommand(helloMessage("early"),
                             CommandQueueContext{shared, wakeUp, SystemClock::instance()}));
  ASSERT_TRUE(relay->sayHello());
  EXPECT_TRUE(relay->statusFor("early")) << "the hello was deleted unanswered";
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
}

TEST(SyncBridgeProcess, CommandsQueuedBeforeStartAreNeverExecuted) {
  TemporaryDirectory container;
  const auto replies =
      sendThroughHost(container.path(), {configureMessage("cuewright-master", "c-0")});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].value("ok", false), true) << replies[0].dump();
  ASSERT_FALSE(fs::is_empty(container / "CommandQueue"));

  auto bridge = startBridge(container.path());
  Relay relay(container.path());
  const auto status = relay.nextOf("status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->source, "off");
  EXPECT_TRUE(relay.skipped.empty());
  EXPECT_TRUE(fs::is_empty(container / "CommandQueue"));
}

TEST(SyncBridgeProcess, CommandsFromSeveralHostsAreExecutedOnceEachInOrder) {
  TemporaryDirectory container;
  auto bridge = startBridge(container.path());
  Relay relay(container.path());
  ASSERT_TRUE(relay.nextOf("status"));  // the relay is connected

  sendThroughHost(container.path(), {configureMessage("cuewright-master", "c-1")});
  const auto configured = relay.nextOf("configured");
  ASSERT_TRUE(configured);
  ASSERT_EQ(configured->ok, true) << configured->message.value_or("");

  constexpr int kHosts = 4;
  constexpr int kEach = 5;
  std::int64_t sequence = 0;
  for (int host = 0; host < kHosts; ++host) {
    std::vector<json::Json> messages;
    for (int i = 0; i < kEach; ++i) {
      ++sequence;
      messages.push_back(transportMessage(sequence, "t-" + std::to_string(sequence)));
    }
    const auto replies = sendThroughHost(container.path(), messages);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kEach));
    for (const auto& reply : replies) ASSERT_EQ(reply.value("phase", ""), "queued") << reply.dump();
  }

  std::vector<std::int64_t> sequences;
  std::set<std::string> requests;
  while (sequences.size() < static_cast<std::size_t>(kHosts * kEach)) {
    const auto result = relay.nextOf("command-result");
    ASSERT_TRUE(result) << "after " << sequences.size() << " results";
    EXPECT_NE(result->phase, "rejected") << result->message.value_or("");
    if (result->phase != "received") continue;  // a later phase of the same command
    EXPECT_TRUE(requests.insert(*result->requestId).second) << "twice: " << *result->requestId;
    sequences.push_back(*result->sequence);
  }
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i], static_cast<std::int64_t>(i + 1));
  }
  // Nothing more comes for them.
  const auto next = relay.nextOf("status");
  ASSERT_TRUE(next);
  for (const auto& event : relay.skipped) {
    EXPECT_FALSE(event.type == "command-result" && event.phase == "received") << *event.requestId;
  }
}

TEST(SyncBridgeProcess, AnIdleBridgeIsWokenForACommandBeforeItsNextHeartbeat) {
  TemporaryDirectory container;
  auto bridge = startBridge(container.path());
  Relay relay(container.path());
  OpenHost host(container.path());
  ASSERT_TRUE(relay.nextOf("status"));
  int rounds = 0;
  for (int attempt = 0; attempt < 10 && rounds < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Right after a heartbeat the next one is 2 s away; only the wake-up
    // takes a command sooner.
    const auto heartbeat = relay.nextOf("status");
    ASSERT_TRUE(heartbeat);
    if (heartbeat->requestId) continue;
    const std::string request = "hello-" + std::to_string(attempt);
    const auto queued = host.send(helloMessage(request));
    const std::int64_t queuedAt = wallMsNow();
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->value("phase", ""), "queued") << queued->dump();
    std::optional<BridgeEvent> reply;
    while ((reply = relay.nextOf("status")) && reply->requestId != request) {
    }
    ASSERT_TRUE(reply);
    // A round that started late (a loaded machine) says nothing: try again.
    if (queuedAt - *heartbeat->timestampMs > 500) continue;
    ++rounds;
    EXPECT_LT(*reply->timestampMs - *heartbeat->timestampMs, 1500)
        << "taken " << *reply->timestampMs - queuedAt << " ms after it was queued";
  }
  EXPECT_EQ(rounds, 3);
}

TEST(SyncBridgeProcess, ASecondBridgeOnTheContainerExitsAndTouchesNothing) {
  TemporaryDirectory container;
  auto first = startBridge(container.path());
  Relay relay(container.path());
  ASSERT_TRUE(relay.nextOf("status"));
  const auto events = identity(container / "events");
  const auto wakeUp = identity(container / "com.cuewright.CuewrightSyncBridge.command");
  ASSERT_TRUE(events);
  ASSERT_TRUE(wakeUp);
  fs::create_directories(container / "CommandQueue");
  std::ofstream(container / "CommandQueue" / "keep.txt") << "not a command";

  auto options =
      onContainer({CUEWRIGHT_SYNC_BRIDGE, "--headless", "--midi", "loopback"}, container.path());
  options.output = Stream::pipe;
  options.error = Stream::pipe;
  ChildProcess second(options);
  const auto result = second.communicate("");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_THAT(result.error, HasSubstr("another bridge is running on " + container.path().string() +
                                      " (process " + std::to_string(first->pid()) + ")"));

  EXPECT_EQ(identity(container / "events"), events);
  EXPECT_EQ(identity(container / "com.cuewright.CuewrightSyncBridge.command"), wakeUp);
  EXPECT_TRUE(fs::exists(container / "CommandQueue" / "keep.txt"));
  EXPECT_TRUE(first->running());
  ASSERT_TRUE(relay.nextOf("status")) << "the first goes on";

  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fs::exists(container / "events"));
}

mode_t permissionBits(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A container chosen by mistake (a shared folder such as /) or a queue open
// to the group: the bridge runs without a container, says why and what to
// do, and changes and writes nothing there.
TEST(SyncBridgeProcess, AContainerOrQueueOpenToOthersIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    mode_t container;
    std::optional<mode_t> queue;
    std::string refused;  // the folder named in the complaint, under the container
  };
  const Case cases[] = {
      {"a shared folder", 0755, std::nullopt, ""},
      {"a queue open to the group", 0700, 0770, "CommandQueue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory root;
    const fs::path container = root / "shared";
    fs::create_directory(container);
    if (c.queue) {
      fs::create_directory(container / "CommandQueue");
      ::chmod((container / "CommandQueue").c_str(), *c.queue);
    }
    ::chmod(container.c_str(), c.container);
    const auto entriesBefore = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(container)) {
        names.insert(entry.path().filename());
      }
      return names;
    };
    const auto before = entriesBefore();

    auto bridge = startBridge(container);
    std::string error;
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < limit && error.find("(MIDI: ") == std::string::npos) {
      char byte = 0;
      if (readFully(bridge->error(), &byte, 1, 1s)) error += byte;
    }
    ASSERT_THAT(error, HasSubstr("(MIDI: ")) << "the bridge did not start";
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait(), 0);
    error += bridge->readError();

    const fs::path refused = c.refused.empty() ? container : container / c.refused;
    EXPECT_THAT(error, HasSubstr("cannot use " + refused.string() +
                                 ": group or others have "
                                 "access to it"));
    EXPECT_THAT(error, HasSubstr("chmod 700 " + refused.string()));
    EXPECT_THAT(error, HasSubstr("running without a shared container"));
    EXPECT_EQ(permissionBits(container), c.container);
    if (c.queue) {
      EXPECT_EQ(permissionBits(container / "CommandQueue"), *c.queue);
    }
    EXPECT_EQ(entriesBefore(), before) << "no lock, socket or queue was made there";
    ::chmod(container.c_str(), 0700);
  }
}

TEST(SyncBridgeProcess, TwoBridgesStartingTogetherLeaveExactlyOneRunning) {
  TemporaryDirectory container;
  std::vector<std::unique_ptr<ChildProcess>> bridges;
  for (int i = 0; i < 4; ++i) bridges.push_back(startBridge(container.path()));
  const auto exited = [&] {
    return std::count_if(bridges.begin(), bridges.end(), [](auto& b) { return !b->running(); });
  };
  ASSERT_TRUE(waitUntil([&] { return exited() == 3; }));
  Relay relay(container.path());
  ASSERT_TRUE(relay.nextOf("status"));
  EXPECT_EQ(exited(), 3);
  for (auto& bridge : bridges) {
    if (!bridge->running()) {
      EXPECT_EQ(bridge->wait(), 1);
    }
  }
}

}  // namespace
}  // namespace cuewright::testing
