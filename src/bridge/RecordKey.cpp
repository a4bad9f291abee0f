#include "bridge/RecordKey.h"

#include <cstdint>

#include "bridge/WorkstationDetection.h"

namespace cuewright {
namespace {

// F12 on the Mac keyboard, the workstation's record key.
constexpr std::uint16_t kRecordKey = 111;

constexpr const char* kEnableAccessibility = "Enable Accessibility for Dave Rudira";
constexpr const char* kProToolsNotRunning = "Pro Tools is not running";

}  // namespace

RecordKey::Readiness RecordKey::readiness() const {
  const auto workstation = findProTools(applications_.list());
  if (!methodFor(workstation).isMMC() && !accessibility_.isProcessTrusted())
    return {false, kEnableAccessibility};
  if (!workstation) return {true, kProToolsNotRunning};
  return {true, nullptr};
}

bool RecordKey::permitted() const {
  return accessibility_.isProcessTrusted() || method().isMMC();
}

RecordMethod RecordKey::method() const {
  return methodFor(findProTools(applications_.list()));
}

RecordMethod RecordKey::methodFor(const std::optional<RunningApplication>& workstation) const {
  if (chosen_) return *chosen_;
  return recordMethodFor(workstation ? workstation->localizedName.value_or("") : "");
}

bool RecordKey::press(const RecordMethod& method) const {
  const auto proTools = findProTools(applications_.list());
  if (!proTools || !poster_ || method.isMMC()) return false;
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
  return poster_->postToProcess(proTools->processIdentifier, *down) &&
         poster_->postToProcess(proTools->processIdentifier, *up);
}

}  // namespace cuewright
