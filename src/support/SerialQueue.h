#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cuewright {

// Identifies one queue-specific value. Keys compare by identity, so every key
// object is distinct; it must outlive the queues it is attached to.
class QueueSpecificKey {
 public:
  QueueSpecificKey() = default;
  QueueSpecificKey(const QueueSpecificKey&) = delete;
  QueueSpecificKey& operator=(const QueueSpecificKey&) = delete;
};

enum class QueuePriority { userInteractive, userInitiated, utility, background };

// A serial work queue on a thread of its own: work items run one at a time,
// in submission order. Queue-specific values let code ask whether it is
// already running on a given queue.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label, QueuePriority priority = QueuePriority::userInteractive);
  // Runs what is still queued, then stops the thread. Destroying a queue from
  // one of its own work items is safe: the thread finishes that item and ends.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  QueuePriority priority() const;

  void async(std::function<void()> work);

  // Runs work on the queue and waits for it. Called from a work item of this
  // same queue it runs work in place, since waiting there could never end.
  void sync(const std::function<void()>& work);

  // Attaches a value to the queue; set it before submitting work.
  void setSpecific(const QueueSpecificKey& key, std::uint8_t value);

  // The value for key on the queue the calling thread is running a work item
  // of; nothing off every queue, or when that queue has no such value.
  static std::optional<std::uint8_t> currentSpecific(const QueueSpecificKey& key);

  // True while the calling thread runs a work item of this queue.
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cuewright
