/*
 * Keeps a map for lookup and a queue for eviction order, holding the same ids in both.
 */
#include "bridge/RequestCache.h"

namespace cuewright {

// The pointer stays valid until remember evicts that entry.
const BridgeEvent* RequestCache::find(const std::string& requestId) const {
  const auto held = results_.find(requestId);
  return held == results_.end() ? nullptr : &held->second;
}

void RequestCache::remember(const std::string& requestId, const BridgeEvent& result) {
  const auto [entry, inserted] = results_.insert_or_assign(requestId, result);
  if (!inserted) return;
  order_.push_back(requestId);
  while (order_.size() > capacity_) {
    results_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace cuewright
