// The real headless bridge (--midi loopback) with a backlog and under a
// flood, commands written by real cuewright-native-host processes and the
// bridge's answers read from its event socket, as a relay reads them.
//   backlog  N commands written by H hosts at once while the bridge is
//            stopped (SIGSTOP), then SIGCONT: the time until the last one is
//            taken, how many were taken, and the bridge's own count (its
//            diagnostics report). Beside it, in the same run, the same number
//            of files drained by the queue library's own loop and by a
//            trivial reader of the folder.
//   flood    1000 commands a second through one long-lived host for S
//            seconds: how many the host queued, how many the bridge took,
//            and the time from the write until the answer.
//
//   bench-bridge-backlog [backlog [N [H]]] [flood [S]] [--commands transport|status]
//
// The containers are made under $CUEWRIGHT_BENCH_DIR (default the temporary
// directory); /dev/shm stands for a desktop's memory-backed one.
//
// "transport" (the default) is a locate from the active master, each with the
// next sequence and the time it was written; "status" is a status request.
// A command is taken when its answer (the first event naming its request)
// leaves the bridge.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchContainer.h"
#include "ChildProcess.h"
#include "FrameHeader.h"
#include "PipedProcess.h"
#include "bridge/CommandSource.h"
#include "config/BuildConfig.h"
#include "support/Clock.h"
#include "support/Json.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;
using namespace cuewright::testing;

std::uint64_t now() {
  return SystemClock::instance().uptimeNs();
}

double msBetween(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(to - from) / 1e6;
}

struct NoWakeUp final : WakeUpPoster {
  void post() override {}
};

using bench::piped;

// The bridge's answers: when the first event naming each request arrived.
class EventReader {
 public:
  explicit EventReader(int socket) : socket_(socket), thread_([this] { read(); }) {}
  ~EventReader() {
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
    ::close(socket_);
  }

  std::size_t answered(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto it = answers_.lower_bound(prefix);
         it != answers_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      ++n;
    }
    return n;
  }
  std::optional<std::uint64_t> answeredAt(const std::string& request) {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(request);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }
  // Waits until `count` requests with the prefix are answered, or for the
  // bound; the time of the latest answer among them.
  std::optional<std::uint64_t> waitForAll(const std::string& prefix, std::size_t count,
                                          std::chrono::milliseconds bound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (answered(prefix) < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);  // each look holds the reader up
    }
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> latest;
    for (auto it = answers_.lower_bound(prefix);
         it != answers_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      latest = std::max(latest.value_or(0), it->second);
    }
    return latest;
  }
  bool disconnected() const { return ended_.load(); }

 private:
  void read() {
    while (const auto body = readFrame(socket_)) {
      const std::uint64_t at = now();
      // The bridge writes "requestId" once, with a plain value: found in the
      // text, so that the reader keeps up with a bridge draining a backlog.
      constexpr std::string_view key = "\"requestId\":\"";
      const auto start = body->find(key);
      if (start == std::string::npos) continue;
      const auto from = start + key.size();
      const auto end = body->find('"', from);
      if (end == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      answers_.emplace(body->substr(from, end - from), at);  // the first counts
    }
    ended_.store(true);
  }

  int socket_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> answers_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Connects to the bridge's event socket as the relay of its extension.
std::optional<int> connectEvents(const std::filesystem::path& container) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (container / "events").string();
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const json::Json hello = {{"extensionBundleIdentifier", config::kExtensionBundleId}};
      if (writeFrame(fd, hello.dump())) return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

enum class Commands { transport, status };

class Writer {
 public:
  explicit Writer(Commands commands) : commands_(commands) {}

  json::Json command(const std::string& request) {
    json::Json message = {{"clientId", "tab"},
                          {"sessionId", "s"},
                          {"protocolVersion", config::kProtocolVersion},
                          {"requestId", request}};
    if (commands_ == Commands::status) {
      message["type"] = "status-request";
    } else {
      message.update({{"type", "transport"},
                      {"action", "locate"},
                      {"timecode", "01:00:00:00"},
                      {"sequence", sequence_.fetch_add(1) + 1},
                      {"sentAtMs", SystemClock::instance().wallMs()}});
    }
    return message;
  }

 private:
  Commands commands_;
  std::atomic<std::int64_t> sequence_{0};
};

// Writes one message to the host; true when it answered "queued".
bool sendThroughHost(ChildProcess& host, const json::Json& message) {
  if (!writeFrame(host.input(), message.dump())) return false;
  const auto reply = readFrame(host.output(), 10s);
  const auto parsed = reply ? json::parse(*reply) : std::nullopt;
  return parsed && parsed->value("phase", "") == "queued";
}

// Writes n commands named <prefix><i> through `hosts` hosts at once, each
// waiting for its host's answer before the next; the count queued.
std::size_t writeBacklog(const std::filesystem::path& container, Writer& writer,
                         const std::string& prefix, int n, int hosts) {
  std::atomic<std::size_t> queued{0};
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&] {
      ChildProcess host(piped({CUEWRIGHT_NATIVE_HOST, "chrome-extension://bench/"}, container));
      for (int i; (i = next.fetch_add(1)) < n;) {
        if (sendThroughHost(host, writer.command(prefix + std::to_string(i)))) ++queued;
      }
      host.closeInput();
      host.wait();
    });
  }
  for (auto& thread : threads) thread.join();
  return queued.load();
}

class Bridge {
 public:
  explicit Bridge(const std::filesystem::path& container)
      : process_([&] {
          ProcessOptions options{
              .arguments = {CUEWRIGHT_SYNC_BRIDGE, "--headless", "--midi", "loopback"},
              .input = Stream::null,
              .output = Stream::pipe,
              .error = Stream::null};
          options.set("CUEWRIGHT_GROUP_CONTAINER", container.string());
          return options;
        }()) {}

  ChildProcess& process() { return process_; }

  // webCommandsReceived from the diagnostics report SIGUSR1 asks for.
  std::optional<std::int64_t> commandsTaken() {
    process_.signal(SIGUSR1);
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      pollfd ready{process_.output(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(process_.output(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
      // One report: pretty-printed JSON, then a newline.
      if (const auto report = json::parse(text)) {
        return report->value("webCommandsReceived", std::int64_t{-1});
      }
    }
    return std::nullopt;
  }

 private:
  ChildProcess process_;
};

// The bridge on a fresh container, its event socket read, and one
// long-lived host through which the page made itself the master.
class Session {
 public:
  Session()
      : container_("cwbacklog"),
        bridge_(path()),
        host_(piped({CUEWRIGHT_NATIVE_HOST, "chrome-extension://bench/"}, path())) {}
  ~Session() {
    host_.closeInput();
    host_.wait();
    bridge_.process().terminate();
  }

  const std::filesystem::path& path() const { return *location_; }
  Bridge& bridge() { return bridge_; }
  ChildProcess& host() { return host_; }
  EventReader& events() { return *events_; }

  bool start() {
    const auto socket = connectEvents(path());
    if (!socket) {
      std::fprintf(stderr, "bench-bridge-backlog: the bridge's event socket did not open\n");
      return false;
    }
    events_ = std::make_unique<EventReader>(*socket);
    const json::Json configure = {
        {"type", "configure"},
        {"mode", "cuewright-master"},
        {"clientId", "tab"},
        {"sessionId", "s"},
        {"requestId", "configure"},
        {"protocolVersion", 2},
        {"timebase",
         {{"numerator", 25}, {"denominator", 1}, {"nominal", 25}, {"dropFrame", false}}}};
    if (!sendThroughHost(host_, configure) || !events_->waitForAll("configure", 1, 10s)) {
      std::fprintf(stderr, "bench-bridge-backlog: the bridge did not take the configure\n");
      return false;
    }
    return true;
  }

 private:
  const BenchContainer container_;
  const std::optional<std::filesystem::path> location_ = container_.location();
  Bridge bridge_;
  ChildProcess host_;
  std::unique_ptr<EventReader> events_;
};

// The same number of queue files, drained by the library's own loop and by a
// trivial reader: list, sort, read and delete each.
void platformAlone(Writer& writer, int n, int hosts) {
  for (const bool library : {true, false}) {
    const BenchContainer container("cwalone");
    const std::size_t queued = writeBacklog(*container.location(), writer, "alone-", n, hosts);
    const std::uint64_t start = now();
    std::size_t taken = 0;
    if (library) {
      NoWakeUp reposts;
      FileCommandSource files(container, reposts, SystemClock::instance());
      while (files.hasPendingCommands()) taken += files.dequeueNextCommand().has_value();
    } else {
      const std::string queue = (*container.location() / "CommandQueue").string();
      DIR* directory = ::opendir(queue.c_str());
      std::vector<std::string> names;
      while (const dirent* entry = directory ? ::readdir(directory) : nullptr) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      }
      if (directory) ::closedir(directory);
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        const std::string path = queue + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        const bool read = fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0;
        if (fd >= 0) ::close(fd);
        taken += read && ::unlink(path.c_str()) == 0;
      }
    }
    std::printf("  platform alone, %s: %zu of %zu queued files taken in %.1f ms\n",
                library ? "the queue library's drain loop (list, read, decode, delete)"
                        : "a trivial reader (list, sort, read, delete)",
                taken, queued, msBetween(start, now()));
  }
}

int backlog(int n, int hosts, Commands commands) {
  Session session;
  if (!session.start()) return 1;
  Bridge& bridge = session.bridge();
  EventReader& events = session.events();
  Writer writer(commands);
  const auto before = bridge.commandsTaken();

  bridge.process().signal(SIGSTOP);
  const std::uint64_t writing = now();
  const std::size_t queued = writeBacklog(session.path(), writer, "backlog-", n, hosts);
  const double writtenMs = msBetween(writing, now());
  const std::uint64_t resumed = now();
  bridge.process().signal(SIGCONT);
  const auto last = events.waitForAll("backlog-", queued, 20s);
  const std::size_t taken = events.answered("backlog-");
  const auto after = bridge.commandsTaken();

  std::printf(
      "backlog of %d %s commands written by %d hosts in %.0f ms while the bridge was "
      "stopped; %zu queued\n",
      n, commands == Commands::transport ? "transport" : "status-request", hosts, writtenMs,
      queued);
  std::printf("  the bridge: %zu taken, %zu lost; the last taken %.1f ms after SIGCONT%s\n", taken,
              queued - std::min(queued, taken), last ? msBetween(resumed, *last) : 0.0,
              events.disconnected() ? " (the event socket dropped the reader)" : "");
  if (before && after) {
    std::printf("  the bridge's own count: %lld commands taken\n",
                static_cast<long long>(*after - *before));
  }
  platformAlone(writer, n, hosts);
  return taken == queued ? 0 : 1;
}

void printPercentiles(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  std::printf("  %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, at(0.5), at(0.99), at(1.0));
}

int flood(int seconds, Commands commands) {
  Session session;
  if (!session.start()) return 1;
  Bridge& bridge = session.bridge();
  EventReader& events = session.events();
  ChildProcess& host = session.host();
  Writer writer(commands);
  const auto before = bridge.commandsTaken();

  // Replies are read by a thread of their own, so the writer keeps its pace.
  const int total = seconds * 1000;
  std::atomic<int> queued{0};
  // The host answers in order, once the file is in place: when the i-th
  // answer was read is when the bridge could first see the i-th command.
  std::vector<std::uint64_t> inPlace(static_cast<std::size_t>(total));
  std::thread replies([&] {
    for (int i = 0; i < total; ++i) {
      const auto reply = readFrame(host.output(), 10s);
      if (!reply) break;
      inPlace[static_cast<std::size_t>(i)] = now();
      const auto parsed = json::parse(*reply);
      queued += parsed && parsed->value("phase", "") == "queued";
    }
  });
  std::vector<std::uint64_t> written(static_cast<std::size_t>(total));
  const std::uint64_t start = now();
  int late = 0;
  for (int i = 0; i < total; ++i) {
    const std::uint64_t due = start + static_cast<std::uint64_t>(i) * 1'000'000;
    const std::uint64_t at = now();
    if (at < due) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(due - at));
    } else if (at > due + 5'000'000) {
      ++late;
    }
    written[static_cast<std::size_t>(i)] = now();
    if (!writeFrame(host.input(), writer.command("flood-" + std::to_string(i)).dump())) break;
  }
  const double spanS = static_cast<double>(now() - start) / 1e9;
  replies.join();
  events.waitForAll("flood-", static_cast<std::size_t>(queued.load()), 20s);
  const std::size_t taken = events.answered("flood-");
  const auto after = bridge.commandsTaken();
  // From the write to the host, and from the host's answer (the bridge's
  // part alone; an answer the bridge beat counts as 0), to the bridge's.
  std::vector<double> fromWrite, fromQueued;
  for (int i = 0; i < total; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (const auto at = events.answeredAt("flood-" + std::to_string(i))) {
      fromWrite.push_back(msBetween(written[k], *at));
      fromQueued.push_back(*at > inPlace[k] ? msBetween(inPlace[k], *at) : 0.0);
    }
  }
  std::printf(
      "flood of %d %s commands through one host over %.1f s (%d written over 5 ms late); "
      "%d queued\n",
      total, commands == Commands::transport ? "transport" : "status-request", spanS, late,
      queued.load());
  std::printf("  the bridge: %zu taken, %zu lost%s\n", taken,
              static_cast<std::size_t>(queued.load()) - std::min<std::size_t>(queued, taken),
              events.disconnected() ? " (the event socket dropped the reader)" : "");
  printPercentiles("host frame written -> the bridge's answer", std::move(fromWrite));
  printPercentiles("host's \"queued\" read -> the bridge's answer", std::move(fromQueued));
  if (before && after) {
    std::printf("  the bridge's own count: %lld commands taken\n",
                static_cast<long long>(*after - *before));
  }
  return static_cast<int>(taken) == queued.load() ? 0 : 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Commands commands = Commands::transport;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--commands") {
      commands = args[i + 1] == "status" ? Commands::status : Commands::transport;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  if (args.empty()) args = {"backlog", "flood"};
  // The numbers that follow a mode's word, in order.
  const auto numbers = [&](std::size_t i) {
    std::vector<int> given;
    for (++i; i < args.size() && std::isdigit(static_cast<unsigned char>(args[i][0])); ++i) {
      given.push_back(std::atoi(args[i].c_str()));
    }
    return given;
  };
  int status = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto given = numbers(i);
    const auto nth = [&](std::size_t k, int fallback) {
      return k < given.size() ? given[k] : fallback;
    };
    if (args[i] == "backlog") {
      status |= backlog(nth(0, 10'000), nth(1, 8), commands);
    } else if (args[i] == "flood") {
      status |= flood(nth(0, 60), commands);
    }
  }
  return status;
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return cuewright::run(argc, argv);
}
