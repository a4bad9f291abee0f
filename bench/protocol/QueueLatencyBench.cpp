// bench-queue-latency: latencies of the road from the browser to the bridge,
// as percentiles over many samples.
//  1. frame in -> queue file in place and wake-up posted: the native host's
//     own answer path (parse, checks, write, rename, post), in process;
//  2. the same through a running cuewright-native-host: frame written to its
//     stdin -> wake-up observed here;
//  3. wake-up posted here -> observed in another process.
// Queue files go to $CUEWRIGHT_BENCH_DIR, default the temp directory.
//   bench-queue-latency [--samples N] [--host PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchContainer.h"
#include "extension/NativeHost.h"
#include "platform/linux/ipc/WakeUpSocket.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

// Each measurement builds its own BenchContainer, so the three share no queue files and no wake-up
// socket. Samples are taken strictly one at a time: a frame or post is timed, its reply or signal
// is consumed, and only then does the next begin, so the figures are latencies and not throughput.
// Stamps are uptime in nanoseconds, which report() sorts and prints in microseconds. Two of the
// measurements talk to a second process over pipes, through writeAll and readAll.
extern char** environ;

namespace cuewright {
namespace {

namespace fs = std::filesystem;

std::uint64_t now() {
  return SystemClock::instance().uptimeNs();
}

void report(const char* what, std::vector<std::uint64_t> samples) {
  if (samples.empty()) {
    std::printf("%-52s no samples\n", what);
    return;
  }
  std::sort(samples.begin(), samples.end());
  // The index is truncated and then held to the last element: with 10000 samples at(0.50) reads
  // index 5000, and with 3 samples at(0.99) gives 2.97, so index 2, the maximum.
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))] /
           1000.0;
  };
  std::printf("%-52s p50 %8.1f us  p99 %8.1f us  max %8.1f us  (n=%zu)\n", what, at(0.50), at(0.99),
              samples.back() / 1000.0, samples.size());
}

// The index goes into both requestId and sequence, so no two frames of a run are alike: i = 7
// gives "r-7" and 7.
std::string frameBody(int i) {
  return R"({"type":"transport","action":"locate-play","timecode":"01:00:10:12",)"
         R"("timebase":{"numerator":30000,"denominator":1001,"nominal":30,"dropFrame":true},)"
         R"("sessionId":"session-7f3a","protocolVersion":2,"clientId":"page-42","requestId":"r-)" +
         std::to_string(i) + R"(","sequence":)" + std::to_string(i) + "}";
}

// Called between samples, outside the timed span, so that the directory does not grow from one
// sample to the next. With the error_code overload a missing directory yields an empty range
// instead of an exception.
void clearQueue(const fs::path& queue) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(queue, ignored)) fs::remove(entry, ignored);
}

void frameToQueueInProcess(int samples) {
  BenchContainer container("cuewright-latency");
  WakeUpSocketPoster poster(container);
  auto observer = WakeUpSocket::bind(container);  // so that each post is delivered
  const CommandQueueContext context{container, poster, SystemClock::instance()};
  const auto enqueue = [&](const json::Json& message) { return enqueueCommand(message, context); };
  const fs::path queue = *container.location() / kCommandQueueDirectoryName;
  std::vector<std::uint64_t> latencies;
  for (int i = 0; i < samples; ++i) {
    const std::string body = frameBody(i);
    const auto start = now();
    const std::string reply = answerNativeMessage(body, enqueue, "bench");
    // The stamp is taken before the reply is inspected, which keeps the check and the cleanup out
    // of the figure.
    latencies.push_back(now() - start);
    if (reply.find("\"queued\"") == std::string::npos) {
      std::fprintf(stderr, "not queued: %s\n", reply.c_str());
      return;
    }
    clearQueue(queue);
    // Drained every round so that signals do not pile up in the socket.
    if (observer) (*observer)->takeSignals();
  }
  report("frame in -> file in place + wake-up posted", std::move(latencies));
}

// A pipe may accept fewer bytes than asked, hence the loop. Since main ignores SIGPIPE, a reader
// that has gone shows up here as false instead of ending the process.
bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// End of file before size bytes have come also returns false, which is how callers notice that the
// other process has exited.
bool readAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void frameThroughHostProcess(const std::string& host, int samples) {
  if (::access(host.c_str(), X_OK) != 0) {
    std::printf("%-52s skipped (no %s)\n", "host process: frame written -> wake-up observed",
                host.c_str());
    return;
  }
  BenchContainer container("cuewright-latency");
  // Bound before the host starts, so that its first post already has a receiver.
  auto observer = WakeUpSocket::bind(container);
  if (!observer) return;
  int input[2];
  int output[2];
  // With O_CLOEXEC the host keeps only the two ends duplicated onto its stdin and stdout.
  // Otherwise it would inherit the write end of its own stdin and never see end of file there.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> environment = {"CUEWRIGHT_GROUP_CONTAINER=" +
                                          container.location()->string()};
  for (char** e = environ; *e; ++e) {
    // 26 is the length of the name with its equals sign. An inherited setting is dropped so that
    // the one placed first is the only one.
    if (std::strncmp(*e, "CUEWRIGHT_GROUP_CONTAINER=", 26) != 0) environment.emplace_back(*e);
  }
  // Pointers are collected only once environment is complete, because growing that vector could
  // move the strings they point into.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) return;

  const fs::path queue = *container.location() / kCommandQueueDirectoryName;
  std::vector<std::uint64_t> latencies;
  for (int i = 0; i < samples; ++i) {
    const std::string body = frameBody(i);
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    const auto start = now();
    // Native messaging framing: a 32-bit length in native byte order, then the JSON. The clock is
    // already running, so both writes count.
    if (!writeAll(input[1], &length, sizeof length) || !writeAll(input[1], body.data(), length)) {
      break;
    }
    pollfd p{(*observer)->fd(), POLLIN, 0};
    // Five seconds without a signal ends the run; the samples gathered so far are still reported.
    if (::poll(&p, 1, 5000) != 1) break;
    latencies.push_back(now() - start);
    (*observer)->takeSignals();
    std::uint32_t replyLength = 0;
    std::string reply;
    // The reply is read to its end, untimed, so that the next round starts at a length prefix and
    // the pipe cannot fill up.
    if (!readAll(output[0], &replyLength, sizeof replyLength)) break;
    reply.resize(replyLength);
    if (!readAll(output[0], reply.data(), replyLength)) break;
    clearQueue(queue);
  }
  ::close(input[1]);
  ::close(output[0]);
  ::waitpid(pid, nullptr, 0);
  report("host process: frame written -> wake-up observed", std::move(latencies));
}

void wakeUpAcrossProcesses(int samples) {
  BenchContainer container("cuewright-latency");
  int report_[2];
  if (::pipe(report_) != 0) return;
  // The container exists before the fork, so both sides use the same path. The child leaves only
  // through _exit, which skips destructors; otherwise its copy of the container would delete the
  // directory under the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // The observer: tells the uptime at which each signal woke it.
    ::close(report_[0]);
    auto observer = WakeUpSocket::bind(container);
    std::uint64_t ready = 0;
    // The value means nothing; its arrival tells the parent that the socket is bound and posting
    // can start.
    if (!observer || !writeAll(report_[1], &ready, sizeof ready)) ::_exit(1);
    for (int i = 0; i < samples; ++i) {
      pollfd p{(*observer)->fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) ::_exit(1);
      // Stamped before the signal is taken and the pipe written, so neither adds to the latency.
      const std::uint64_t seen = now();
      (*observer)->takeSignals();
      if (!writeAll(report_[1], &seen, sizeof seen)) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(report_[1]);
  std::uint64_t ready = 0;
  if (!readAll(report_[0], &ready, sizeof ready)) return;
  WakeUpSocketPoster poster(container);
  std::vector<std::uint64_t> latencies;
  for (int i = 0; i < samples; ++i) {
    const auto start = now();
    poster.post();
    std::uint64_t seen = 0;
    // Waiting for the child's stamp keeps one signal in flight at a time, so each stamp belongs to
    // the post just made.
    if (!readAll(report_[0], &seen, sizeof seen)) break;
    // The stamps come from two processes, so the difference relies on both uptimes counting from
    // the same origin.
    latencies.push_back(seen - start);
  }
  ::close(report_[0]);
  ::waitpid(child, nullptr, 0);
  report("wake-up posted -> observed in another process", std::move(latencies));
}

}  // namespace
}  // namespace cuewright

int main(int argc, char** argv) {
  int samples = 10000;
  // By default the host is looked for beside this program, as argv[0] names it.
  std::string host = (std::filesystem::path(argv[0]).parent_path() / "cuewright-native-host");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--samples" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so "--samples abc" runs one sample.
      samples = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--version") {
      std::puts("bench-queue-latency 1.0.0");
      return 0;
    } else {
      // An option lacking its value also lands here and exits with 2.
      std::puts("usage: bench-queue-latency [--samples N] [--host PATH]");
      return arg == "--help" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  cuewright::wakeUpAcrossProcesses(samples);  // first: it forks
  cuewright::frameToQueueInProcess(samples);
  cuewright::frameThroughHostProcess(host, samples);
  return 0;
}
