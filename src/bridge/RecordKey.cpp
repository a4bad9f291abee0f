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
  if (!accessibility_.isProcessTrusted()) return {false, kEnableAccessibility};
  if (!findProTools(applications_.list())) return {true, kProToolsNotRunning};
  return {true, nullptr};
}

bool RecordKey::press() const {
  const auto proTools = findProTools(applications_.list());
  if (!proTools || !poster_) return false;
  const auto down = poster_->createKeyboardEvent(kRecordKey, true);
  if (!down) return false;
  const auto up = poster_->createKeyboardEvent(kRecordKey, false);
  if (!up) return false;
  // A key-down nothing took needs no key-up; a process without a window
  // takes neither, so the key was not pressed.
  return poster_->postToProcess(proTools->processIdentifier, *down) &&
         poster_->postToProcess(proTools->processIdentifier, *up);
}

}  // namespace cuewright
