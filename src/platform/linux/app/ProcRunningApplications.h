#pragma once

#include <filesystem>

#include "bridge/PlatformServices.h"

namespace cuewright {

// The running applications from /proc: one per process, in process-number
// order, named by the process name (/proc/<pid>/comm). Linux applications
// have no bundle identifier.
class ProcRunningApplications final : public RunningApplications {
 public:
  explicit ProcRunningApplications(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
  std::vector<RunningApplication> list() const override;

 private:
  std::filesystem::path proc_;
};

}  // namespace cuewright
