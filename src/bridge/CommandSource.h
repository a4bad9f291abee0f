#pragma once

#include <optional>

#include "protocol/BridgeRecords.h"
#include "protocol/CommandQueue.h"

namespace cuewright {

// What the controller takes from the command queue: the three bridge-side
// operations of the queue, on one queue. purgeStaleCommands lists the folder
// afresh; the other two purge what aged out from the view they hold, listing
// again only when it runs out, so a drain needs no purge of its own.
class CommandSource {
 public:
  virtual ~CommandSource() = default;
  virtual void purgeStaleCommands(double olderThanSeconds) = 0;
  virtual bool hasPendingCommands() = 0;
  virtual std::optional<BridgeCommand> dequeueNextCommand() = 0;
};

// The file queue in the shared container.
class FileCommandSource final : public CommandSource {
 public:
  // The container, poster and clock must outlive the source.
  FileCommandSource(const SharedContainer& container, WakeUpPoster& reposts, const Clock& clock)
      : context_{container, reposts, clock} {}
  FileCommandSource(const FileCommandSource&) = delete;
  FileCommandSource& operator=(const FileCommandSource&) = delete;

  void purgeStaleCommands(double olderThanSeconds) override;
  bool hasPendingCommands() override;
  std::optional<BridgeCommand> dequeueNextCommand() override;

 private:
  CommandQueueContext context_;
};

}  // namespace cuewright
