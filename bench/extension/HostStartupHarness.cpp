// One-shot native messaging as a browser does it: start the host, send one
// message, read the reply, close its input, wait for it to exit. Times the
// real host against a minimal C host in the same run, interleaved, and prints
// p50/p99 wall times and their ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kMessage[] =
    R"({"type":"transport","protocolVersion":2,"clientId":"client-7f3a","requestId":"req-1",)"
    R"("action":"locate","timecode":"01:00:00;00","timebase":{"numerator":30000,)"
    R"("denominator":1001,"nominal":30,"dropFrame":true},"sequence":1,"sentAtMs":1700000000000})";

bool readExactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Microseconds for one start-message-reply-exit round; negative on failure.
double oneShot(const char* program) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char origin[] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  char* argv[] = {const_cast<char*>(program), origin, nullptr};

  const auto start = Clock::now();
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return -1;

  std::string frame(4, '\0');
  const std::uint32_t length = sizeof kMessage - 1;
  std::memcpy(frame.data(), &length, 4);
  frame += kMessage;
  bool ok = ::write(in[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  std::uint32_t replyLength = 0;
  ok = ok && readExactly(out[0], reinterpret_cast<char*>(&replyLength), 4);
  std::vector<char> reply(ok ? replyLength : 0);
  ok = ok && readExactly(out[0], reply.data(), reply.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  ::close(out[0]);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0)) {
    std::printf(
        "Usage: bench-native-host-startup [runs [host]]\n"
        "Times one-shot native messaging rounds of the host (default: the built\n"
        "cuewright-native-host) against a minimal C host. CUEWRIGHT_GROUP_CONTAINER\n"
        "set and empty times the host without a container; otherwise a fresh one is used.\n");
    return 0;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  if (runs < 2) {
    std::fprintf(stderr, "need at least 2 runs\n");
    return 2;
  }

  const char* hostPath = argc > 2 ? argv[2] : CUEWRIGHT_NATIVE_HOST_PATH;
  char pattern[] = "/tmp/cuewright-host-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const char* container = std::getenv("CUEWRIGHT_GROUP_CONTAINER");
  const bool withContainer = !(container && *container == '\0');
  if (withContainer) ::setenv("CUEWRIGHT_GROUP_CONTAINER", pattern, 1);

  std::vector<double> host, baseline;
  for (int i = 0; i < runs + 10; ++i) {
    const double h = oneShot(hostPath);
    const double b = oneShot(CUEWRIGHT_BASELINE_HOST_PATH);
    if (h < 0 || b < 0) {
      std::fprintf(stderr, "a host run failed\n");
      return 1;
    }
    if (i >= 10) {  // the first runs warm the page cache
      host.push_back(h);
      baseline.push_back(b);
    }
  }
  std::filesystem::remove_all(pattern);

  const double hostP50 = percentile(host, 0.5), hostP99 = percentile(host, 0.99);
  const double baseP50 = percentile(baseline, 0.5), baseP99 = percentile(baseline, 0.99);
  std::printf("one-shot round trip, %d runs each (start, one message, reply, exit), %s\n", runs,
              withContainer ? "message queued" : "no container");
  std::printf("  cuewright-native-host  p50 %8.0f us  p99 %8.0f us\n", hostP50, hostP99);
  std::printf("  minimal C host         p50 %8.0f us  p99 %8.0f us\n", baseP50, baseP99);
  std::printf("  ratio                  p50 %8.2f     p99 %8.2f\n", hostP50 / baseP50,
              hostP99 / baseP99);
  return 0;
}
