// The runner threads of the server: every runner runs the one io_context,
// and handlers run inline on them. A monitor adds a runner when every
// runner is stuck in a handler (see server.cpp for why), and stops the
// io_context when the grace period of a stop is over.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace keel::common::webServer::internal {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

inline std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr auto kMonitorTick = std::chrono::milliseconds(5);

// What the monitor sees of one runner. The atomics are written by the
// runner only; relaxed order is enough for a look that is a heuristic.
struct alignas(64) RunnerSlot {
  std::atomic<std::uint64_t> handlers{0};  // handlers entered so far
  std::atomic<bool> inHandler{false};
  bool done = false;       // returned from the io_context; guarded by Runners::mutex_
  std::uint64_t seen = 0;  // `handlers` at the monitor's last look; monitor only
  std::thread thread;      // guarded by Runners::mutex_
};

inline thread_local RunnerSlot* tlsRunner = nullptr;

// Marks the calling runner as inside a handler while it lives.
class HandlerScope {
 public:
  HandlerScope() : slot_(tlsRunner) {
    if (slot_ == nullptr) return;
    slot_->handlers.store(slot_->handlers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slot_->inHandler.store(true, std::memory_order_relaxed);
  }
  ~HandlerScope() {
    if (slot_ != nullptr) slot_->inHandler.store(false, std::memory_order_relaxed);
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  RunnerSlot* slot_;
};

class Runners {
 public:
  Runners(net::io_context& ioc, std::size_t first, std::size_t max) : ioc_(ioc), first_(first), max_(max) {}
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;
  ~Runners() {
    // Every thread has been joined or detached by end(); a runner left
    // inside a handler may be the one destroying us (it owns `keep`).
    for (auto& slot : slots_) {
      if (slot.thread.joinable()) slot.thread.detach();
    }
  }

  /// Starts the first runners and the monitor. `keep` keeps the owner alive
  /// for a runner that outlives end().
  void start(const std::shared_ptr<void>& keep) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < first_; ++i) addRunner(keep);
    monitor_ = std::thread([this, keep] { monitor(keep); });
  }

  /// The grace period of a stop, as steady-clock nanoseconds; past it the
  /// monitor stops the io_context even if no runner is free to do it.
  void setDeadline(Clock::time_point deadline) {
    deadlineNs_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  }

  /// Waits until the io_context has stopped and every runner has returned
  /// from it, except runners still inside a handler at the deadline (the
  /// one set, or `grace` after the io_context was seen stopped), which are
  /// left to finish on their own. Then ends the monitor.
  void end(Clock::duration grace) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> until;
    for (;;) {
      bool allDone = true;
      bool onlyHandlersLeft = true;
      for (auto& slot : slots_) {
        if (slot.done) continue;
        allDone = false;
        if (!slot.inHandler.load(std::memory_order_relaxed)) onlyHandlersLeft = false;
      }
      if (allDone) break;
      if (ioc_.stopped()) {
        if (!until) {
          const auto set = deadlineNs_.load(std::memory_order_acquire);
          until = set != 0 ? Clock::time_point(Clock::duration(set)) : Clock::now() + grace;
        }
        if (onlyHandlersLeft && Clock::now() >= *until) break;
      }
      // Runners wake us when they return, the monitor every tick once the
      // io_context has stopped.
      changed_.wait(lock);
    }
    stopMonitor_ = true;
    lock.unlock();
    monitorWake_.notify_all();
    monitor_.join();
    lock.lock();
    for (auto& slot : slots_) {
      if (slot.done) {
        slot.thread.join();
      } else {
        slot.thread.detach();
      }
    }
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  void addRunner(const std::shared_ptr<void>& keep) {  // mutex_ held
    RunnerSlot& slot = slots_.emplace_back();
    try {
      slot.thread = std::thread([this, &slot, keep] {
        tlsRunner = &slot;
        ioc_.run();
        tlsRunner = nullptr;
        {
          std::lock_guard lock(mutex_);
          slot.done = true;
        }
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had now: the monitor tries again on a later tick.
      slots_.pop_back();
    }
  }

  void monitor(const std::shared_ptr<void>& keep) {
    std::unique_lock lock(mutex_);
    while (!monitorWake_.wait_for(lock, kMonitorTick, [&] { return stopMonitor_; })) {
      if (ioc_.stopped()) {
        changed_.notify_all();
        continue;
      }
      const auto deadline = deadlineNs_.load(std::memory_order_acquire);
      if (deadline != 0 && Clock::now().time_since_epoch().count() >= deadline) {
        ioc_.stop();  // the grace period is over, whether or not a runner was free to notice
        continue;
      }
      bool allStuck = true;
      for (auto& slot : slots_) {
        const auto handlers = slot.handlers.load(std::memory_order_relaxed);
        const bool inHandler = slot.inHandler.load(std::memory_order_relaxed);
        // In a handler now and no new handler entered since the last look:
        // the same handler has been running for at least a tick.
        if (!inHandler || handlers != slot.seen) allStuck = false;
        slot.seen = handlers;
      }
      if (allStuck && slots_.size() < max_) addRunner(keep);
    }
  }

  net::io_context& ioc_;
  const std::size_t first_;
  const std::size_t max_;
  std::atomic<Clock::rep> deadlineNs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable monitorWake_;
  std::deque<RunnerSlot> slots_;  // guarded by mutex_ (deque: slots never move)
  bool stopMonitor_ = false;      // guarded by mutex_
  std::thread monitor_;
};

}  // namespace keel::common::webServer::internal
