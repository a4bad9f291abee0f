#pragma once

#include <optional>
#include <vector>

#include "extension/NativeMessageHandler.h"

namespace cuewright {

// Records what reached the queue and answers as the queue would: stored,
// unless a failure is set.
struct RecordingQueue {
  std::optional<EnqueueError> failure;
  std::vector<json::Json> stored;

  EnqueueOperation operation() {
    return [this](const json::Json& message) -> EnqueueStatus {
      stored.push_back(message);
      if (failure) return *failure;
      return {};
    };
  }
};

}  // namespace cuewright
