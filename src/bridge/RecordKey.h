#pragma once

#include "bridge/DesktopServices.h"
#include "bridge/PlatformServices.h"

namespace cuewright {

// The workstation's record key, pressed as a keystroke to its process: only
// with the permission to post keystrokes and with the workstation running.
class RecordKey {
 public:
  // Everything given must outlive the key; no poster: it is never pressed.
  RecordKey(AccessibilityTrust& accessibility, RunningApplications& applications, KeyPoster* poster)
      : accessibility_(accessibility), applications_(applications), poster_(poster) {}

  struct Readiness {
    bool trusted = false;
    // Why it cannot be pressed now, as the status says it; null when it can.
    const char* refusal = nullptr;
  };
  // Reads the permission, then looks for the workstation.
  Readiness readiness() const;
  // Key down, then key up, to the workstation; true when both went.
  bool press() const;

 private:
  AccessibilityTrust& accessibility_;
  RunningApplications& applications_;
  KeyPoster* poster_;
};

}  // namespace cuewright
