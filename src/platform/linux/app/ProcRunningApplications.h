#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bridge/PlatformServices.h"

namespace cuewright {

// The running applications from /proc: one per process, in process-number
// order, named by the process name (/proc/<pid>/comm). Linux applications
// have no bundle identifier.
//
// The list is asked for at every heartbeat, and most processes outlive many
// of them: a name is read when its process ID first appears, and again at
// each list until the process is 2 s old (a child just forked still carries
// its parent's name until it execs), then remembered. A process ID reused by
// a new process is told by its /proc entry's inode number, which procfs gives
// afresh to every process. A process that renames itself later than that is
// not seen.
class ProcRunningApplications final : public RunningApplications {
 public:
  explicit ProcRunningApplications(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  std::vector<RunningApplication> list() const override;

  // Whether an application from the last list is still running under its
  // name: a look at its own /proc entry, none at the other processes'.
  // A young process's name is read again at each look until it is old
  // enough, as at each list.
  bool stillRunning(const RunningApplication& application) const override;

 private:
  struct Known {
    ino_t entry = 0;  // of /proc/<pid>: another inode, another process
    std::string name;
    bool settled = false;  // its name was read once it was old enough
    unsigned scan = 0;     // the last scan that saw it
    double settlesAt = 0;  // seconds since boot; 0 when its age is unknown
  };

  std::filesystem::path proc_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<pid_t, Known> known_;
  mutable unsigned scans_ = 0;
};

}  // namespace cuewright
