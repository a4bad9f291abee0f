/*
 * Forwards each operation to the free queue function of the same name, passing the one context
 * built at construction.
 */
#include "bridge/CommandSource.h"

namespace cuewright {

void FileCommandSource::purgeStaleCommands(double olderThanSeconds) {
  // The namespace qualifier is needed: unqualified, the name would find this one-argument member
  // instead.
  cuewright::purgeStaleCommands(olderThanSeconds, context_);
}

bool FileCommandSource::hasPendingCommands() {
  return cuewright::hasPendingCommands(context_);
}

std::optional<BridgeCommand> FileCommandSource::dequeueNextCommand() {
  return cuewright::dequeueNextCommand(context_);
}

}  // namespace cuewright
