// End to end on this machine: sendEvent on the dispatcher until the frame is
// on a real cuewright-event-relay's stdout. Prints p50/p99 latency, then the
// event rate one relay sustains.
//   bench-event-relay [samples]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "InlineMainThread.h"
#include "config/BuildConfig.h"
#include "extension/NativeMessageFraming.h"
#include "platform/linux/events/EventSocketServer.h"
#include "platform/linux/events/PlugInsBundleCatalogue.h"
#include "events/EventDispatcher.h"

// Builds a throwaway directory with a one-extension catalogue and a socket container, starts the
// event server in it, and spawns a relay whose stdin and stdout are pipes held here. Events go
// from the dispatcher through the server to the relay, and come back as frames on the relay's
// stdout. Sending waits until the server counts the relay as connected. One thread first sends and
// reads in lockstep for latency; then a second thread takes over reading while the first sends for
// the rate. Closing the relay's stdin ends the run.
extern char** environ;

namespace cuewright {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only the timecode's last field and the timestamp vary with i. The field is not padded, so i = 31
// gives 01:00:00:1 and i = 40 gives 01:00:00:10, one byte longer.
BridgeEvent sampleEvent(int i) {
  BridgeEvent event("mtc");
  event.timecode = "01:00:00:" + std::to_string(i % 30);
  event.direction = "forward";
  event.running = true;
  event.rateCode = 3;
  event.timestampMs = 1'700'000'000'000 + i;
  event.source = "quarter-frame";
  event.timebase = BridgeTimebasePayload{30000, 1001, 30, true};
  return event;
}

// Takes a copy because it sorts, leaving the caller's order alone. The index is rounded down: p =
// 0.99 over 20000 values gives 19799.01, so element 19799. v must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int run(int samples) {
  char pattern[] = "/tmp/cwbench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const auto container = root / "c";
  const auto plugIns = root / "PlugIns";
  std::filesystem::create_directories(plugIns / "Web.appex");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the catalogue is made from the directory.
  std::ofstream(plugIns / "Web.appex" / "Info.json")
      << R"({"CFBundleIdentifier": ")" << config::kExtensionBundleId
      << R"(", "NSExtension": {"NSExtensionPointIdentifier": "com.apple.Safari.web-extension"}})";

  auto started = EventSocketServer::start(container);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  auto server = *started;
  auto dispatcher = EventDispatcher::create(PlugInsBundleCatalogue(plugIns), server,
                                                   std::make_shared<bench::InlineMainThread>());
  // Atomic because the inline main thread runs posted work on whichever thread posts it, which
  // need not be this one.
  std::atomic<long> delivered{0}, failed{0};
  dispatcher->onDelivery = [&](bool ok, const std::optional<std::string>&) {
    (ok ? delivered : failed)++;
  };

  // The relay, as a browser starts it: stdin and stdout on pipes.
  int in[2], out[2];
  // Close-on-exec leaves the relay only the two descriptors duplicated below. If it inherited
  // in[1], closing that end here would never show it the end of its stdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::setenv("CUEWRIGHT_GROUP_CONTAINER", container.c_str(), 1);
  char* argv[] = {const_cast<char*>(CUEWRIGHT_EVENT_RELAY_PATH),
                  const_cast<char*>("chrome-extension://bench/"), nullptr};
  pid_t relay = 0;
  if (posix_spawn(&relay, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  ::close(in[0]);
  ::close(out[1]);

  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (server->relayCount(config::kExtensionBundleId) == 0) {
    if (SteadyClock::now() > deadline) {
      std::fprintf(stderr, "the relay did not connect\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Shared by all phases without a lock: this thread stops reading before the reader thread
  // starts.
  FrameReader frames(kMaxOutgoingMessage);
  std::size_t frameBytes = 0;
  for (int i = 0; i < 1000; ++i) {  // warm-up
    dispatcher->sendEvent(sampleEvent(i));
    // The last pass wins, so the size printed is the body of event 999, whose timecode ends in a
    // single digit, 9.
    frameBytes = frames.readFrom(out[0]).body.size();
  }
  std::vector<double> micros;
  micros.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    // One event is in flight at a time, so each sample spans the send, the relay's work and the
    // read of the whole frame, with no queueing behind earlier events.
    const auto t0 = SteadyClock::now();
    dispatcher->sendEvent(sampleEvent(i));
    if (frames.readFrom(out[0]).status != FrameReadStatus::message) return 1;
    micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  std::vector<double> sendMicros;

  // Sustained rate: the reader keeps up with the sender, which stays at most
  // a window of events ahead so the relay is never dropped for lagging.
  constexpr long kWindow = 256;
  constexpr auto kSpan = std::chrono::seconds(3);
  std::atomic<long> received{0};
  std::thread reader([&] {
    // Until the relay exits and its stdout ends.
    while (frames.readFrom(out[0]).status == FrameReadStatus::message) ++received;
  });
  long sent = 0;
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < kSpan) {
    // With 256 sent and none received the sender yields until one frame has been read, then sends
    // one more.
    if (sent - received.load() >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    const auto t0 = SteadyClock::now();
    dispatcher->sendEvent(sampleEvent(static_cast<int>(sent)));
    // Times one send in 16, starting with the first, so sendMicros has a value for percentile.
    if (sent % 16 == 0) {
      sendMicros.push_back(
          std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  // Taken after the last frame has been read, so the rate counts events that came through the
  // relay, not ones still queued; the span therefore runs slightly over kSpan.
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  ::close(in[1]);  // the browser goes away: the relay exits, the reader sees the end
  reader.join();
  int status = 0;
  ::waitpid(relay, &status, 0);

  std::printf("event frame: %zu bytes\n", frameBytes);
  std::printf("sendEvent -> relay stdout: p50 %.1f us, p99 %.1f us, max %.1f us (%d samples)\n",
              percentile(micros, 0.5), percentile(micros, 0.99),
              *std::max_element(micros.begin(), micros.end()), samples);
  std::printf("sendEvent call alone under load: p50 %.1f us, p99 %.1f us\n",
              percentile(sendMicros, 0.5), percentile(sendMicros, 0.99));
  std::printf("sustained to one relay: %.0f events/s (%ld events in %.2f s, window %ld)\n",
              static_cast<double>(sent) / seconds, sent, seconds, kWindow);
  // The relay's exit shows as -1 when a signal ended it.
  std::printf("deliveries: %ld ok, %ld failed; relays dropped for lagging: %zu; relay exit %d\n",
              delivered.load(), failed.load(), server->slowRelaysDropped(),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  server.reset();
  std::filesystem::remove_all(root);
  // Only failed deliveries make the run fail; relays dropped for lagging are just printed.
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return cuewright::run(argc > 1 ? std::atoi(argv[1]) : 20000);
}
