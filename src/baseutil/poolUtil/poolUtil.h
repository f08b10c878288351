// The figures every connection pool keeps (the database pools of mysqlUtil
// and the cache pool of redisUtil): the counters, the snapshot a pool's
// Stats() returns, and the accounting of one call's wait for a connection.
#pragma once

#include <chrono>
#include <cstdint>

namespace keel::baseutil::poolUtil {

/// Counters of a pool, as of one moment.
struct PoolStats {
  std::int64_t Open = 0;                 // connections open (in use + idle)
  std::int64_t InUse = 0;                // connections lent to a call
  std::int64_t Idle = 0;                 // connections kept for the next call
  std::int64_t Waits = 0;                // calls that found the pool full and waited
  std::chrono::nanoseconds WaitTime{0};  // their total wait
  std::int64_t WaitTimeouts = 0;         // waits that ended in an error
  std::int64_t Discarded = 0;            // connections closed because they broke (or idled too long)
};

/// The running counts behind PoolStats, kept under the pool's lock (the
/// idle connections are the pool's own list).
struct PoolCounters {
  std::int64_t open = 0, inUse = 0, waits = 0, waitTimeouts = 0, discarded = 0;
  std::chrono::nanoseconds waitTime{0};

  PoolStats Snapshot(std::int64_t idle) const { return {open, inUse, idle, waits, waitTime, waitTimeouts, discarded}; }
};

/// One call's wait for a connection, counted into the pool's counters;
/// every call is made under the pool's lock.
class PoolWait {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PoolWait(PoolCounters& counters) : counters_(counters) {}

  /// When the call asked for a connection.
  Clock::time_point Start() const { return start_; }
  /// The pool is full and the call waits (one wait however often it wakes).
  void Waiting() {
    if (waited_) return;
    waited_ = true;
    ++counters_.waits;
  }
  /// The call got a connection: a wait, if any, ends here.
  void Served() {
    if (waited_) counters_.waitTime += Clock::now() - start_;
  }
  /// The wait ended without a connection.
  void TimedOut() {
    ++counters_.waitTimeouts;
    counters_.waitTime += Clock::now() - start_;
  }

 private:
  PoolCounters& counters_;
  const Clock::time_point start_ = Clock::now();
  bool waited_ = false;
};

}  // namespace keel::baseutil::poolUtil
