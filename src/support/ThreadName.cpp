/*
 * Keeps the installed naming function in an atomic pointer, so threads may name themselves while
 * it is being set.
 */
#include "support/ThreadName.h"

#include <atomic>

namespace cuewright {
namespace {

std::atomic<ThreadNamer> installedNamer{nullptr};

}  // namespace

void setThreadNamer(ThreadNamer namer) {
  installedNamer.store(namer);
}

void nameCurrentThread(std::string_view name) {
  if (const ThreadNamer namer = installedNamer.load()) namer(name);
}

}  // namespace cuewright
