#include "platform/linux/ipc/WakeUpSocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "QueueTestSupport.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using testing::FixedContainer;
using testing::TemporaryDirectory;

bool readableWithin(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// Counts callback deliveries; waits are bounded.
class Deliveries {
 public:
  WakeUpSocketObserver::Callback callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A socket file that nobody receives on any more.
void leaveDeadSocket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(s);
}

using Opened = Expected<std::unique_ptr<WakeUpSocketObserver>, std::string>;

std::unique_ptr<WakeUpSocketObserver> opened(Opened result) {
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(result).value() : nullptr;
}

class WakeUpSocketTest : public ::testing::Test {
 protected:
  TemporaryDirectory root;
  FixedContainer container{root.path()};
  fs::path socketPath() const { return root.path() / config::kWakeUpName; }
};

TEST_F(WakeUpSocketTest, ObserverSocketIsNamedAfterTheWakeUpNameInTheContainer) {
  auto observer = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->socketPath(), socketPath());
  EXPECT_TRUE(fs::is_socket(socketPath()));
  EXPECT_EQ(testing::permissionBits(socketPath()), 0600u);
  observer.reset();
  EXPECT_FALSE(fs::exists(socketPath()));  // closing removes the observer
}

TEST_F(WakeUpSocketTest, PostingWithNobodyObservingNeitherBlocksNorFails) {
  const FixedContainer none(std::nullopt);
  const FixedContainer missing(root.path() / "missing");
  const FixedContainer dead(root.path() / "dead");
  fs::create_directory(root.path() / "dead");
  leaveDeadSocket(root.path() / "dead" / config::kWakeUpName);
  const FixedContainer plainFile(root.path() / "file");
  fs::create_directory(root.path() / "file");
  testing::writeFile(root.path() / "file" / config::kWakeUpName, "");

  for (const SharedContainer* c : std::initializer_list<const SharedContainer*>{
           &none, &missing, &dead, &plainFile, &container}) {
    WakeUpSocketPoster poster(*c);
    for (int i = 0; i < 100; ++i) poster.post();
  }
}

TEST_F(WakeUpSocketTest, AnObserverThatNeverReadsDoesNotBlockThePoster) {
  auto observer = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(observer);
  WakeUpSocketPoster poster(container);
  for (int i = 0; i < 20000; ++i) poster.post();  // far beyond the socket's queue
  EXPECT_TRUE(observer->takeSignals());
  EXPECT_FALSE(observer->takeSignals());
}

TEST_F(WakeUpSocketTest, TheDescriptorTurnsReadableOnAPostUntilTheSignalsAreTaken) {
  auto observer = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(observer);
  const int fd = observer->fd();
  EXPECT_FALSE(readableWithin(fd, 0));
  WakeUpSocketPoster poster(container);
  poster.post();
  poster.post();
  ASSERT_TRUE(readableWithin(fd, 10000));
  EXPECT_TRUE(observer->takeSignals());
  EXPECT_FALSE(readableWithin(fd, 0));
  EXPECT_FALSE(observer->takeSignals());
}

TEST_F(WakeUpSocketTest, TheCallbackIsCalledForSignalsUntilTheObserverGoes) {
  Deliveries deliveries;
  auto observer = opened(WakeUpSocketObserver::observe(container, deliveries.callback()));
  ASSERT_TRUE(observer);
  WakeUpSocketPoster poster(container);
  poster.post();
  ASSERT_TRUE(deliveries.waitFor(1));
  poster.post();
  ASSERT_TRUE(deliveries.waitFor(2));

  observer.reset();
  const int before = deliveries.count();
  poster.post();
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_EQ(deliveries.count(), before);
}

TEST_F(WakeUpSocketTest, AnObserverMayBeDestroyedFromItsOwnCallback) {
  std::mutex mutex;
  std::condition_variable done;
  std::unique_ptr<WakeUpSocketObserver> held;
  bool destroyed = false;
  auto observer = WakeUpSocketObserver::observe(container, [&] {
    std::lock_guard lock(mutex);
    held.reset();
    destroyed = true;
    done.notify_all();
  });
  {
    std::lock_guard lock(mutex);
    held = opened(std::move(observer));
  }
  ASSERT_TRUE(held);
  WakeUpSocketPoster(container).post();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return destroyed; }));
  EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(WakeUpSocketTest, OneLiveObserverPerNameAndADeadOneIsReplaced) {
  leaveDeadSocket(socketPath());
  auto first = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(first);

  const auto second = WakeUpSocketObserver::open(container);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already observed"), std::string::npos) << second.error();
  EXPECT_TRUE(fs::exists(socketPath()));  // the refused one leaves the live one alone

  WakeUpSocketPoster(container).post();
  EXPECT_TRUE(readableWithin(first->fd(), 10000));
}

TEST_F(WakeUpSocketTest, AnObserverLeavesASuccessorsSocketInPlace) {
  auto first = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(first);
  fs::remove(socketPath());  // say, removed by hand while running
  auto second = opened(WakeUpSocketObserver::open(container));
  ASSERT_TRUE(second);
  first.reset();
  EXPECT_TRUE(fs::is_socket(socketPath()));
  WakeUpSocketPoster(container).post();
  EXPECT_TRUE(readableWithin(second->fd(), 10000));
}

TEST_F(WakeUpSocketTest, WorksInAContainerWhosePathIsTooLongForASocketAddress) {
  fs::path deep = root.path();
  while (deep.string().size() < 200) deep /= "a-rather-long-directory-name";
  fs::create_directories(deep);
  const FixedContainer far(deep);
  auto observer = opened(WakeUpSocketObserver::open(far));
  ASSERT_TRUE(observer);
  EXPECT_TRUE(fs::is_socket(deep / config::kWakeUpName));
  WakeUpSocketPoster(far).post();
  EXPECT_TRUE(readableWithin(observer->fd(), 10000));
  observer.reset();
  EXPECT_FALSE(fs::exists(deep / config::kWakeUpName));
}

TEST_F(WakeUpSocketTest, NoContainerMeansNoObserver) {
  const FixedContainer none(std::nullopt);
  EXPECT_FALSE(WakeUpSocketObserver::open(none));
}

}  // namespace
}  // namespace cuewright
