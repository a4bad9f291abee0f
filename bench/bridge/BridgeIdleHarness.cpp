// The real headless bridge left idle: CPU time (share of one core) and
// resident memory over a span, as /proc accounts them. Run it with JACK
// (tools/with-jack.sh) to measure the bridge as users run it.
//   bench-bridge-idle [seconds] [--midi jack|loopback] [--extra-processes N]
// --extra-processes starts N sleeping processes first, ended afterwards: the
// bridge looks for the workstation's process every heartbeat. Beside the
// bridge the same span measures two trivial listers of /proc, each 2 s: one
// that only lists the process IDs (what any look for new processes costs the
// machine) and one that also reads every process's name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcStat.h"

// Starts a headless bridge as a child process on a temporary container and reads its CPU ticks and
// memory from outside while nothing sends it work. The order matters: extra processes come first,
// then the bridge, a pause for start-up, the two listers, and only then the first reading of the
// ticks. The listers run over the same span and give a cost to compare with. At the end the
// children are ended and reaped, and the bridge's stderr, kept in a file, is searched for the line
// that says its MIDI ports were ready.
extern char** environ;

using cuewright::bench::cpuTicks;
using cuewright::bench::statusKb;

namespace {

struct Options {
  int seconds = 60;
  std::string midi = "jack";
  int extraProcesses = 0;
};

// A flag without its value, as in a trailing "--midi", falls through to the last branch and is
// refused. Text that is not a number reads as 0, so it is refused as a span but means no extra
// processes after --extra-processes.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--midi" && i + 1 < argc) {
      options.midi = argv[++i];
    } else if (arg == "--extra-processes" && i + 1 < argc) {
      options.extraProcesses = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      options.seconds = std::atoi(arg.c_str());
    } else {
      return false;
    }
  }
  return options.seconds > 0 && options.extraProcesses >= 0;
}

// A child that ends with this harness, whatever ends it.
pid_t forkChild(void (*body)()) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between the fork and the prctl, its death signal will never come; the
  // changed parent ID shows this and the child leaves by itself.
  if (::getppid() != parent) ::_exit(0);
  body();
  ::_exit(0);
}

void sleepForever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

void listProc(bool readNames) {
  for (;;) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) ::_exit(1);
    while (const dirent* entry = ::readdir(proc)) {
      // Only entries that begin with a digit are processes. Without readNames the entry is skipped
      // here, so that lister pays for the directory walk alone.
      if (!readNames || entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char path[sizeof entry->d_name + 8];
      std::snprintf(path, sizeof path, "%s/comm", entry->d_name);
      // The path is relative to the open /proc directory. A process that ended since it was listed
      // fails to open and is passed over.
      const int fd = ::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char name[64];
      [[maybe_unused]] const ssize_t n = ::read(fd, name, sizeof name);
      ::close(fd);
    }
    ::closedir(proc);
    ::sleep(2);
  }
}

void listIds() {
  listProc(false);
}
void listIdsAndNames() {
  listProc(true);
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// With 100 ticks to the second, 30 ticks over 60 s are 0.3 s of CPU time, or 0.5 %.
double percentOfOneCore(long long ticks, double seconds) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: bench-bridge-idle [seconds] [--midi jack|loopback] "
                 "[--extra-processes N]\n");
    return 2;
  }
  std::vector<pid_t> extras;
  for (int i = 0; i < options.extraProcesses; ++i) {
    const pid_t pid = forkChild(sleepForever);
    // The run goes on with the processes it has; the report prints the number really started.
    if (pid < 0) {
      std::fprintf(stderr, "could start only %d extra processes: %s\n", i, std::strerror(errno));
      break;
    }
    extras.push_back(pid);
  }

  char pattern[] = "/tmp/cwidle-XXXXXX";
  const std::filesystem::path container = ::mkdtemp(pattern);
  ::setenv("CUEWRIGHT_GROUP_CONTAINER", container.c_str(), 1);

  char bridge[] = CUEWRIGHT_SYNC_BRIDGE_PATH;
  char headless[] = "--headless";
  char midiFlag[] = "--midi";
  std::string midiValue = options.midi;
  char* bridgeArgv[] = {bridge, headless, midiFlag, midiValue.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (container / "stderr").c_str(),
                                   O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, bridge, &actions, nullptr, bridgeArgv, environ) != 0) return 1;

  std::this_thread::sleep_for(std::chrono::seconds(3));  // past start-up
  const pid_t idLister = forkChild(listIds);
  const pid_t nameLister = forkChild(listIdsAndNames);
  // The bridge's start-up cost lies before this reading and is subtracted. The listers have no
  // such baseline: all their ticks since the fork count.
  const long long ticks0 = cpuTicks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  long long peakRss = 0;
  for (int i = 0; i < options.seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One sample a second can miss a short peak, which is why the report also gives the kernel's
    // own high-water mark; that one includes start-up.
    peakRss = std::max(peakRss, statusKb(pid, "VmRSS"));
  }
  const long long ticks1 = cpuTicks(pid);
  const long long idListerTicks = cpuTicks(idLister);
  const long long nameListerTicks = cpuTicks(nameLister);
  // The measured time is the divisor, since the sleeps add up to a little more than the seconds
  // asked for.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "idle bridge (--midi %s, %zu extra processes) over %.0f s: CPU %.3f %% of one core "
      "(%lld ticks), RSS %.1f MB (peak of samples), high-water %.1f MB\n",
      options.midi.c_str(), extras.size(), elapsed, percentOfOneCore(ticks1 - ticks0, elapsed),
      ticks1 - ticks0, static_cast<double>(peakRss) / 1024.0,
      static_cast<double>(statusKb(pid, "VmHWM")) / 1024.0);
  std::printf(
      "same span, a trivial lister of /proc every 2 s: IDs only %.3f %% (%lld ticks), "
      "IDs and every name %.3f %% (%lld ticks)\n",
      percentOfOneCore(idListerTicks, elapsed), idListerTicks,
      percentOfOneCore(nameListerTicks, elapsed), nameListerTicks);
  end(idLister);
  end(nameLister);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // All are signalled before the first is waited for, so they end side by side.
  for (const pid_t extra : extras) ::kill(extra, SIGKILL);
  for (const pid_t extra : extras) ::waitpid(extra, nullptr, 0);
  std::ifstream log(container / "stderr");
  std::string line;
  bool ready = false;
  while (std::getline(log, line))
    ready = ready || line.find("MIDI ports: ready") != std::string::npos;
  if (!ready) std::printf("note: the bridge had no MIDI ports (no JACK server?)\n");
  std::filesystem::remove_all(container);
  // The bridge must have answered SIGTERM by exiting with 0; being killed by the signal counts as
  // a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
