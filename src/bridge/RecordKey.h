#pragma once

#include <functional>
#include <optional>

#include "bridge/DesktopServices.h"
#include "bridge/PlatformServices.h"
#include "bridge/RecordMethod.h"
#include "bridge/WorkstationDetection.h"

namespace cuewright {

// The workstation's record action: its record key, pressed as a keystroke
// to its process (only with the permission to post keystrokes), or MMC for a
// workstation that obeys it; either only with the workstation running.
class RecordKey {
 public:
  // The workstation as the controller finds it now.
  using Finder = std::function<std::optional<Workstation>()>;
  // Everything given must outlive the key; no poster: it is never pressed.
  // A chosen method stands for every workstation. Without a finder the
  // workstation is looked for among the running applications alone.
  RecordKey(AccessibilityTrust& accessibility, RunningApplications& applications, KeyPoster* poster,
            std::optional<RecordMethod> chosen = std::nullopt, Finder find = {})
      : accessibility_(accessibility),
        applications_(applications),
        poster_(poster),
        chosen_(std::move(chosen)),
        find_(std::move(find)) {}

  struct Readiness {
    bool trusted = false;
    // Why it cannot be pressed now, as the status says it; null when it can.
    const char* refusal = nullptr;
  };
  // Reads the permission (a key needs it, MMC does not), then looks for the
  // workstation.
  Readiness readiness() const;
  // Whether the method can go at all: a key needs the permission, MMC does
  // not. Looks for the workstation only without the permission.
  bool permitted() const;
  // The chosen method, else the one of the workstation running now.
  RecordMethod method() const;
  // Key down, then key up, to the workstation; true when both went.
  bool press(const RecordMethod& method) const;

 private:
  std::optional<Workstation> workstation() const;
  RecordMethod methodFor(const std::optional<Workstation>& workstation) const;

  AccessibilityTrust& accessibility_;
  RunningApplications& applications_;
  KeyPoster* poster_;
  std::optional<RecordMethod> chosen_;
  Finder find_;
};

}  // namespace cuewright
