#pragma once

#include <vector>

#include "extension/NativeMessageHandler.h"

namespace cuewright {

// Records what reached the queue and answers as the queue would.
struct RecordingQueue {
  bool succeeds = true;
  std::vector<json::Json> stored;

  EnqueueOperation operation() {
    return [this](const json::Json& message) {
      stored.push_back(message);
      return succeeds;
    };
  }
};

}  // namespace cuewright
