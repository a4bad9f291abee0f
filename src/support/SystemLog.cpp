/*
 * Sends each line to the installed sink or, without one, to syslog and stderr; one mutex guards
 * the sink.
 */
#include "support/SystemLog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace cuewright::systemlog {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& currentSink() {
  static Sink sink;
  return sink;
}

}  // namespace

void write(std::string_view line) {
  {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) {
      // The sink runs with the mutex held, so it must not call write or setSink itself: the mutex
      // is not recursive.
      currentSink()(line);
      return;
    }
  }
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("cuewright-sync-bridge", LOG_PID, LOG_USER); });
  const std::string text(line);
  syslog(LOG_NOTICE, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
}

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

}  // namespace cuewright::systemlog
