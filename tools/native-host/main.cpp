// cuewright-native-host: the browser's native messaging host for commands.
// Each message on stdin is checked, queued for the bridge and answered with
// one reply frame on stdout. Nothing but frames ever goes to stdout.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "CommandLine.h"
#include "config/BuildConfig.h"
#include "extension/NativeHost.h"
#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace {

constexpr const char* kProgram = "cuewright-native-host";

constexpr const char* kUsage =
    "Usage: cuewright-native-host [browser arguments...]\n"
    "\n"
    "Native messaging host for the Cuewright Sync Bridge browser extension.\n"
    "Started by the browser: reads length-prefixed JSON messages on stdin,\n"
    "queues accepted commands for the bridge in the shared container and\n"
    "writes one reply per message to stdout, until stdin ends.\n"
    "The arguments a browser passes (the extension's origin; the manifest path\n"
    "and the extension ID; --parent-window) are ignored; any other option is\n"
    "refused.\n"
    "\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Environment: CUEWRIGHT_GROUP_CONTAINER names the shared container\n"
    "(set and empty: none).\n";

void printTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// The host keeps nothing worth saving, so a stop request ends it at once,
// except while a command is being written to the queue (see below).
void endOnStopRequest(int) {
  ::_exit(0);
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = endOnStopRequest;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Holds SIGINT and SIGTERM back for its lifetime, so that a queue file is
// never left half-written; a held signal ends the host right after.
class StopRequestsHeld {
 public:
  StopRequestsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, &previous_);
  }
  ~StopRequestsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  StopRequestsHeld(const StopRequestsHeld&) = delete;
  StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The container as one message sees it: checked once when the message is
// queued, so that writing the file and posting the wake-up do not check it
// again; the next message checks afresh.
class CheckedForThisMessage final : public cuewright::SharedContainer {
 public:
  explicit CheckedForThisMessage(const cuewright::SharedContainer& source) : source_(source) {}
  void check() { location_ = source_.location(); }
  std::optional<std::filesystem::path> location() const override { return location_; }

 private:
  const cuewright::SharedContainer& source_;
  std::optional<std::filesystem::path> location_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace cli = cuewright::cli;
  if (const auto parsed = cli::parse(argc, argv, cli::kBrowserHostOptions, true); !parsed) {
    return cli::refuse(kProgram, parsed.error().message);
  } else if (parsed->has("--help")) {
    printTo(stdout, kUsage);
    return 0;
  } else if (parsed->has("--version")) {
    return cli::printVersion(kProgram);
  }

  // A browser that goes away closes our stdout; that ends the session.
  ::signal(SIGPIPE, SIG_IGN);
  installStopHandlers();

  using namespace cuewright;
  const EnvironmentContainer environment;
  CheckedForThisMessage container(environment);
  WakeUpSocketPoster wakeUp(container);
  const CommandQueueContext queue{container, wakeUp, SystemClock::instance()};
  const auto enqueue = [&container, &queue](const json::Json& message) {
    const StopRequestsHeld held;
    container.check();
    return enqueueCommand(message, queue);
  };

  const Status session =
      runNativeHost(STDIN_FILENO, STDOUT_FILENO, enqueue, config::kExtensionBundleId);
  if (!session) {
    printTo(stderr, "cuewright-native-host: ");
    printTo(stderr, session.error().message);
    printTo(stderr, "\n");
    return 1;
  }
  return 0;
}
