#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/BridgeRecords.h"
#include "protocol/SharedContainer.h"
#include "protocol/WakeUpSignal.h"
#include "support/Clock.h"
#include "support/Error.h"
#include "support/Json.h"

namespace cuewright {

// The file queue from the extension to the bridge: one JSON file per command
// in the "CommandQueue" directory of the shared container, named so that name
// order is writing order.
//
// The reading side (purgeStaleCommands, hasPendingCommands,
// dequeueNextCommand) keeps one view of each queue directory for the life of
// the process, so that draining n files costs about one listing instead of n.
// It answers exactly as listing afresh at every call would, as long as files
// arrive under names later than those already there (as writers name them;
// the exceptions are in CommandQueue.cpp), and hands each entry out at most
// once per process, even when the file system refuses to delete it. Meant for
// one thread (the bridge's main thread); calls from others take turns.
struct CommandQueueContext {
  const SharedContainer& container;
  WakeUpPoster& wakeUp;
  const Clock& clock;
};

inline constexpr const char* kCommandQueueDirectoryName = "CommandQueue";
// Files older than this are discarded unread.
inline constexpr double kStaleCommandAgeSeconds = 10.0;
// The largest message the host queues (commands are a few hundred bytes); a
// bigger queue file is undecodable, and is discarded without reading more of
// it than this.
inline constexpr std::size_t kMaxCommandFileBytes = 1024 * 1024;

// <container>/CommandQueue, created (0700) when missing; nothing without a
// container. The location is returned even when creating it failed or the
// folder there is refused (see preparePrivateDirectory); enqueueCommand then
// stores nothing in it.
std::optional<std::filesystem::path> commandQueueDirectory(const CommandQueueContext& context);

// Why enqueueCommand stored nothing.
struct EnqueueError {
  Error error;  // what failed and why
  // The queue folder when the message was fine, the container there and the
  // folder private, and writing into it failed; error.code is then the errno.
  std::optional<std::filesystem::path> queueDirectory;

  friend bool operator==(const EnqueueError&, const EnqueueError&) = default;
};
using EnqueueStatus = Expected<void, EnqueueError>;

// Writes the message as compact JSON (all of its keys) under a fresh queue
// file name, atomically, then posts the wake-up. Fails when the message is
// not an object or array, there is no container, its CommandQueue is not a
// private folder of this user, or the write failed (only the last is logged).
EnqueueStatus enqueueCommand(const json::Json& message, const CommandQueueContext& context);

// Deletes queue files whose modification time is more than the given age in
// the past (0 at start-up: everything written before). Lists the directory.
void purgeStaleCommands(double olderThanSeconds, const CommandQueueContext& context);

// Purges files older than 10 s, then tells whether any queue file is left
// that this process has not handed out or given up.
bool hasPendingCommands(const CommandQueueContext& context);

// Purges files older than 10 s, then takes the first file in name order that
// decodes as a command: deleting it, and every unreadable or undecodable file
// before it. When more files follow the returned one, the wake-up is posted
// again, on the calling thread, once the queue is let go (so an observer may
// drain at once). A controller drains with
//   while (hasPendingCommands(queue)) if (auto c = dequeueNextCommand(queue)) handle(*c);
std::optional<BridgeCommand> dequeueNextCommand(const CommandQueueContext& context);

// "%020llu-<UUID>.json" from the monotonic clock: 62 characters.
std::string newCommandFileName(const Clock& clock);

}  // namespace cuewright
