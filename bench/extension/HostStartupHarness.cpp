// One-shot native messaging as a browser does it: start the host, send one
// message, read the reply, close its input, wait for it to exit. Times the
// real host against a minimal C host in the same run, interleaved, and prints
// p50/p99 wall times and their ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Every program gets one Series, with the baseline first. main runs oneShot on each of them in
// every round and adds the result to its Series, then printSeries sets each one's percentiles
// against the baseline's. A failed round comes back with a negative wallUs and ends the whole run
// with status 1, so a Series holds only completed rounds. The container directory is made and
// exported before the first spawn, because the hosts inherit environ, and is removed when the
// rounds end or one fails.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kMessage[] =
    R"({"type":"transport","protocolVersion":2,"clientId":"client-7f3a","requestId":"req-1",)"
    R"("action":"locate","timecode":"01:00:00;00","timebase":{"numerator":30000,)"
    R"("denominator":1001,"nominal":30,"dropFrame":true},"sequence":1,"sentAtMs":1700000000000})";

// A pipe may hand over fewer bytes than asked for, so this reads on until size is reached. End of
// input and a read error both give false; a size of 0 gives true without reading.
bool readExactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Round {
  double wallUs = -1;  // negative on failure
  double cpuUs = 0;    // the host's user and system time
  long minorFaults = 0;
};

// One start-message-reply-exit round.
Round oneShot(const char* program) {
  int in[2], out[2];
  // Without close-on-exec the host would inherit the write end of its own input and would not see
  // end of input when the parent closes its copy. The dup2 copies at 0 and 1 do not carry the
  // flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char origin[] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  char* argv[] = {const_cast<char*>(program), origin, nullptr};

  const auto start = Clock::now();
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  // The child has its own descriptors once the spawn returns. Closing the parent's out[1] lets
  // readExactly see end of file if the host dies without answering, instead of blocking.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return {};

  std::string frame(4, '\0');
  // The array's terminating NUL is not part of the message, hence the 1 taken off.
  const std::uint32_t length = sizeof kMessage - 1;
  std::memcpy(frame.data(), &length, 4);
  frame += kMessage;
  bool ok = ::write(in[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  std::uint32_t replyLength = 0;
  ok = ok && readExactly(out[0], reinterpret_cast<char*>(&replyLength), 4);
  std::vector<char> reply(ok ? replyLength : 0);
  ok = ok && readExactly(out[0], reply.data(), reply.size());
  ::close(in[1]);
  // Input is closed before this wait because the baseline host loops until its input ends; waiting
  // first would leave both processes stuck. wait4 reports the usage of this one child, not a sum
  // over all rounds.
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  ::close(out[0]);
  // A full reply followed by a crash or a non-zero exit status still counts as a failed round.
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const auto micros = [](const timeval& t) { return 1e6 * t.tv_sec + t.tv_usec; };
  return {std::chrono::duration<double, std::micro>(end - start).count(),
          micros(usage.ru_utime) + micros(usage.ru_stime), usage.ru_minflt};
}

// Takes a copy, so sorting leaves the caller's samples in round order. values must not be empty;
// main ensures this by asking for at least 2 runs.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index: for 500 values, p 0.99 gives 0.99 * 499 + 0.5 = 494.51, so index
  // 494.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// One program's rounds, and what they are compared by.
struct Series {
  std::string name;
  const char* program;
  // Index n is the same round in all three, but percentiles are taken from each separately, so the
  // median cpu time and the median wall time may come from different rounds.
  std::vector<double> wallUs, cpuUs, minorFaults;

  void add(const Round& round) {
    wallUs.push_back(round.wallUs);
    cpuUs.push_back(round.cpuUs);
    minorFaults.push_back(static_cast<double>(round.minorFaults));
  }
};

void printSeries(const Series& series, const Series& baseline) {
  const double p50 = percentile(series.wallUs, 0.5), p99 = percentile(series.wallUs, 0.99);
  std::printf(
      "  %-24s p50 %6.0f us  p99 %6.0f us  ratio p50 %4.2f  p99 %4.2f  cpu p50 %5.0f us"
      "  faults %4.0f\n",
      series.name.c_str(), p50, p99, p50 / percentile(baseline.wallUs, 0.5),
      p99 / percentile(baseline.wallUs, 0.99), percentile(series.cpuUs, 0.5),
      percentile(series.minorFaults, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0)) {
    std::printf(
        "Usage: bench-native-host-startup [runs [host...]]\n"
        "Times one-shot native messaging rounds of the host (default: the built\n"
        "cuewright-native-host) against a minimal C host; several hosts (builds to\n"
        "compare) are timed in the same rounds. CUEWRIGHT_GROUP_CONTAINER set and\n"
        "empty times the hosts without a container; otherwise a fresh one is made\n"
        "in $TMPDIR (default /tmp; a tmpfs such as /dev/shm is what the usual\n"
        "$XDG_RUNTIME_DIR container stands on).\n"
        "cpu is the host's user and system time, faults its minor page faults.\n");
    return 0;
  }
  // Text that is not a number becomes 0 and is turned away by the check below.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  if (runs < 2) {
    std::fprintf(stderr, "need at least 2 runs\n");
    return 2;
  }

  // The baseline has to stay first, since the printing at the end compares with series.front().
  std::vector<Series> series{{"minimal C host", CUEWRIGHT_BASELINE_HOST_PATH, {}, {}, {}}};
  if (argc <= 2)
    series.push_back({"cuewright-native-host", CUEWRIGHT_NATIVE_HOST_PATH, {}, {}, {}});
  for (int i = 2; i < argc; ++i) series.push_back({argv[i], argv[i], {}, {}, {}});

  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary && *temporary ? temporary : "/tmp") + "/cuewright-host-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on pattern is the real directory name.
  if (!::mkdtemp(pattern.data())) {
    std::perror(pattern.c_str());
    return 1;
  }
  const char* container = std::getenv("CUEWRIGHT_GROUP_CONTAINER");
  // Only a variable that is set but empty turns the container off; an unset one, or one naming a
  // directory, is replaced by the fresh directory.
  const bool withContainer = !(container && *container == '\0');
  if (withContainer) ::setenv("CUEWRIGHT_GROUP_CONTAINER", pattern.c_str(), 1);

  for (int i = 0; i < runs + 10; ++i) {
    // Interleaved, each round in a turned order, so that a change in the
    // machine's load falls on every program alike.
    for (std::size_t k = 0; k < series.size(); ++k) {
      // With three programs, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      Series& next = series[(k + static_cast<std::size_t>(i)) % series.size()];
      const Round round = oneShot(next.program);
      if (round.wallUs < 0) {
        std::fprintf(stderr, "a run of %s failed\n", next.program);
        std::filesystem::remove_all(pattern);
        return 1;
      }
      if (i >= 10) next.add(round);  // the first runs warm the page cache
    }
  }
  std::filesystem::remove_all(pattern);

  std::printf("one-shot round trip, %d runs each (start, one message, reply, exit), %s\n", runs,
              withContainer ? ("message queued in " + pattern).c_str() : "no container");
  for (const Series& each : series) printSeries(each, series.front());
  return 0;
}
