/*
 * Exercises wake-up signals sent over a Unix socket file in a container directory: one side binds
 * the file and drains the signals, the other posts without waiting for a reader. The first tests
 * poll the bound descriptor themselves and drain it with takeSignals(). The observer tests put a
 * hand-driven scheduler in between, so the handler runs after the test has waited for the
 * descriptor, reported it with readable() and called runPending(). The fixture gives each of its
 * tests its own directory.
 */
#include "platform/linux/ipc/WakeUpSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ContainerTestSupport.h"
#include "FakeClock.h"
#include "ManualScheduler.h"
#include "RawSocket.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::containerAt;
using testing::TemporaryDirectory;

// A zero timeout makes poll return at once; 0 (nothing waiting) and -1 (an error) both read as
// false.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The bound's count is taken as seconds, so 5 would become 5000 ms. Poll returns as soon as the
// descriptor is ready, so the full wait is spent only when nothing comes.
bool readableWithinTheBound(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(testing::kWaitBound.count() * 1000)) == 1;
}

// Records a failure and returns null when binding failed, so callers must assert the pointer
// before using it.
std::unique_ptr<WakeUpSocket> bound(Result<std::unique_ptr<WakeUpSocket>> result) {
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(result).value() : nullptr;
}

class WakeUpSocketTest : public ::testing::Test {
 protected:
  TemporaryDirectory root;
  // Initialised from root, so it must stay declared after it.
  const EnvironmentContainer container = containerAt(root.path());
  fs::path socketPath() const { return root.path() / config::kWakeUpName; }
};

TEST_F(WakeUpSocketTest, TheSocketIsNamedAfterTheWakeUpNameAndGoesWithTheObserver) {
  auto socket = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->socketPath(), socketPath());
  EXPECT_TRUE(fs::is_socket(socketPath()));
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  socket.reset();
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(WakeUpSocketTest, PostingWithNobodyObservingNeitherBlocksNorFails) {
  fs::create_directory(root / "dead");
  ASSERT_TRUE(testing::leaveDeadSocket(root / "dead" / config::kWakeUpName, SOCK_DGRAM));
  fs::create_directory(root / "file");
  std::ofstream(root / "file" / config::kWakeUpName) << "";

  // In order: an empty path, a missing directory, a socket file nobody serves, a plain file under
  // the socket's name, and a directory without that name.
  for (const fs::path& place :
       {fs::path(), root / "missing", root / "dead", root / "file", root.path()}) {
    const EnvironmentContainer somewhere = containerAt(place);
    WakeUpSocketPoster poster(somewhere);
    // Nothing is asserted here: a post that blocked would hang the test, and one that threw would
    // fail it.
    for (int i = 0; i < 100; ++i) poster.post();
  }
}

TEST_F(WakeUpSocketTest, AnObserverThatNeverReadsDoesNotBlockThePoster) {
  auto socket = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(socket);
  WakeUpSocketPoster poster(container);
  for (int i = 0; i < 20000; ++i) poster.post();  // far beyond the socket's queue
  // One call drains the whole queue however many posts it holds, so the next finds nothing.
  EXPECT_TRUE(socket->takeSignals());
  EXPECT_FALSE(socket->takeSignals());
}

TEST_F(WakeUpSocketTest, TheDescriptorTurnsReadableOnAPostUntilTheSignalsAreTaken) {
  auto socket = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(socket);
  EXPECT_FALSE(readableNow(socket->fd()));
  WakeUpSocketPoster poster(container);
  poster.post();
  poster.post();
  ASSERT_TRUE(readableWithinTheBound(socket->fd()));
  EXPECT_TRUE(socket->takeSignals());
  // Poll reports a level, not an edge: had one of the two signals stayed queued, the descriptor
  // would still be readable.
  EXPECT_FALSE(readableNow(socket->fd()));
  EXPECT_FALSE(socket->takeSignals());
}

TEST_F(WakeUpSocketTest, OneLiveObserverPerNameAndADeadOneIsReplaced) {
  // The leftover file alone makes a plain bind fail with EADDRINUSE, so the bind below succeeds
  // only if the file is cleared first.
  ASSERT_TRUE(testing::leaveDeadSocket(socketPath(), SOCK_DGRAM));
  auto first = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(first);

  const auto second = WakeUpSocket::bind(container);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE) << second.error().message;
  EXPECT_TRUE(fs::exists(socketPath()));  // the refused one leaves the live one alone

  WakeUpSocketPoster(container).post();
  EXPECT_TRUE(readableWithinTheBound(first->fd()));
}

TEST_F(WakeUpSocketTest, AnObserverLeavesASuccessorsSocketInPlace) {
  auto first = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(first);
  // This unlinks the name only; the first socket stays open, and its path is free for the second.
  fs::remove(socketPath());  // say, removed by hand while running
  auto second = bound(WakeUpSocket::bind(container));
  ASSERT_TRUE(second);
  // The first observer goes last, when its path already belongs to the second, so removing the
  // file by path alone would cut the second off.
  first.reset();
  EXPECT_TRUE(fs::is_socket(socketPath()));
  WakeUpSocketPoster(container).post();
  EXPECT_TRUE(readableWithinTheBound(second->fd()));
}

TEST_F(WakeUpSocketTest, WorksInAContainerWhosePathIsTooLongForASocketAddress) {
  // A Linux socket address holds 108 bytes of path. Each step adds 29 characters, so a root of 20
  // grows to 223 before the loop stops.
  fs::path deep = root.path();
  while (deep.string().size() < 200) deep /= "a-rather-long-directory-name";
  const EnvironmentContainer far = containerAt(deep);
  auto socket = bound(WakeUpSocket::bind(far));
  ASSERT_TRUE(socket);
  EXPECT_TRUE(fs::is_socket(deep / config::kWakeUpName));
  WakeUpSocketPoster(far).post();
  EXPECT_TRUE(readableWithinTheBound(socket->fd()));
  socket.reset();
  EXPECT_FALSE(fs::exists(deep / config::kWakeUpName));
}

// The observer of the core: the main loop watches the socket, and the
// handler runs there once for each batch of signals.
class WakeUpObserverTest : public WakeUpSocketTest {
 protected:
  // The one descriptor the observation watches.
  int watched() {
    const auto fds = mainThread.watchedDescriptors();
    EXPECT_EQ(fds.size(), 1u);
    // The count check above does not end the test, so an empty list yields -1 instead of reading a
    // missing element.
    return fds.empty() ? -1 : fds.front();
  }

  // The order matters: the scheduler is built from the clock and the observer from the scheduler.
  testing::FakeClock clock;
  testing::ManualScheduler mainThread{clock};
  WakeUpSocketObserver observer{container, mainThread};
  int calls = 0;
};

TEST_F(WakeUpObserverTest, TheHandlerRunsOnTheMainThreadOncePerBatchUntilTheObservationGoes) {
  auto observed = observer.observe([&] { ++calls; });
  ASSERT_TRUE(observed) << observed.error().message;
  auto observation = std::move(observed).value();
  const int fd = watched();
  ASSERT_GE(fd, 0);

  WakeUpSocketPoster poster(container);
  poster.post();
  poster.post();
  ASSERT_TRUE(readableWithinTheBound(fd));
  // Reporting the descriptor only queues the work; the handler runs in runPending().
  mainThread.readable(fd);
  EXPECT_EQ(calls, 0) << "only from the main loop";
  mainThread.runPending();
  EXPECT_EQ(calls, 1);

  mainThread.readable(fd);  // woken with nothing waiting: no call
  mainThread.runPending();
  EXPECT_EQ(calls, 1);

  observation.reset();
  EXPECT_TRUE(mainThread.watchedDescriptors().empty());
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(WakeUpObserverTest, AHandlerMayEndItsOwnObservation) {
  std::unique_ptr<WakeUpObservation> held;
  auto observation = observer.observe([&] {
    ++calls;
    // Destroys the observation while its own handler is still running, so the code that calls the
    // handler must not rely on the observation afterwards.
    held.reset();
  });
  ASSERT_TRUE(observation) << observation.error().message;
  held = std::move(observation).value();
  const int fd = watched();
  WakeUpSocketPoster(container).post();
  ASSERT_TRUE(readableWithinTheBound(fd));
  mainThread.readable(fd);
  mainThread.runPending();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(held);
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(WakeUpObserverTest, ASecondObservationOfTheSameNameIsRefused) {
  auto first = observer.observe([&] { ++calls; });
  ASSERT_TRUE(first);
  const auto second = observer.observe([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  // The refused attempt must not leave a second descriptor watched.
  EXPECT_EQ(mainThread.watchedDescriptors().size(), 1u);
}

// With an empty container path both the bind and the observation fail, and nothing is left
// watched.
TEST(WakeUpNoContainer, MeansNoObserver) {
  const EnvironmentContainer none = containerAt("");
  EXPECT_FALSE(WakeUpSocket::bind(none));
  testing::FakeClock clock;
  testing::ManualScheduler mainThread(clock);
  WakeUpSocketObserver observer(none, mainThread);
  EXPECT_FALSE(observer.observe([] {}));
  EXPECT_TRUE(mainThread.watchedDescriptors().empty());
}

}  // namespace
}  // namespace cuewright
