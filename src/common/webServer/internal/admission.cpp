/*
 * Counts open connections per client address under one lock.
 */
#include "common/webServer/internal/admission.h"

namespace keel::common::webServer::internal {

bool PeerCounts::Add(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::size_t& n = open_[address];
  if (n >= max_) {
    // With a maximum of 0, operator[] has just inserted a zero entry; erasing it keeps zeros out
    // of the map.
    if (n == 0) open_.erase(address);
    return false;
  }
  ++n;
  return true;
}

void PeerCounts::Remove(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(address);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace keel::common::webServer::internal
