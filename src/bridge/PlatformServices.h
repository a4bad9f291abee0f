#pragma once

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/ports/MidiPorts.h"

namespace cuewright {

// One running application as the system lists it. Either text may be absent
// (Linux processes have no bundle identifier).
struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  pid_t processIdentifier = 0;

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// The applications running now, in the system's order.
class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  virtual std::vector<RunningApplication> list() const = 0;
  // Whether an application of the last list still runs as it was listed.
  // Here by listing them all again; a platform that can look at one process
  // alone does that instead.
  virtual bool stillRunning(const RunningApplication& application) const {
    const auto running = list();
    return std::find(running.begin(), running.end(), application) != running.end();
  }
};

// Whether this application may post input events to other applications.
class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool isProcessTrusted() const = 0;
};

// Opens a URL with the user's default handler. Fire and forget: the outcome
// is not reported.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(std::string_view url) = 0;
};

// Makes the MIDI ports over the platform's MIDI system.
class MidiPortsFactory {
 public:
  virtual ~MidiPortsFactory() = default;
  // New ports, or why the MIDI system refused them.
  virtual MidiPorts::Created create() = 0;
  // True once the MIDI system behind these ports has gone away (a JACK
  // server that stopped): they will never work again, and new ones may.
  virtual bool lost(const MidiPorts& ports) const = 0;
};

}  // namespace cuewright
