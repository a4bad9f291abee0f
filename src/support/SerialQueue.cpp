/*
 * Runs queued work on one thread per queue, taking items from a deque under a mutex in the order
 * they came. The queue object and its worker share the state through a shared pointer, so the
 * state lasts until both have let go of it. A thread-local pointer to that state tells code which
 * queue it is running on; sync and the lookup of specific values both rest on it.
 */
#include "support/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/ThreadName.h"

namespace cuewright {

struct SerialQueue::State {
  std::string label;
  QueuePriority priority;
  // Guards pending, specifics and stopping. The label and priority are set before the thread
  // starts and not changed here afterwards.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> pending;
  std::map<const QueueSpecificKey*, std::uint8_t> specifics;
  bool stopping = false;
  std::thread thread;
};

namespace {

// The queue whose worker the calling thread is, if any.
thread_local void* tCurrentQueue = nullptr;

// Thread names are short (15 bytes on Linux): the last label component says
// the most.
std::string_view threadName(std::string_view label) {
  const auto dot = label.rfind('.');
  return dot == std::string_view::npos ? label : label.substr(dot + 1);
}

}  // namespace

SerialQueue::SerialQueue(std::string label, QueuePriority priority)
    : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->priority = priority;
  state_->thread = std::thread([state = state_] {
    tCurrentQueue = state.get();
    nameCurrentThread(threadName(state->label));
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        // Reached with nothing pending only when stopping is set. While items remain, the wait
        // returns at once and they still run, so stopping drains the queue first.
        if (state->pending.empty()) break;
        work = std::move(state->pending.front());
        state->pending.pop_front();
      }
      // The mutex is released by now, so an item can call async or setSpecific on its own queue
      // without deadlock.
      work();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A thread cannot join itself, so a destructor running inside a work item has to detach instead.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // The thread holds the state and ends after the item that got us here.
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

QueuePriority SerialQueue::priority() const {
  return state_->priority;
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    work();
    // Held through the notify: the waiter cannot return and destroy these locals while notify_one
    // is still using the signal.
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::setSpecific(const QueueSpecificKey& key, std::uint8_t value) {
  std::lock_guard lock(state_->mutex);
  state_->specifics[&key] = value;
}

std::optional<std::uint8_t> SerialQueue::currentSpecific(const QueueSpecificKey& key) {
  auto* state = static_cast<State*>(tCurrentQueue);
  if (state == nullptr) return std::nullopt;
  std::lock_guard lock(state->mutex);
  const auto found = state->specifics.find(&key);
  if (found == state->specifics.end()) return std::nullopt;
  return found->second;
}

bool SerialQueue::isCurrent() const {
  return tCurrentQueue == state_.get();
}

}  // namespace cuewright
