#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "FakeClock.h"
#include "support/MainThreadScheduler.h"

namespace cuewright::testing {

// A main thread driven by the test: posted work waits until runPending(),
// delayed work until advance() moves the fake clock past its due time.
class ManualScheduler final : public MainThreadScheduler {
 public:
  explicit ManualScheduler(FakeClock& clock) : clock_(clock) {}

  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
  }

  TaskHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    timed_.emplace(std::make_pair(clock_.uptimeNs() + delay.count(), order_++),
                   Timed{std::move(work), flag});
    return TaskHandle(flag);
  }

  // Runs posted work until none is left, including work it posts. Returns the count.
  int runPending() {
    int ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return ran;
        work = std::move(ready_.front());
        ready_.pop_front();
      }
      work();
      ++ran;
    }
  }

  // Moves virtual time forward, running due timers in time order and the
  // posted work they cause.
  void advance(std::chrono::nanoseconds by) {
    const std::uint64_t end = clock_.uptimeNs() + by.count();
    runPending();
    for (;;) {
      Timed next;
      {
        std::lock_guard lock(mutex_);
        if (timed_.empty() || timed_.begin()->first.first > end) break;
        const std::uint64_t due = timed_.begin()->first.first;
        next = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        clock_.advance(std::chrono::nanoseconds(due - clock_.uptimeNs()));
      }
      if (!next.cancelled->load()) next.work();
      runPending();
    }
    clock_.advance(std::chrono::nanoseconds(end - clock_.uptimeNs()));
  }

  // Watches are fired by the test: readable(fd) posts each live watch's
  // callback for that descriptor.
  std::unique_ptr<ReadableWatch> watchReadable(int fd, std::function<void()> onReadable) override {
    auto watch = std::make_unique<Watch>();
    std::lock_guard lock(mutex_);
    watches_.push_back({fd, std::move(onReadable), watch->alive});
    return watch;
  }

  void readable(int fd) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& watched : watches_) {
        if (watched.fd == fd && *watched.alive) {
          ready_.push_back([callback = watched.onReadable, alive = watched.alive] {
            if (*alive) callback();
          });
        }
      }
    }
  }

  // Descriptors with a live watch, for code that opens its own.
  std::vector<int> watchedDescriptors() {
    std::lock_guard lock(mutex_);
    std::vector<int> fds;
    for (const auto& watched : watches_) {
      if (*watched.alive) fds.push_back(watched.fd);
    }
    return fds;
  }

  std::size_t watchCount(int fd) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& watched : watches_) count += watched.fd == fd && *watched.alive;
    return count;
  }

  std::size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }

 private:
  struct Timed {
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Watch final : ReadableWatch {
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~Watch() override { *alive = false; }
  };
  struct Watched {
    int fd;
    std::function<void()> onReadable;
    std::shared_ptr<bool> alive;
  };
  FakeClock& clock_;
  std::vector<Watched> watches_;
  std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Timed> timed_;
  std::uint64_t order_ = 0;
};

}  // namespace cuewright::testing
