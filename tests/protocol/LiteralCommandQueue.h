#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "protocol/BridgeRecords.h"

// The reading side of the queue exactly as its algorithm is written: every
// call lists the directory afresh, deletes what is more than the age old,
// lists again and walks the names in order. Quadratic in a burst; it is the
// yardstick the bridge's own reader is compared with and measured against.
// It works on the queue directory itself, at the wall time it is given, and
// shares no code with the reader: entries are listed, aged, read and deleted
// with the same rules (hidden names skipped, "json" in any case, the entry's
// own time and type, never through a link, an empty directory removed).
namespace cuewright::literal {

using WallTime = std::chrono::system_clock::time_point;

struct Taken {
  std::optional<BridgeCommand> command;
  bool repost = false;  // another entry followed the one returned
};

void purgeStaleCommands(const std::filesystem::path& queue, double olderThanSeconds, WallTime now);
bool hasPendingCommands(const std::filesystem::path& queue, WallTime now);
Taken dequeueNextCommand(const std::filesystem::path& queue, WallTime now);

}  // namespace cuewright::literal
