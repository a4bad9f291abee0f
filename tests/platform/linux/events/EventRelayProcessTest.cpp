/*
 * Runs the real relay executable as a child process and checks it from outside, through its pipes,
 * its exit status and the event socket in a temporary container. The usual path is to start a
 * relay, wait until the server counts it, dispatch an event and read the frame from the child's
 * stdout. The wait comes before the dispatch because a dispatch that finds no relay fails. Some
 * tests bind the socket by hand instead, to play a bridge that dies, belongs to another user or
 * does not accept.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "../ipc/RawSocket.h"
#include "ChildProcess.h"
#include "EventChannelTestSupport.h"
#include "FakeClock.h"
#include "ManualScheduler.h"
#include "TemporaryDirectory.h"
#include "platform/linux/events/EventSocketServer.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "events/EventDispatcher.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::kWaitBound;
using testing::ProcessOptions;
using testing::Stream;
using testing::TemporaryDirectory;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kRelay = CUEWRIGHT_EVENT_RELAY_PATH;
constexpr const char* kTarget = config::kExtensionBundleId;
// Part of the relay's stderr text; seeing it shows that the process is up and has not reached a
// bridge.
constexpr const char* kWaiting = "waiting for the bridge";

// A relay process as a browser starts it, with its stderr kept for the test.
class RelayProcess {
 public:
  RelayProcess(const fs::path& container, std::vector<std::string> args)
      : process_(options(container, std::move(args))) {}

  ChildProcess& process() { return process_; }
  int output() const { return process_.output(); }

  // The next frame on its stdout, or nothing within the bound.
  std::optional<std::string> nextFrame(std::chrono::milliseconds bound = kWaitBound) {
    // The result is the body alone, without the four-byte length in front of it.
    return testing::readFrame(process_.output(), bound);
  }

  // Whether it has written `text` to stderr within the bound.
  bool says(std::string_view text) {
    // Every retry drains stderr, then searches all text kept so far, so a phrase split over two
    // reads is found, and so is one read by an earlier call.
    return waitUntil([&] {
      pollfd ready{process_.error(), POLLIN, 0};
      char buffer[4096];
      // A zero timeout only asks whether there is something to read, so read never blocks here.
      while (::poll(&ready, 1, 0) == 1) {
        const ssize_t n = ::read(process_.error(), buffer, sizeof buffer);
        // A closed pipe stays readable for poll; without this exit the loop would spin once the
        // process has ended.
        if (n <= 0) break;
        said_.append(buffer, static_cast<std::size_t>(n));
      }
      return said_.find(text) != std::string::npos;
    });
  }
  const std::string& said() const { return said_; }

 private:
  static ProcessOptions options(const fs::path& container, std::vector<std::string> args) {
    ProcessOptions options;
    options.arguments = {kRelay};
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    // Points the child at the test's container, where the test's server or listener has its
    // socket.
    options.set("CUEWRIGHT_GROUP_CONTAINER", container.string());
    // The test holds the other end of stdin open, since the relay exits when its stdin ends.
    options.input = Stream::pipe;
    options.output = Stream::pipe;
    options.error = Stream::pipe;
    return options;
  }

  ChildProcess process_;
  // Filled only by says, so it can lag behind what the process has written.
  std::string said_;
};

// Gives each test a container of its own. The server starts only on request, so that a test can
// have relays running before any bridge exists.
class EventRelayProcess : public ::testing::Test {
 protected:
  // The default argument has the form of the origin that Chromium passes to a native messaging
  // host.
  std::unique_ptr<RelayProcess> startRelay(std::vector<std::string> args = {
                                               "chrome-extension://abcdefghijklmnop/"}) {
    return std::make_unique<RelayProcess>(container.path(), std::move(args));
  }

  void startBridge() {
    auto started = EventSocketServer::start(container.path());
    ASSERT_TRUE(started) << started.error().message;
    server = *started;
  }

  // Counts relays whose hello named kTarget, so a match means that their hellos have been handled,
  // not merely that they connected. Needs a started server.
  bool awaitRelays(std::size_t count) {
    return waitUntil([&] { return server->relayCount(kTarget) == count; });
  }

  // True when the dispatch completes with success within the bound.
  bool dispatch(const json::Json& payload) {
    // Shared with the completion, which may still come after the wait below has given up and this
    // function has returned. Atomic because it is set on the server's thread.
    auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 delivered, 2 failed
    server->dispatchMessage(
        kTarget, testing::eventMessage(payload),
        [outcome](std::optional<std::string> error) { *outcome = error ? 2 : 1; });
    // Either outcome ends the wait, so a failed dispatch returns false without using up the bound.
    return waitUntil([&] { return *outcome != 0; }) && *outcome == 1;
  }

  static std::string body(const json::Json& payload) { return testing::eventMessageText(payload); }

  // Declared before server, so it is destroyed after it: the server can still remove its socket
  // from the directory.
  TemporaryDirectory container;
  std::shared_ptr<EventSocketServer> server;
};

// No bridge is started: both options must print their text and exit with 0 without one.
TEST_F(EventRelayProcess, AnswersHelpAndVersion) {
  auto version = startRelay({"--version"});
  EXPECT_EQ(version->process().readOutput(), "cuewright-event-relay 1.0.0\n");
  EXPECT_EQ(version->process().wait(), 0);
  auto help = startRelay({"--help"});
  EXPECT_NE(help->process().readOutput().find("Usage: cuewright-event-relay"), std::string::npos);
  EXPECT_EQ(help->process().wait(), 0);
}

// The whole road: dispatcher, socket server, two relay processes, stdout.
TEST_F(EventRelayProcess, TwoRelaysGetEveryEventInOrderAndEachSendCompletes) {
  // The dispatcher learns its target from the installed plug-ins, so a minimal bundle carrying
  // kTarget as its identifier is laid out first.
  TemporaryDirectory plugIns;
  fs::create_directories(plugIns / "Bridge Extension.appex");
  // The stream is a temporary: the file is flushed and closed at the end of this statement, before
  // the catalogue reads it.
  std::ofstream(plugIns / "Bridge Extension.appex" / "Info.json")
      << R"({"CFBundleIdentifier": ")" << kTarget
      << R"(", "NSExtension": {"NSExtensionPointIdentifier": "com.apple.Safari.web-extension"}})";

  startBridge();
  testing::FakeClock clock;
  auto mainThread = std::make_shared<testing::ManualScheduler>(clock);
  auto dispatcher =
      EventDispatcher::create(PlugInsBundleCatalogue(plugIns.path()), server, mainThread);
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
  // Both must be counted before the first send; a relay that joined later would miss the first
  // events and fail the check that starts at sequence 1.
  ASSERT_TRUE(awaitRelays(2));

  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) {
    BridgeEvent event("mtc");
    // The last field repeats after 30 events: i = 1 and i = 31 both give 01:00:00:1. The order is
    // therefore checked by eventSequence, not by the timecode.
    event.timecode = "01:00:00:" + std::to_string(i % 30);
    dispatcher->sendEvent(event);
  }
  for (RelayProcess* relay : {chromium.get(), firefox.get()}) {
    // Sequence numbers start at 1, so the event sent with i = 0 above is number 1 here and the
    // last is 50.
    for (int i = 1; i <= kEvents; ++i) {
      const auto frame = relay->nextFrame();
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
  // Completions come from the server's thread by way of the main thread.
  EXPECT_TRUE(waitUntil([&] { return delivered == kEvents; }, kWaitBound,
                        [&] { mainThread->runPending(); }));
  EXPECT_TRUE(errors.empty());
}

TEST_F(EventRelayProcess, WaitsForTheBridgeAndFollowsItAcrossRestarts) {
  auto relay = startRelay();
  // Proves that the relay looked before any bridge existed; otherwise the bridge could win the
  // race and the retry would go untested.
  ASSERT_TRUE(relay->says(kWaiting)) << relay->said();
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"type", "status"}, {"n", 1}}));
  EXPECT_EQ(relay->nextFrame(), body({{"type", "status"}, {"n", 1}}));

  // Must come before the next start, which is refused while a live server holds the socket.
  server.reset();  // the bridge quits
  startBridge();
  // The new server begins with no relays, so a count of 1 means that the same process reconnected
  // and sent its hello again.
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"type", "status"}, {"n", 2}}));
  EXPECT_EQ(relay->nextFrame(), body({{"type", "status"}, {"n", 2}}));
}

// A bridge that dies mid-frame: the browser gets whole frames only.
TEST_F(EventRelayProcess, NamesItsExtensionAndNeverForwardsAFrameCutShort) {
  const auto path = eventSocketPath(container.path());
  // Listening before the relay starts lets its connection queue here until accept4 takes it.
  const int listener = testing::bindRawSocket(path, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto relay = startRelay();
  const int bridge = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(bridge, 0);
  EXPECT_EQ(testing::readFrame(bridge, kWaitBound), *encodeRelayHello(kTarget));

  // The non-ASCII characters would show up any re-encoding of the text on its way through.
  const std::string whole = testing::framed(R"({"name":"cuewright-bridge-event","n":"ü → 1"})");
  // Ten bytes are the four-byte length and six bytes of the body, so the header promises more than
  // ever arrives.
  const std::string cut =
      testing::framed(R"({"name":"cuewright-bridge-event","n":2})").substr(0, 10);
  const std::string bytes = whole + cut;
  ASSERT_TRUE(testing::writeFully(bridge, bytes.data(), bytes.size()));
  ::close(bridge);
  ::close(listener);
  ::unlink(path.c_str());

  EXPECT_EQ(relay->nextFrame(), whole.substr(4)) << "forwarded unchanged";
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"n", 3}}));
  // Had the cut bytes reached stdout, the reader would take the start of this frame for the rest
  // of that one, and the comparison would fail.
  EXPECT_EQ(relay->nextFrame(), body({{"n", 3}}));
}

// Events come only from a bridge of the relay's own user: a listener of
// another user is left unread, and the relay tries again later.
TEST_F(EventRelayProcess, AListenerOfAnotherUserIsLeftAndTriedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  // Copied at once, because getpwnam returns storage that a later call may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  // Bound here, listening in a child that has become 'nobody': a connected
  // relay's peer is whoever listened.
  const auto path = eventSocketPath(container.path());
  const int listener = testing::bindRawSocket(path, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  // The child writes one byte here for each connection it accepts, so reading bytes counts the
  // relay's attempts.
  int accepted[2];
  ASSERT_EQ(::pipe2(accepted, O_CLOEXEC), 0);
  const std::string forged =
      testing::framed(R"({"name":"cuewright-bridge-event","userInfo":{"payload":{"n":0}}})");
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid has given up root, setgid would no longer be permitted.
    // _exit ends the child without running the test program's own cleanup.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0 || ::listen(listener, 4) != 0) ::_exit(2);
    for (;;) {  // keeps every connection open, each offered a forged event
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) ::_exit(3);
      // Without MSG_NOSIGNAL, a relay that has already hung up would kill the child with SIGPIPE
      // and end the test's listener.
      [[maybe_unused]] auto sent = ::send(peer, forged.data(), forged.size(), MSG_NOSIGNAL);
      [[maybe_unused]] auto told = ::write(accepted[1], "c", 1);
    }
  }
  // Ends the child on each way out of the test, a failed ASSERT included; its accept loop would
  // otherwise run on. The kill further down does no harm, as the pid stays reserved until waitpid
  // here.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ::close(listener);
  ::close(accepted[1]);

  auto relay = startRelay();
  char byte;
  ASSERT_TRUE(testing::readFully(accepted[0], &byte, 1, kWaitBound)) << "never connected";
  EXPECT_TRUE(relay->says("not reading " + path.string())) << relay->said();
  EXPECT_NE(relay->said().find("user " + std::to_string(uid)), std::string::npos) << relay->said();
  // A second byte needs a second accepted connection, so it proves the retry.
  ASSERT_TRUE(testing::readFully(accepted[0], &byte, 1, kWaitBound)) << "never tried again";
  ::close(accepted[0]);

  ::kill(child, SIGKILL);
  ::unlink(path.c_str());
  startBridge();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_TRUE(dispatch({{"n", 1}}));
  // A forged event let through earlier would come out first, with n = 0 instead of 1.
  EXPECT_EQ(relay->nextFrame(), body({{"n", 1}})) << "the first frame it forwards";
}

// A Linux socket address holds 108 bytes of path and this one has at least 200, so server and
// relay must both reach the socket some other way.
TEST_F(EventRelayProcess, WorksInAContainerTooDeepForASocketAddress) {
  fs::path deep = container.path();
  while (deep.string().size() < 200) deep /= "a-rather-long-directory-name";
  auto started = EventSocketServer::start(deep);
  ASSERT_TRUE(started) << started.error().message;
  server = *started;
  // Built directly, since startRelay would use the fixture's own container.
  RelayProcess relay(deep, {});
  ASSERT_TRUE(awaitRelays(1)) << relay.said();
  EXPECT_TRUE(dispatch({{"n", 1}}));
  EXPECT_EQ(relay.nextFrame(), body({{"n", 1}}));
}

TEST_F(EventRelayProcess, ExitsSoonAfterStdinEnds) {
  const auto endStdinAndWait = [](RelayProcess& relay) {
    relay.process().closeInput();
    // Aim: within a second. The bound here is loose for loaded machines.
    EXPECT_EQ(relay.process().wait(), 0);
  };

  // While it waits for a bridge, after reading (and ignoring) a message.
  auto waiting = startRelay();
  // The relay must take input off stdin even with no bridge; the end of the stream lies behind
  // this message.
  ASSERT_TRUE(testing::writeFrame(waiting->process().input(), R"({"type":"hello"})"));
  endStdinAndWait(*waiting);

  // While connected.
  startBridge();
  auto connected = startRelay();
  ASSERT_TRUE(awaitRelays(1));
  endStdinAndWait(*connected);
  // The server must also notice that the relay has gone and stop counting it.
  EXPECT_TRUE(awaitRelays(0));
}

// A bridge whose queue of connections not yet accepted is full (busy, or
// stopped) must not hold the relay in connect: it keeps watching stdin and
// exits when stdin ends, and connects once the queue has room.
TEST_F(EventRelayProcess, AFullListenerQueueNeitherBlocksItNorOutlivesStdin) {
  const auto path = eventSocketPath(container.path());
  const int listener = testing::bindRawSocket(path, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  // Asks for the smallest queue; the kernel decides how many connections that admits, so fillQueue
  // finds out by trying.
  ASSERT_EQ(::listen(listener, 0), 0);
  const sockaddr_un address = testing::rawAddress(path);
  std::vector<int> waiting;  // connections the listener never accepts
  const auto fillQueue = [&] {
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // On a non-blocking Unix stream socket, a full queue makes connect fail at once with EAGAIN,
      // which is the sign to stop.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        ::close(fd);
        return;
      }
      waiting.push_back(fd);
      // Keeps the loop finite should the queue never fill.
      ASSERT_LT(waiting.size(), 100u);
    }
  };
  // An ASSERT inside the lambda returns only from the lambda; this wrapper makes it end the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(fillQueue());

  auto leaving = startRelay();
  EXPECT_TRUE(leaving->says(kWaiting)) << leaving->said();
  leaving->process().closeInput();
  EXPECT_EQ(leaving->process().wait(), 0);

  auto staying = startRelay();
  EXPECT_TRUE(staying->says(kWaiting)) << staying->said();
  // Room again: the next connection taken from the queue is the relay's.
  for (const int fd : waiting) {
    // The queue is first in, first out, so taking as many as were put in removes just the fillers,
    // even if the relay gets in behind them meanwhile.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    ::close(fd);
  }
  pollfd ready{listener, POLLIN, 0};
  // Bounds the wait: a relay that never tried again would otherwise leave the accept below blocked
  // for good.
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kWaitBound / 1ms)), 1) << "never tried again";
  const int bridge = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(bridge, 0);
  EXPECT_EQ(testing::readFrame(bridge, kWaitBound), *encodeRelayHello(kTarget));
  ::close(bridge);
  ::close(listener);
}

TEST_F(EventRelayProcess, AClosedStdoutEndsIt) {
  startBridge();
  auto relay = startRelay();
  ASSERT_TRUE(awaitRelays(1));
  relay->process().closeOutput();
  // Succeeds although nobody reads the relay's stdout: a dispatch completes once the frame is
  // written to the relay's socket. The event gives the relay something to write, and so a way to
  // find its stdout closed.
  EXPECT_TRUE(dispatch({{"type", "status"}}));
  EXPECT_EQ(relay->process().wait(), 0);
}

TEST_F(EventRelayProcess, SigtermEndsItCleanly) {
  auto relay = startRelay();
  ASSERT_TRUE(relay->says(kWaiting));  // running, its handlers in place
  // By default SIGTERM kills a process outright; the expected 0 asks for an ordinary exit.
  EXPECT_EQ(relay->process().terminate(), 0);
}

TEST_F(EventRelayProcess, WithoutAContainerItSaysSoAndFails) {
  RelayProcess relay("", {});
  EXPECT_TRUE(relay.says("no shared container"));
  // Unlike a missing bridge, this is not waited out: the relay ends with 1, where the end of
  // stdin, a closed stdout and SIGTERM give 0.
  EXPECT_EQ(relay.process().wait(), 1);
}

}  // namespace
}  // namespace cuewright
