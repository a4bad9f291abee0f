#include "platform/linux/events/EventSocketServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <ctime>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "../ipc/RawSocket.h"
#include "EventChannelTestSupport.h"
#include "FakeClock.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::RawRelay;
using testing::TemporaryDirectory;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr const char* kTarget = config::kExtensionBundleId;

// Dispatch outcomes as they arrive, from whichever thread.
class Completions {
 public:
  DispatchCompletion add() {
    std::lock_guard lock(mutex_);
    calls_.push_back(0);
    errors_.emplace_back();
    return [this, index = calls_.size() - 1](std::optional<std::string> error) {
      std::lock_guard lock(mutex_);
      ++calls_[index];
      errors_[index] = std::move(error);
    };
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  bool settled(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return calls_[index] > 0;
  }
  std::optional<std::string> error(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return errors_[index];
  }
  bool allSettled() const {
    std::lock_guard lock(mutex_);
    return std::all_of(calls_.begin(), calls_.end(), [](int calls) { return calls > 0; });
  }
  bool eachOnce() const {
    std::lock_guard lock(mutex_);
    return std::all_of(calls_.begin(), calls_.end(), [](int calls) { return calls == 1; });
  }
  int succeeded() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (std::size_t i = 0; i < calls_.size(); ++i) count += calls_[i] > 0 && !errors_[i];
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> calls_;
  std::vector<std::optional<std::string>> errors_;
};

std::string messageBody(const json::Json& payload) {
  return testing::eventMessageText(payload);
}

const json::Json kStatus = {{"type", "status"}};
const json::Json kBig = {{"message", std::string(100 * 1024, 'x')}};

class EventSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server may close a relay while the test still writes to it.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(startAt(temp.path()));
  }

  void startAt(const fs::path& container,
               EventSocketServer::Options options = EventSocketServer::Options{}) {
    auto started = EventSocketServer::start(container, options);
    ASSERT_TRUE(started) << started.error().message;
    server = *started;
  }

  // Index of the dispatch in `completions`.
  std::size_t dispatch(const json::Json& payload, const char* target = kTarget) {
    auto completion = completions.add();
    const std::size_t index = completions.size() - 1;
    server->dispatchMessage(target, testing::eventMessage(payload), completion);
    return index;
  }

  // The outcome of a dispatch that settles within the bound.
  std::optional<std::string> dispatchAndWait(const json::Json& payload,
                                             const char* target = kTarget) {
    const std::size_t index = dispatch(payload, target);
    EXPECT_TRUE(waitUntil([&] { return completions.settled(index); })) << "never completed";
    return completions.error(index);
  }

  // Big frames to a relay that does not read, until one is left waiting in
  // the server (the kernel's buffer is full). The index of that one.
  std::optional<std::size_t> fillUntilPending() {
    for (int i = 0; i < 30; ++i) {  // 3 MB, under the 4 MiB bound
      const std::size_t index = dispatch(kBig);
      if (!completions.settled(index)) return index;
    }
    return std::nullopt;
  }

  bool awaitRelays(std::size_t count, const char* serves = kTarget) {
    return waitUntil([&] { return server->relayCount(serves) == count; });
  }

  TemporaryDirectory temp;
  Completions completions;
  std::shared_ptr<EventSocketServer> server;
};

TEST_F(EventSocketServerTest, SocketIsPrivateAndRemovedWithTheServer) {
  struct stat st {};
  ASSERT_EQ(::stat(server->socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server->socketPath(), temp.path() / "events");

  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  server.reset();
  EXPECT_FALSE(fs::exists(temp.path() / "events"));
  EXPECT_TRUE(relay.closes());
}

TEST_F(EventSocketServerTest, TheContainerIsMadePrivateOrRefused) {
  const auto nested = temp.path() / "new" / "group";
  auto created = EventSocketServer::start(nested);
  ASSERT_TRUE(created) << created.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = temp.path() / "link";
  fs::create_directory_symlink(temp.path() / "new", link);
  const auto refused = EventSocketServer::start(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("symbolic link"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(temp.path() / "new" / "events"));
}

TEST_F(EventSocketServerTest, DoesNotStealALiveBridgesSocket) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  auto second = EventSocketServer::start(temp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE) << second.error().message;
  // The first one still serves its relay.
  EXPECT_EQ(dispatchAndWait(kStatus), std::nullopt);
  EXPECT_EQ(relay.next(), messageBody(kStatus));
}

TEST(EventSocketFile, AStaleSocketIsReplacedAndAPlainFileIsNot) {
  TemporaryDirectory temp;
  const auto path = temp.path() / "events";
  // A bridge that died: its socket file stays, nobody listens.
  ASSERT_TRUE(testing::leaveDeadSocket(path, SOCK_STREAM));
  {
    auto server = EventSocketServer::start(temp.path());
    ASSERT_TRUE(server) << server.error().message;
    RawRelay relay(temp.path());
    EXPECT_TRUE(waitUntil([&] { return (*server)->relayCount(kTarget) == 1; }));
  }
  std::ofstream(path) << "not a socket";
  auto refused = EventSocketServer::start(temp.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Socket addresses hold about 100 bytes; containers may lie deeper.
TEST_F(EventSocketServerTest, WorksInAContainerTooDeepForASocketAddress) {
  fs::path deep = temp.path();
  while (deep.string().size() < 200) deep /= "a-rather-long-directory-name";
  server.reset();
  ASSERT_NO_FATAL_FAILURE(startAt(deep));
  EXPECT_TRUE(fs::is_socket(deep / "events"));

  RawRelay relay(deep);
  ASSERT_TRUE(relay.connected());
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_EQ(dispatchAndWait(kStatus), std::nullopt);
  EXPECT_EQ(relay.next(), messageBody(kStatus));
  server.reset();
  EXPECT_FALSE(fs::exists(deep / "events"));
}

TEST_F(EventSocketServerTest, WithoutAServingRelayTheDispatchFails) {
  EXPECT_EQ(dispatchAndWait(kStatus), EventSocketServer::kNoRelayText);

  RawRelay silent(temp.path(), std::nullopt);  // connected, no hello yet
  RawRelay other(temp.path(), "org.other.Extension");
  ASSERT_TRUE(awaitRelays(1, "org.other.Extension"));
  EXPECT_EQ(dispatchAndWait(kStatus), EventSocketServer::kNoRelayText);
  EXPECT_FALSE(other.next(100ms));
}

TEST_F(EventSocketServerTest, EveryServingRelayGetsEachFrameInOrder) {
  RawRelay a(temp.path());
  RawRelay b(temp.path());
  RawRelay other(temp.path(), "org.other.Extension");
  ASSERT_TRUE(awaitRelays(2));
  for (int i = 1; i <= 20; ++i) dispatch({{"type", "status"}, {"eventSequence", i}});
  for (RawRelay* relay : {&a, &b}) {
    for (int i = 1; i <= 20; ++i) {
      EXPECT_EQ(relay->next(), messageBody({{"type", "status"}, {"eventSequence", i}}));
    }
  }
  EXPECT_TRUE(waitUntil([&] { return completions.allSettled(); }));
  EXPECT_EQ(completions.succeeded(), 20);
  EXPECT_FALSE(other.next(100ms));
}

TEST_F(EventSocketServerTest, OneRelayGoneTheOtherStillServes) {
  auto a = std::make_unique<RawRelay>(temp.path());
  RawRelay b(temp.path());
  ASSERT_TRUE(awaitRelays(2));
  a.reset();
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_EQ(dispatchAndWait(kStatus), std::nullopt);
  EXPECT_TRUE(b.next());
}

TEST_F(EventSocketServerTest, ABadHelloIsDisconnected) {
  for (std::string bad : {std::string("not json"), std::string("{}"), std::string(70000, ' ')}) {
    RawRelay relay(temp.path(), std::nullopt);
    testing::writeFrame(relay.fd(), bad);
    EXPECT_TRUE(relay.closes()) << bad.substr(0, 10);
  }
  RawRelay relay(temp.path(), std::nullopt);
  const std::string huge = testing::frameHeader(0x7fffffff);
  ASSERT_TRUE(testing::writeFully(relay.fd(), huge.data(), huge.size()));
  EXPECT_TRUE(relay.closes());
  EXPECT_EQ(server->relayCount(kTarget), 0u);
}

// The controller answers a join with a status; it must reach the relay that
// joined, though the listener runs on the server's own thread.
TEST_F(EventSocketServerTest, EachHelloIsToldOnceAndADispatchThenReachesThatRelay) {
  std::mutex mutex;
  std::vector<std::string> joins;
  server->onReceiverJoined([&](const std::string& serves) {
    {
      std::lock_guard lock(mutex);
      joins.push_back(serves);
    }
    if (serves == kTarget) dispatch(kStatus);
  });
  const auto joined = [&] {
    std::lock_guard lock(mutex);
    return joins;
  };

  RawRelay silent(temp.path(), std::nullopt);
  {
    RawRelay bad(temp.path(), std::nullopt);
    testing::writeFrame(bad.fd(), "{}");
    EXPECT_TRUE(bad.closes());
  }
  RawRelay other(temp.path(), "org.other.Extension");
  ASSERT_TRUE(waitUntil([&] { return joined().size() == 1; }));
  RawRelay relay(temp.path());
  EXPECT_EQ(relay.next(), messageBody(kStatus));
  EXPECT_EQ(joined(), (std::vector<std::string>{"org.other.Extension", kTarget}));
  EXPECT_FALSE(other.next(100ms));

  server->onReceiverJoined(nullptr);
  RawRelay later(temp.path());
  ASSERT_TRUE(awaitRelays(2));
  EXPECT_FALSE(later.next(100ms));
  EXPECT_EQ(joined().size(), 2u);
}

TEST_F(EventSocketServerTest, InputAfterTheHelloIsIgnored) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  testing::writeFrame(relay.fd(), R"({"anything":"the browser says"})");
  const std::string noise(200000, 'z');
  ASSERT_TRUE(testing::writeFully(relay.fd(), noise.data(), noise.size()));
  EXPECT_EQ(dispatchAndWait(kStatus), std::nullopt);
  EXPECT_EQ(relay.next(), messageBody(kStatus));
  EXPECT_EQ(server->relayCount(kTarget), 1u);
}

TEST_F(EventSocketServerTest, AnEventOverTheBrowsersLimitIsRefused) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_EQ(dispatchAndWait({{"message", std::string(1024 * 1024, 'm')}}),
            EventSocketServer::kTooLargeText);
  EXPECT_EQ(dispatchAndWait({{"message", std::string(1000, 'm')}}), std::nullopt);
  EXPECT_EQ(relay.next(), messageBody({{"message", std::string(1000, 'm')}}));
}

// A frame the kernel could not take at once is a success only once it has
// all been written, which here is when the relay reads.
TEST_F(EventSocketServerTest, ASuccessWaitsUntilTheWholeFrameIsWritten) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  const auto pending = fillUntilPending();
  ASSERT_TRUE(pending) << "the kernel took 3 MB without the relay reading";
  EXPECT_FALSE(completions.settled(*pending));

  for (std::size_t i = 0; i <= *pending; ++i) ASSERT_EQ(relay.next(), messageBody(kBig)) << i;
  EXPECT_TRUE(waitUntil([&] { return completions.allSettled(); }));
  EXPECT_EQ(completions.succeeded(), static_cast<int>(*pending) + 1);
  EXPECT_TRUE(completions.eachOnce());
}

// A relay that never reads must not hold up the bridge: once its unsent
// bytes pass the bound it is dropped, and the others go on.
TEST_F(EventSocketServerTest, ARelayThatStopsReadingIsDroppedWithoutStalling) {
  RawRelay stuck(temp.path());
  RawRelay reader(temp.path());
  ASSERT_TRUE(awaitRelays(2));

  constexpr int kCount = 100;  // 10 MB: far past the kernel buffer and the 4 MiB bound
  std::atomic<int> received{0};
  std::thread drain([&] {
    while (received < kCount && reader.next()) ++received;
  });
  for (int i = 0; i < kCount; ++i) {
    // Keeps the reader's backlog well under the bound, however slow its thread.
    if (!waitUntil([&] { return received >= i - 20; })) break;
    dispatch(kBig);
  }
  drain.join();
  EXPECT_EQ(received, kCount);
  EXPECT_TRUE(waitUntil([&] { return completions.allSettled(); }));
  EXPECT_EQ(completions.succeeded(), kCount) << "the reading relay takes every event";
  EXPECT_TRUE(awaitRelays(1));
  EXPECT_EQ(server->slowRelaysDropped(), 1u);

  // The stuck one finds its stream cut; whole frames before the cut are intact.
  int intact = 0;
  while (stuck.next()) ++intact;
  EXPECT_LT(intact, kCount);
}

// Frames still queued for a relay that is then dropped never left: they
// fail, and exactly the frames the relay can read whole succeeded.
TEST_F(EventSocketServerTest, FramesOfADroppedRelayFail) {
  RawRelay stuck(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) dispatch(kBig);
  EXPECT_TRUE(waitUntil([&] { return completions.allSettled(); }));
  EXPECT_EQ(server->slowRelaysDropped(), 1u);
  EXPECT_TRUE(completions.eachOnce());

  int intact = 0;
  while (stuck.next()) ++intact;
  EXPECT_EQ(completions.succeeded(), intact);
  EXPECT_LT(intact, kCount);
  for (std::size_t i = static_cast<std::size_t>(intact); i < completions.size(); ++i) {
    ASSERT_EQ(completions.error(i), EventSocketServer::kNoRelayText) << i;
  }
}

// A relay that stops reading falls behind the present. Once the oldest frame
// waiting for it is over 2 s old it is dropped: it reconnects and gets the
// present, rather than deliver a minute of clock long past. One that reads
// is kept however much time passes.
TEST_F(EventSocketServerTest, ARelayMoreThanTwoSecondsBehindIsDropped) {
  testing::FakeClock clock;
  server.reset();
  ASSERT_NO_FATAL_FAILURE(startAt(temp.path(), {.clock = &clock}));
  RawRelay stuck(temp.path());
  RawRelay reader(temp.path());
  ASSERT_TRUE(awaitRelays(2));

  int sent = 0;
  const auto tick = [&] {
    const json::Json payload = {{"type", "mtc"}, {"timecode", "01:00:00:00"}, {"n", ++sent}};
    EXPECT_EQ(dispatchAndWait(payload), std::nullopt) << sent;
    EXPECT_EQ(reader.next(), messageBody(payload)) << sent;
  };
  // Far more than the kernel holds for the stuck one: the rest waits in the server.
  for (int i = 0; i < 200; ++i) tick();
  clock.advance(1900ms);
  tick();
  EXPECT_EQ(server->relayCount(kTarget), 2u) << "not yet 2 s behind";
  clock.advance(200ms);
  tick();
  EXPECT_TRUE(awaitRelays(1));
  EXPECT_EQ(server->slowRelaysDropped(), 1u);

  // What the stuck relay can still read is the kernel's few frames.
  int intact = 0;
  while (stuck.next()) ++intact;
  EXPECT_LT(intact, 50);

  clock.advance(60s);
  tick();
  EXPECT_EQ(server->relayCount(kTarget), 1u);
}

// Sets the soft descriptor limit just above the descriptors open now and
// takes the rest, so the next new descriptor fails with EMFILE; gives all
// back when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CPU time of every thread of this process but the calling one.
std::chrono::nanoseconds otherThreadsCpuTime() {
  return cpuTime(CLOCK_PROCESS_CPUTIME_ID) - cpuTime(CLOCK_THREAD_CPUTIME_ID);
}

// Out of descriptors, a relay that connects cannot be accepted and keeps
// the listener readable. The server's thread must not spin on it meanwhile,
// and takes the relay once descriptors are free again.
TEST_F(EventSocketServerTest, OutOfDescriptorsTheServerWaitsWithoutSpinningThenServes) {
  // The relay's end exists beforehand: only the server needs a new descriptor.
  const int relay = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(relay, 0);
  const sockaddr_un address = testing::rawAddress(server->socketPath());
  // Made beforehand too: the sanitizers' checks of a first call open a pipe.
  const std::string hello = *encodeRelayHello(kTarget);
  std::chrono::nanoseconds used{};
  {
    DescriptorsExhausted exhausted;
    ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_EQ(::connect(relay, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    testing::writeFrame(relay, hello);
    // A thread that spins burns most of this second; one that waits, next to nothing.
    const auto before = otherThreadsCpuTime();
    std::this_thread::sleep_for(1s);
    used = otherThreadsCpuTime() - before;
  }
  EXPECT_LT(used, 100ms) << "the server's thread ran for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                         << " ms of the second it had nothing to do";
  ASSERT_TRUE(awaitRelays(1));
  EXPECT_EQ(dispatchAndWait(kStatus), std::nullopt);
  EXPECT_EQ(testing::readFrame(relay, testing::kWaitBound), messageBody(kStatus));
  ::close(relay);
}

TEST_F(EventSocketServerTest, DispatchesStillWaitingFailWhenTheServerGoes) {
  RawRelay relay(temp.path());
  ASSERT_TRUE(awaitRelays(1));
  const auto pending = fillUntilPending();
  ASSERT_TRUE(pending);
  server.reset();
  EXPECT_TRUE(completions.allSettled());
  EXPECT_EQ(completions.error(*pending), EventSocketServer::kNoRelayText);
  EXPECT_EQ(completions.succeeded(), static_cast<int>(*pending));
}

// Only the bridge's own user may listen to its events.
TEST_F(EventSocketServerTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  // Open the path itself, so the only barrier left is the peer check.
  ::chmod(temp.path().c_str(), 0755);
  ::chmod(server->socketPath().c_str(), 0666);

  const sockaddr_un address = testing::rawAddress(server->socketPath());
  const std::string hello = testing::framed(*encodeRelayHello(kTarget));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit 0: refused (closed at once); 1: still connected; 2: could not try.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    [[maybe_unused]] auto sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) ::_exit(1);
    char byte;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not connect as 'nobody'";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server->relayCount(kTarget), 0u);
  EXPECT_EQ(dispatchAndWait(kStatus), EventSocketServer::kNoRelayText);
}

}  // namespace
}  // namespace cuewright
