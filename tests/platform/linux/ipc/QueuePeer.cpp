// test-queue-peer: another process on the shared container, for the
// multi-process tests. The container comes from the environment
// (CUEWRIGHT_GROUP_CONTAINER), as in the deliverables.
//   test-queue-peer post <count>            post the wake-up <count> times
//   test-queue-peer enqueue <writer> <count> [<gap µs> [<padding bytes>]]
//       queue <count> hello commands from client "<writer>", in order, with
//       a pause between them, each padded with an unknown key
// Prints the number of accepted commands for "enqueue".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/ipc/EnvironmentContainer.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

int main(int argc, char** argv) {
  using namespace cuewright;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::puts(
        "usage: test-queue-peer post <count> | enqueue <writer> <count> [<gap µs> [<padding>]]");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("test-queue-peer 1.0.0");
    return 0;
  }
  const EnvironmentContainer container;
  WakeUpSocketPoster poster(container);
  if (argc == 3 && std::strcmp(argv[1], "post") == 0) {
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) poster.post();
    return 0;
  }
  if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "enqueue") == 0) {
    const auto gap = std::chrono::microseconds(argc >= 5 ? std::atoll(argv[4]) : 0);
    const std::string padding(argc >= 6 ? std::atoll(argv[5]) : 0, 'p');
    const CommandQueueContext context{container, poster, SystemClock::instance()};
    const std::string writer = argv[2];
    int accepted = 0;
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
      const json::Json message = {
          {"type", "hello"},    {"protocolVersion", 2},
          {"clientId", writer}, {"requestId", writer + "-" + std::to_string(i)},
          {"sequence", i},      {"padding", padding}};
      if (enqueueCommand(message, context)) ++accepted;
      std::this_thread::sleep_for(gap);
    }
    std::printf("%d\n", accepted);
    return 0;
  }
  std::fputs(
      "usage: test-queue-peer post <count> | enqueue <writer> <count> [<gap µs> [<padding>]]\n",
      stderr);
  return 2;
}
