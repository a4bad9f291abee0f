// cuewright-native-host: the browser's native messaging host for commands.
// Each message on stdin is checked, queued for the bridge and answered with
// one reply frame on stdout. Nothing but frames ever goes to stdout.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/BuildConfig.h"
#include "extension/NativeHost.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace {

constexpr const char* kUsage =
    "Usage: cuewright-native-host [browser arguments...]\n"
    "\n"
    "Native messaging host for the Cuewright Sync Bridge browser extension.\n"
    "Started by the browser: reads length-prefixed JSON messages on stdin,\n"
    "queues accepted commands for the bridge in the shared container and\n"
    "writes one reply per message to stdout, until stdin ends.\n"
    "The arguments a browser passes (extension origin, manifest path,\n"
    "--parent-window) are ignored.\n"
    "\n"
    "  --help     show this text (only as the sole argument)\n"
    "  --version  show the version (only as the sole argument)\n"
    "\n"
    "Environment: CUEWRIGHT_GROUP_CONTAINER names the shared container\n"
    "(set and empty: none).\n";

void printTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printTo(stdout, kUsage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cuewright-native-host %s\n", cuewright::config::kVersion);
    return 0;
  }

  // A browser that goes away closes our stdout; that ends the session.
  ::signal(SIGPIPE, SIG_IGN);

  using namespace cuewright;
  const EnvironmentContainer container;
  WakeUpSocketPoster wakeUp(container);
  const CommandQueueContext queue{container, wakeUp, SystemClock::instance()};
  const auto enqueue = [&queue](const json::Json& message) {
    return enqueueCommand(message, queue);
  };

  const NativeHostEnd end =
      runNativeHost(STDIN_FILENO, STDOUT_FILENO, enqueue, config::kExtensionBundleId);
  const int status = exitStatus(end);
  if (status != 0) {
    printTo(stderr, "cuewright-native-host: ");
    printTo(stderr, describe(end));
    printTo(stderr, "\n");
  }
  return status;
}
