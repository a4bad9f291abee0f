// From a native message written to a real cuewright-native-host until the
// controller takes the command from the queue, with the bridge's own stack
// in this process: Qt's loop, the wake-up socket, the file queue, the
// controller. Prints p50/p99 for commands sent to an idle bridge, then a
// burst of commands written as fast as the host takes them: how many were
// taken, how many accepted, and the time until the last was taken.
//   bench-bridge-latency [samples] [burst]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "OneExtensionCatalogue.h"
#include "bridge/BridgeModel.h"
#include "config/BuildConfig.h"
#include "platform/linux/app/MidiPortsFactories.h"
#include "platform/linux/app/QtMainThreadScheduler.h"
#include "platform/linux/ipc/WakeUpSocket.h"

// Runs the bridge model on the main thread under Qt's loop, while a driver thread feeds a real
// host process through pipes. The host's commands reach the model through a queue wrapper that
// stamps the time each one is taken; the driver waits on those stamps and subtracts its own write
// times, read from the same clock. The driver first sends a configure, then single commands with a
// pause between them, then the burst. When it is done it closes the host's input and asks the loop
// to quit, after which the main thread joins it and cleans up.
extern char** environ;

namespace cuewright {
namespace {

std::uint64_t now() {
  return SystemClock::instance().uptimeNs();
}

// Gives the queue and both wake-up sockets the same folder that the host gets through its
// environment.
class Folder final : public SharedContainer {
 public:
  explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> location() const override { return path_; }

 private:
  std::filesystem::path path_;
};

// The file queue, noting when each command is taken.
class StampingSource final : public CommandSource {
 public:
  explicit StampingSource(CommandSource& inner) : inner_(inner) {}
  void purgeStaleCommands(double age) override { inner_.purgeStaleCommands(age); }
  bool hasPendingCommands() override { return inner_.hasPendingCommands(); }
  std::optional<BridgeCommand> dequeueNextCommand() override {
    auto command = inner_.dequeueNextCommand();
    // A command without a request ID is passed on but neither stamped nor counted.
    if (command && command->requestId) {
      // Read before the lock is taken, so that waiting for the driver to release it does not add
      // to the latency.
      const auto at = now();
      std::lock_guard lock(mutex);
      ++dequeued;
      taken.emplace(*command->requestId, at);  // the first time counts
      changed.notify_all();
    }
    return command;
  }

  // The condition is tested before any waiting, so a command taken before this call is found at
  // once. On a timeout `at` keeps its old value.
  bool waitFor(const std::string& request, std::chrono::seconds bound, std::uint64_t& at) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, bound, [&] { return taken.contains(request); })) return false;
    at = taken[request];
    return true;
  }
  // Counts distinct requests; a command that came twice adds one.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return taken.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::uint64_t> taken;
  std::size_t dequeued = 0;  // more than taken.size() when a command came twice

 private:
  CommandSource& inner_;
};

// Reads the events the model sends out and counts the results whose phase is "received". A message
// that does not parse becomes a null value and is not counted, but its dispatch is still
// completed.
class Results final : public MessageDispatch {
 public:
  void dispatchMessage(std::string_view, MessageFrame message,
                       DispatchCompletion completion) override {
    const auto parsed = json::parse(message.text());
    const auto payload = parsed ? (*parsed)["userInfo"]["payload"] : json::Json();
    if (payload.is_object() && payload.value("type", "") == "command-result" &&
        payload.value("phase", "") == "received") {
      ++accepted;
    }
    completion(std::nullopt);
  }
  // Atomic because the driver reads it while the loop's thread may be counting.
  std::atomic<int> accepted{0};
};

struct Nothing final : RunningApplications, AccessibilityTrust, UrlOpener {
  std::vector<RunningApplication> list() const override { return {}; }
  bool isProcessTrusted() const override { return true; }
  void open(std::string_view) override {}
};

// Native messaging framing: a 4-byte length in the machine's byte order, then the JSON text. A
// body of 300 bytes gives a frame of 304.
std::string frame(const json::Json& message) {
  const std::string body = message.dump();
  const auto length = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

// A pipe may accept only part of the data, so the rest is tried again until all is written. The
// call blocks while the pipe is full, which the burst relies on to pace itself to the host.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly one frame and drops its text. The body has to be consumed even though nobody looks
// at it, or the next call would take its bytes for a length.
bool readReply(int fd) {
  std::uint32_t length = 0;
  std::size_t got = 0;
  while (got < 4) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&length) + got, 4 - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::string body(length, '\0');
  got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, body.data() + got, length - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

json::Json transport(std::int64_t sequence, const std::string& request) {
  return {{"type", "transport"},
          {"action", "locate"},
          {"timecode", "01:00:00:00"},
          {"clientId", "tab"},
          {"sessionId", "s"},
          {"requestId", request},
          {"protocolVersion", 2},
          {"sequence", sequence},
          {"sentAtMs", SystemClock::instance().wallMs()}};
}

// Takes a copy, so sorting leaves the caller's list alone. The index is rounded down: for 1000
// samples p99 is 0.99 * 999 = 989.01, the value at index 989.
double percentileMs(std::vector<std::uint64_t> v, double p) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) /
         1e6;
}

int run(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 1000;
  char pattern[] = "/tmp/cwbridge-XXXXXX";
  const std::filesystem::path container = ::mkdtemp(pattern);
  ::setenv("CUEWRIGHT_GROUP_CONTAINER", container.c_str(), 1);

  QCoreApplication application(argc, argv);
  auto scheduler = std::make_shared<QtMainThreadScheduler>();
  const Folder folder(container);
  WakeUpSocketPoster reposts(folder);
  FileCommandSource files(folder, reposts, SystemClock::instance());
  // The model gets this wrapper in place of the file queue, so every command it takes passes the
  // stamp.
  StampingSource queue(files);
  WakeUpSocketObserver wakeUp(folder, *scheduler);
  OneExtensionCatalogue catalogue;
  auto results = std::make_shared<Results>();
  Nothing nothing;
  auto ports = makeMidiPortsFactory("loopback", *scheduler, SystemClock::instance());
  auto model = BridgeModel::create(BridgeServices{.mainThread = scheduler,
                                                  .clock = SystemClock::instance(),
                                                  .queue = queue,
                                                  .wakeUp = wakeUp,
                                                  .catalogue = catalogue,
                                                  .dispatch = results,
                                                  .applications = nothing,
                                                  .accessibility = nothing,
                                                  .urlOpener = nothing,
                                                  .midiPorts = *ports.value(),
                                                  .homeUrl = config::kHomeUrl});
  // Checked before the host is started: without the wake-up socket the latency measured would not
  // be that of a woken bridge.
  if (model->wakeUpError()) {
    std::fprintf(stderr, "wake-up: %s\n", model->wakeUpError()->message.c_str());
    return 1;
  }

  // A long-lived host, as a browser's open port keeps one.
  int toHost[2], fromHost[2];
  // Close-on-exec keeps the host from inheriting the harness's ends. Holding the write end of its
  // own input, it would never see that input close, and the wait for its exit would not return.
  if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on stdin and stdout do not carry the close-on-exec flag, so these two ends
  // survive into the host.
  posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
  char host[] = CUEWRIGHT_NATIVE_HOST_PATH;
  char origin[] = "chrome-extension://bench/";
  char* hostArgv[] = {host, origin, nullptr};
  pid_t hostPid = -1;
  if (::posix_spawn(&hostPid, host, &actions, nullptr, hostArgv, environ) != 0) return 1;
  ::close(toHost[0]);
  ::close(fromHost[1]);

  int status = 0;
  // The driver needs a thread of its own because it blocks on pipes and stamps, while the main
  // thread must stay in Qt's loop to take the commands.
  std::thread driver([&] {
    json::Json configure = {{"type", "configure"},       {"mode", "cuewright-master"},
                            {"clientId", "tab"},         {"sessionId", "s"},
                            {"requestId", "configure"},  {"protocolVersion", 2},
                            {"timebase", {{"numerator", 25}, {"denominator", 1}, {"nominal", 25},
                                          {"dropFrame", false}}}};
    std::uint64_t at = 0;
    // Waiting for the stamp as well as the reply makes sure the bridge has taken the configure
    // before the first transport command is written.
    if (!writeAll(toHost[1], frame(configure)) || !readReply(fromHost[0]) ||
        !queue.waitFor("configure", std::chrono::seconds(10), at)) {
      status = 1;
    }
    std::vector<std::uint64_t> latencies;
    // Runs on through both phases: after 1000 idle samples the burst starts at 1001.
    std::int64_t sequence = 0;
    for (int i = 0; i < samples && status == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the bridge is idle again
      const std::string request = "idle-" + std::to_string(i);
      // Built before the clock is read, so encoding the JSON is not part of the latency.
      const std::string bytes = frame(transport(++sequence, request));
      const std::uint64_t written = now();
      // The stamp is awaited first and the reply read afterwards; reading it in each round keeps
      // replies from collecting in the pipe.
      if (!writeAll(toHost[1], bytes) || !queue.waitFor(request, std::chrono::seconds(10), at) ||
          !readReply(fromHost[0])) {
        status = 1;
        break;
      }
      latencies.push_back(at - written);
    }
    if (status == 0) {
      std::printf("host frame written -> command taken, idle bridge (%d samples): p50 %.3f ms, "
                  "p99 %.3f ms, max %.3f ms\n",
                  samples, percentileMs(latencies, 0.5), percentileMs(latencies, 0.99),
                  percentileMs(latencies, 1.0));
    }

    // The burst: every frame at once; the replies are read meanwhile.
    std::string bytes;
    for (int i = 0; i < burst; ++i) {
      bytes += frame(transport(++sequence, "burst-" + std::to_string(i)));
    }
    // The configure and the idle samples have been counted already; the burst's figures are
    // differences from here and from the queue's count below.
    const int acceptedBefore = results->accepted.load();
    // Without this reader a long burst could stop for good: the host would block on a full reply
    // pipe and no longer read its input, and the write below would block in turn.
    std::thread replies([&] {
      for (int i = 0; i < burst; ++i) {
        if (!readReply(fromHost[0])) break;
      }
    });
    const std::size_t before = queue.count();
    const std::uint64_t start = now();
    writeAll(toHost[1], bytes);
    const std::uint64_t written = now();
    std::uint64_t last = 0;
    // The command written last need not be the last one taken, so this only covers the bulk of the
    // wait; the loop after it allows up to 5 s for the others.
    queue.waitFor("burst-" + std::to_string(burst - 1), std::chrono::seconds(60), last);
    // Anything still on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queue.count() - before < static_cast<std::size_t>(burst) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    replies.join();
    std::uint64_t latest = 0;
    {
      std::lock_guard lock(queue.mutex);
      // Finds the latest stamp among the burst's own requests; those that never arrived are left
      // out.
      for (int i = 0; i < burst; ++i) {
        const auto found = queue.taken.find("burst-" + std::to_string(i));
        if (found != queue.taken.end()) latest = std::max(latest, found->second);
      }
    }
    if (queue.dequeued != queue.taken.size()) {
      std::printf("%zu commands dequeued for %zu requests\n", queue.dequeued, queue.taken.size());
    }
    std::printf("burst of %d: %zu taken, %d accepted; all written to the host in %.1f ms, last "
                "taken %.1f ms after the first write\n",
                burst, queue.count() - before, results->accepted.load() - acceptedBefore,
                static_cast<double>(written - start) / 1e6,
                static_cast<double>(latest - start) / 1e6);
    ::close(toHost[1]);
    // Posted through the scheduler, so the quit runs on the loop's thread. The host's input is
    // closed by then, which lets the host end and the main thread's wait for it return.
    scheduler->post([] { QCoreApplication::quit(); });
  });
  QCoreApplication::exec();
  driver.join();
  ::waitpid(hostPid, nullptr, 0);
  ::close(fromHost[0]);
  // The model goes before the folder is removed and while the services it refers to still exist.
  model.reset();
  std::filesystem::remove_all(container);
  return status;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  return cuewright::run(argc, argv);
}
