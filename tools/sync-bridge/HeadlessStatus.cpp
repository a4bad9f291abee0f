/*
 * Turns the bridge's published state into timestamped lines for a sink. follow() passes the
 * present fields through onChange() and then registers an observer that calls the same method, so
 * the opening account and later changes share their wording. onChange() picks the text for a
 * field, and say() adds the time and the newline.
 */
#include "HeadlessStatus.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cuewright {

std::string HeadlessStatus::timestamp(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  // strftime knows no milliseconds, so they are split off: 1500125 ms gives 1500 seconds here and
  // the ending ".125 " below.
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // n does not count the terminating null, so this text starts on that null and joins the date.
  std::snprintf(text + n, sizeof text - n, ".%03d ", static_cast<int>(ms.count() % 1000));
  return text;
}

void HeadlessStatus::say(std::string_view text) {
  std::string line = timestamp(clock_.wallNow());
  line.append(text);
  line.push_back('\n');
  sink_(line);
}

void HeadlessStatus::follow(BridgeModel& model) {
  const BridgePublishedState& state = model.published();
  // workstationFoundBy is not in the list; the proToolsDetected line already gives the
  // workstation's name.
  for (const BridgeField field :
       {BridgeField::statusText, BridgeField::mode, BridgeField::bridgeReady,
        BridgeField::safariConnected, BridgeField::proToolsDetected, BridgeField::timecodeFresh,
        BridgeField::mtcRunning}) {
    onChange(state, field);
  }
  // With no error a fresh object would say nothing anyway, as lastDeliveryOutcome_ is empty too.
  if (state.safariDeliveryError) onChange(state, BridgeField::safariDeliveryError);
  observation_ =
      model.observe([this, &model](BridgeField field) { onChange(model.published(), field); });
}

void HeadlessStatus::onChange(const BridgePublishedState& state, BridgeField field) {
  // The name may point into a temporary string; that string lasts until the call is over, and the
  // text is copied before then.
  const auto flag = [&](const char* name, bool on, const char* yes, const char* no) {
    say(std::string(name) + ": " + (on ? yes : no));
  };
  switch (field) {
    case BridgeField::statusText:
      return say("status: " + state.statusText);
    case BridgeField::mode:
      return say("mode: " + state.mode);
    case BridgeField::bridgeReady:
      return flag("MIDI ports", state.bridgeReady, "ready", "missing");
    case BridgeField::safariConnected:
      return flag("page", state.safariConnected, "connected", "not connected");
    case BridgeField::proToolsDetected:
      // The controller names the workstation before it says it runs, and
      // says it stopped before the name goes.
      return flag(state.workstationName.value_or("Pro Tools").c_str(), state.proToolsDetected,
                  "running", "not running");
    case BridgeField::timecodeFresh:
      return flag("timecode", state.timecodeFresh, "fresh", "not fresh");
    case BridgeField::workstationFoundBy:
      // Another workstation took the place of the one running.
      if (!state.proToolsDetected || !state.workstationFoundBy) return;
      return say("workstation: " + state.workstationName.value_or("Pro Tools") + " (" +
                 *state.workstationFoundBy + ")");
    case BridgeField::mtcRunning:
      return flag("clock", state.mtcRunning, "running", "stopped");
    case BridgeField::safariDeliveryError:
      // The same refusal event after event is said once; a recovery once.
      if (state.safariDeliveryError == lastDeliveryOutcome_) return;
      // Remembered for the next comparison: the outcomes A, A, B and none give three lines, for A,
      // for B and "ok".
      lastDeliveryOutcome_ = state.safariDeliveryError;
      return say("event delivery: " +
                 (state.safariDeliveryError ? *state.safariDeliveryError : std::string("ok")));
    default:
      return;
  }
}

}  // namespace cuewright
