#include "bridge/RecordKey.h"

#include <cstdint>

#include "bridge/WorkstationDetection.h"

namespace cuewright {
namespace {

// F12 on the Mac keyboard, the workstation's record key.
constexpr std::uint16_t kRecordKey = 111;

constexpr const char* kEnableAccessibility = "Dave Rudira needs an X display to press the record key";
constexpr const char* kProToolsNotRunning = "Pro Tools is not running";

}  // namespace

std::optional<Workstation> RecordKey::workstation() const {
  if (find_) return find_();
  const std::vector<RunningApplication> running = applications_.list();
  return findWorkstation({running, {}, {}}, std::nullopt);
}

RecordKey::Readiness RecordKey::readiness() const {
  const auto found = workstation();
  if (!methodFor(found).isMMC() && !accessibility_.isProcessTrusted())
    return {false, kEnableAccessibility};
  if (!found) return {true, kProToolsNotRunning};
  return {true, nullptr};
}

bool RecordKey::permitted() const {
  return accessibility_.isProcessTrusted() || method().isMMC();
}

RecordMethod RecordKey::method() const {
  return methodFor(workstation());
}

RecordMethod RecordKey::methodFor(const std::optional<Workstation>& workstation) const {
  if (chosen_) return *chosen_;
  return recordMethodFor(workstation ? workstation->name : "");
}

bool RecordKey::press(const RecordMethod& method) const {
  const auto found = workstation();
  // A client the MIDI system names no process for has no window to take it.
  if (!found || found->processIdentifier == 0 || !poster_ || method.isMMC()) return false;
  std::optional<KeyEvent> down, up;
  if (method.keys.empty()) {
    down = poster_->createKeyboardEvent(kRecordKey, true);
    if (!down) return false;
    up = poster_->createKeyboardEvent(kRecordKey, false);
    if (!up) return false;
  } else {
    down = KeyEvent{.keyDown = true, .keys = method.keys};
    up = KeyEvent{.keyDown = false, .keys = method.keys};
  }
  // A key-down nothing took needs no key-up; a process without a window
  // takes neither, so the key was not pressed.
  return poster_->postToProcess(found->processIdentifier, *down) &&
         poster_->postToProcess(found->processIdentifier, *up);
}

}  // namespace cuewright
