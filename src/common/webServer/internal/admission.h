// What a server keeps across its connections to stay within its limits:
// the open connections of each client address, and the bytes of request
// bodies and replies in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace keel::common::webServer::internal {

/// Open connections per client address. One lock per connection opened or
/// closed; nothing per request.
class PeerCounts {
 public:
  explicit PeerCounts(std::size_t maxPerAddress) : max_(maxPerAddress) {}
  PeerCounts(const PeerCounts&) = delete;
  PeerCounts& operator=(const PeerCounts&) = delete;

  /// Counts one more connection from `address`; false, and nothing counted,
  /// when the address has its maximum open already.
  bool Add(const std::string& address);
  /// Ends a connection that Add counted.
  void Remove(const std::string& address);

 private:
  const std::size_t max_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;  // guarded by mutex_; no zero entries
};

/// The bytes of request bodies and of unsent replies held at once. A new
/// request takes its declared body size up front and is refused when that
/// would pass the budget; a request with a small body (up to
/// kSmallRequestBytes) may use an eighth more, so that the budget filled by
/// large bodies still lets ordinary calls through. A reply adds its size
/// once it is made (it exists by then) and so may pass the budget; the
/// requests after it are refused until enough is given back.
class MemoryBudget {
 public:
  static constexpr std::size_t kSmallRequestBytes = 64 * 1024;

  explicit MemoryBudget(std::size_t limit) : limit_(limit), smallLimit_(limit + limit / 8) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Takes `bytes` for a new request; false, and nothing taken, when the
  /// request must be refused.
  bool TryTake(std::size_t bytes) {
    const std::size_t ceiling = bytes <= kSmallRequestBytes ? smallLimit_ : limit_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + bytes > ceiling) return false;
      if (bytes == 0) return true;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  /// Adds bytes already in use, whatever the budget says.
  void Take(std::size_t bytes) {
    if (bytes != 0) used_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Give(std::size_t bytes) {
    if (bytes != 0) used_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  const std::size_t smallLimit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace keel::common::webServer::internal
