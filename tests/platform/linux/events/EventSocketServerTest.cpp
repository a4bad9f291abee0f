#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "EventChannelTestSupport.h"
#include "platform/linux/events/EventSocketServer.h"

namespace cuewright {
namespace {

using testing::eventually;
using testing::RawRelay;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kTarget = config::kExtensionBundleId;
constexpr const char* kName = "cuewright-bridge-event";

struct Outcome {
  bool called = false;
  std::optional<std::string> error;
};

class EventSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = EventSocketServer::start(temp.path());
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }

  Outcome dispatch(json::Json payload, const char* target = kTarget) {
    Outcome outcome;
    server->dispatchMessage(kName, target, json::Json{{"payload", std::move(payload)}},
                            [&](std::optional<std::string> error) {
                              outcome.called = true;
                              outcome.error = std::move(error);
                            });
    EXPECT_TRUE(outcome.called) << "completes before returning";
    return outcome;
  }

  bool awaitRelays(std::size_t count, const char* serves = kTarget) {
    return eventually([&] { return server->relayCount(serves) == count; });
  }

  TempDir temp;
  std::shared_ptr<EventSocketServer> server;
};

std::string messageBody(const json::Json& payload) {
  return *encodeEventMessage(kName, json::Json{{"payload", payload}});
}

TEST_F(EventSocketServerTest, SocketIsPrivateAndRemovedWithTheServer) {
  struct stat st {};
  ASSERT_EQ(::stat(server->socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server->socketPath(), temp.path() / "events");

  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "events"));
  EXPECT_TRUE(relay.inbox().closes());
}

TEST_F(EventSocketServerTest, CreatesAMissingContainerPrivately) {
  const auto nested = temp.path() / "new" / "group";
  auto other = EventSocketServer::start(nested);
  ASSERT_TRUE(other) << other.error();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EventSocketServerTest, DoesNotStealALiveBridgesSocket) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  auto second = EventSocketServer::start(temp.path());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("Another bridge"), std::string::npos) << second.error();
  // The first one still serves its relay.
  EXPECT_FALSE(dispatch({{"type", "status"}}).error);
  EXPECT_EQ(relay.inbox().next(), messageBody({{"type", "status"}}));
}

TEST(EventSocketFile, AStaleSocketIsReplacedAndAPlainFileIsNot) {
  TempDir temp;
  const auto path = temp.path() / "events";
  {
    // A bridge that died: its socket file stays, nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  {
    auto server = EventSocketServer::start(temp.path());
    ASSERT_TRUE(server) << server.error();
    RawRelay relay(temp.path());
    EXPECT_TRUE(eventually([&] { return (*server)->relayCount(config::kExtensionBundleId) == 1; }));
  }
  std::ofstream(path) << "not a socket";
  auto refused = EventSocketServer::start(temp.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(EventSocketServerTest, WithoutAServingRelayTheDispatchFails) {
  EXPECT_EQ(dispatch({{"type", "status"}}).error, EventSocketServer::kNoRelayText);

  RawRelay silent(temp.path(), std::nullopt);  // connected, no hello yet
  RawRelay other(temp.path(), "org.other.Extension");
  ASSERT_TRUE(awaitRelays(1, "org.other.Extension"));
  EXPECT_EQ(dispatch({{"type", "status"}}).error, EventSocketServer::kNoRelayText);
  EXPECT_FALSE(other.inbox().next(100ms));
}

TEST_F(EventSocketServerTest, EveryServingRelayGetsEachFrameInOrder) {
  RawRelay a(temp.path());
  RawRelay b(temp.path());
  RawRelay other(temp.path(), "org.other.Extension");
  ASSERT_TRUE(awaitRelays(2));
  for (int i = 1; i <= 20; ++i) {
    EXPECT_FALSE(dispatch({{"type", "status"}, {"eventSequence", i}}).error);
  }
  for (RawRelay* relay : {&a, &b}) {
    for (int i = 1; i <= 20; ++i) {
      EXPECT_EQ(relay->inbox().next(), messageBody({{"type", "status"}, {"eventSequence", i}}));
    }
  }
  EXPECT_FALSE(other.inbox().next(100ms));
}

TEST_F(EventSocketServerTest, OneRelayGoneTheOtherStillServes) {
  auto a = std::make_unique<RawRelay>(temp.path());
  RawRelay b(temp.path());
  ASSERT_TRUE(awaitRelays(2));
  a.reset();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_FALSE(dispatch({{"type", "status"}}).error);
  EXPECT_TRUE(b.inbox().next());
}

TEST_F(EventSocketServerTest, ABadHelloIsDisconnected) {
  for (std::string bad : {std::string("not json"), std::string("{}"), std::string(70000, ' ')}) {
    RawRelay relay(temp.path(), std::nullopt);
    FrameWriter(relay.fd()).write(bad);
    EXPECT_TRUE(relay.inbox().closes()) << bad.substr(0, 10);
  }
  RawRelay relay(temp.path(), std::nullopt);
  const std::uint32_t huge = 0x7fffffff;
  ::write(relay.fd(), &huge, sizeof huge);
  EXPECT_TRUE(relay.inbox().closes());
  EXPECT_EQ(server->relayCount(kTarget), 0u);
}

TEST_F(EventSocketServerTest, InputAfterTheHelloIsIgnored) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  FrameWriter(relay.fd()).write(R"({"anything":"the browser says"})");
  const std::string noise(200000, 'z');
  ::write(relay.fd(), noise.data(), noise.size());
  EXPECT_FALSE(dispatch({{"type", "status"}}).error);
  EXPECT_EQ(relay.inbox().next(), messageBody({{"type", "status"}}));
  EXPECT_EQ(server->relayCount(kTarget), 1u);
}

TEST_F(EventSocketServerTest, AnEventOverTheBrowsersLimitIsRefused) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_EQ(dispatch({{"message", std::string(1024 * 1024, 'm')}}).error,
            EventSocketServer::kTooLargeText);
  EXPECT_FALSE(dispatch({{"message", std::string(1000, 'm')}}).error);
  EXPECT_EQ(relay.inbox().next(), messageBody({{"message", std::string(1000, 'm')}}));
}

// A relay that never reads must not hold up the bridge: once its unsent
// bytes pass the bound it is dropped, and the others go on.
TEST_F(EventSocketServerTest, ARelayThatStopsReadingIsDroppedWithoutStalling) {
  RawRelay stuck(temp.path());
  RawRelay reader(temp.path());
  ASSERT_TRUE(awaitRelays(2));

  std::atomic<bool> reading{true};
  std::atomic<int> received{0};
  std::thread drain([&] {
    while (reading) {
      if (reader.inbox().next(50ms)) ++received;
    }
  });

  const json::Json big = {{"message", std::string(100 * 1024, 'x')}};
  const int count = 100;  // 10 MB: far past the kernel buffer and the 4 MiB bound
  int failures = 0;
  for (int i = 0; i < count; ++i) failures += dispatch(big).error ? 1 : 0;
  EXPECT_EQ(failures, 0) << "the reading relay takes every event";
  EXPECT_TRUE(eventually([&] { return server->relayCount(kTarget) == 1; }));
  EXPECT_EQ(server->slowRelaysDropped(), 1u);
  EXPECT_TRUE(eventually([&] { return received == count; }));
  reading = false;
  drain.join();

  // The stuck one finds its stream cut; whole frames before the cut are intact.
  int intact = 0;
  while (stuck.inbox().next(2s)) ++intact;
  EXPECT_LT(intact, count);
}

// Only the bridge's own user may listen to its events.
TEST_F(EventSocketServerTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  // Open the path itself, so the only barrier left is the peer check.
  ::chmod(temp.path().c_str(), 0755);
  ::chmod(server->socketPath().c_str(), 0666);

  const std::string path = server->socketPath();
  const std::string hello = frame(encodeRelayHello(kTarget));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit 0: refused (closed at once); 1: still connected; 2: could not try.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    [[maybe_unused]] auto sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(1);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not connect as 'nobody'";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server->relayCount(kTarget), 0u);
  EXPECT_EQ(dispatch({{"type", "status"}}).error, EventSocketServer::kNoRelayText);
}

}  // namespace
}  // namespace cuewright
