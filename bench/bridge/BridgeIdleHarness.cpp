// The real headless bridge left idle: CPU time (share of one core) and
// resident memory over a span, as /proc accounts them. Run it with JACK
// (tools/with-jack.sh) to measure the bridge as users run it.
//   bench-bridge-idle [seconds] [--midi jack|loopback]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ProcStat.h"

extern char** environ;

using cuewright::bench::cpuTicks;
using cuewright::bench::statusKb;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string midi = argc > 3 && std::string(argv[2]) == "--midi" ? argv[3] : "jack";
  char pattern[] = "/tmp/cwidle-XXXXXX";
  const std::filesystem::path container = ::mkdtemp(pattern);
  ::setenv("CUEWRIGHT_GROUP_CONTAINER", container.c_str(), 1);

  char bridge[] = CUEWRIGHT_SYNC_BRIDGE_PATH;
  char headless[] = "--headless";
  char midiFlag[] = "--midi";
  std::string midiValue = midi;
  char* bridgeArgv[] = {bridge, headless, midiFlag, midiValue.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (container / "stderr").c_str(),
                                   O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, bridge, &actions, nullptr, bridgeArgv, environ) != 0) return 1;

  std::this_thread::sleep_for(std::chrono::seconds(3));  // past start-up
  const long long ticks0 = cpuTicks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  long long peakRss = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peakRss = std::max(peakRss, statusKb(pid, "VmRSS"));
  }
  const long long ticks1 = cpuTicks(pid);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = 100.0 * static_cast<double>(ticks1 - ticks0) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf("idle bridge (--midi %s) over %.0f s: CPU %.3f %% of one core (%lld ticks), RSS "
              "%.1f MB (peak of samples), high-water %.1f MB\n",
              midi.c_str(), elapsed, cpu, ticks1 - ticks0, static_cast<double>(peakRss) / 1024.0,
              static_cast<double>(statusKb(pid, "VmHWM")) / 1024.0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream log(container / "stderr");
  std::string line;
  bool ready = false;
  while (std::getline(log, line)) ready = ready || line.find("MIDI ports: ready") != std::string::npos;
  if (!ready) std::printf("note: the bridge had no MIDI ports (no JACK server?)\n");
  std::filesystem::remove_all(container);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
