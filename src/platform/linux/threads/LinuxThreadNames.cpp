#include "platform/linux/threads/LinuxThreadNames.h"

#include <pthread.h>

#include <string>

#include "support/ThreadName.h"

namespace cuewright {
namespace {

void nameLinuxThread(std::string_view name) {
  // The kernel keeps 15 bytes and refuses a longer name outright.
  const std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace

void installLinuxThreadNames() {
  setThreadNamer(&nameLinuxThread);
}

}  // namespace cuewright
