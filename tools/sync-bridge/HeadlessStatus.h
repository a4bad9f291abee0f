#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/BridgeModel.h"
#include "support/Clock.h"
#include "support/WriteAll.h"

namespace cuewright {

// The headless bridge's account of itself: one line with the local time for
// every change of the status text, the mode, the link and clock flags, and
// for every delivery error that differs from the outcome before it.
class HeadlessStatus {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Lines go to the sink, each with its final newline.
  HeadlessStatus(const Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {}

  // Writes the present state, then follows the controller's changes for as
  // long as this object lives.
  void follow(BridgeModel& model);

  // A free-standing line, e.g. about start-up or shutdown.
  void say(std::string_view text);

  // "2026-11-01 14:03:07.125 ", local time.
  static std::string timestamp(std::chrono::system_clock::time_point at);

 private:
  void onChange(const BridgePublishedState& state, BridgeField field);

  const Clock& clock_;
  Sink sink_;
  std::shared_ptr<void> observation_;
  std::optional<std::string> lastDeliveryOutcome_;
};

// In one call (more only when the system takes part of it), so that lines
// and reports never interleave; a closed stderr loses the line.
inline void writeLineToStderr(std::string_view line) {
  writeAll(STDERR_FILENO, line);
}

}  // namespace cuewright
