#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "protocol/BridgeRecords.h"

namespace cuewright {

// The trace of command results the diagnostics report carries: the newest
// `capacity` results, oldest first.
class CommandTrace {
 public:
  // Keys: atMs, request, action, phase, requestedTC, observedTC, message.
  using Record = std::map<std::string, std::string>;
  static constexpr std::size_t kCapacity = 160;

  explicit CommandTrace(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // One result reported for the command at atMs (milliseconds since 1970),
  // while the workstation's timecode read observedTimecode. Absent command
  // fields are traced as an em dash.
  void append(const BridgeCommand& command, std::string_view phase, std::string_view message,
              std::int64_t atMs, const std::string& observedTimecode);

  const std::deque<Record>& records() const { return records_; }

 private:
  std::size_t capacity_;
  std::deque<Record> records_;
};

}  // namespace cuewright
