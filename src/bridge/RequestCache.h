#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "protocol/BridgeRecords.h"

namespace cuewright {

// The last result reported for each request, so that a command sent again
// is answered without running twice. Holds the newest `capacity` requests:
// the oldest goes first, and reporting again for a held request replaces its
// result but keeps its place.
class RequestCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit RequestCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // The result held for the request, or null.
  const BridgeEvent* find(const std::string& requestId) const;
  void remember(const std::string& requestId, const BridgeEvent& result);

  const std::unordered_map<std::string, BridgeEvent>& results() const { return results_; }
  // Oldest first.
  const std::deque<std::string>& order() const { return order_; }

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, BridgeEvent> results_;
  std::deque<std::string> order_;
};

}  // namespace cuewright
