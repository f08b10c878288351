/*
 * Turns each logged message into an EsLog record and hands it to a bounded in-memory queue that an
 * attached indexer drains with Take. Records are built in reusable pooled objects, copied into the
 * queue by value and then returned to the pool, so the pool never shares a record with the queue.
 * One lazily created, never-freed Sink holds the pool, the queue and the indexer; its mutex guards
 * the queue and the indexer pointer, while the atomic hasIndexer lets producers skip the lock when
 * nobody consumes. Producers block while the queue is full, until Take frees a slot or the indexer
 * is detached.
 */
#include "baseutil/esLogUtil/esLogUtil.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "baseutil/logUtil/logUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::esLogUtil {

namespace {

// A free list of records, so that building a record reuses the buffers of
// an earlier one.
class LogPool {
 public:
  // The most recently returned record is reused; a new one is made only when the free list is
  // empty.
  std::unique_ptr<EsLog> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<EsLog>();
  }
  void Put(std::unique_ptr<EsLog> r) {
    static constexpr std::size_t kMaxFree = 64;
    static constexpr std::size_t kMaxKeptMessage = 64 * 1024;
    // A record whose message buffer grew beyond 64 KiB is freed, and at most 64 records are kept,
    // so the pool's memory stays bounded.
    if (r->Message.capacity() > kMaxKeptMessage) return;  // a huge message's buffer is not kept
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(r));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<EsLog>> free_;
};

struct Sink {
  LogPool logPool;
  // logChan: bounded queue of records by value.
  std::mutex mu;
  std::condition_variable notFull, notEmpty;
  std::deque<EsLog> logChan;         // guarded by mu
  std::shared_ptr<Indexer> indexer;  // guarded by mu
  std::atomic<bool> hasIndexer{false};
  std::atomic<bool> isStop{false};
  std::string strServerGroupId;  // never set in this service
};

Sink& sink() {
  static auto* s = new Sink;
  return *s;
}

// Takes a record from the pool and fills it (reusing the record's buffers).
std::unique_ptr<EsLog> newLog(std::string_view logType, std::string_view msg, std::string_view innerId) {
  auto r = sink().logPool.Get();
  r->CrTime = std::chrono::system_clock::now();
  r->LogType.assign(logType);
  r->Message.assign(msg);
  r->InnerId.assign(innerId);
  return r;
}

std::unique_ptr<EsLog> build(std::string_view logType, std::string_view format, std::span<const AnyValue> args) {
  if (args.empty()) return newLog(logType, format, sink().strServerGroupId);
  return newLog(logType, typeUtil::Sprintf(format, args), sink().strServerGroupId);
}

void writeLog(const EsLog& logObj) {
  Sink& s = sink();
  // Checked without the lock first, so with no indexer a log call costs two atomic loads.
  if (s.isStop.load() || !s.hasIndexer.load(std::memory_order_acquire)) return;
  std::unique_lock lk(s.mu);
  // Waits while the queue holds kQueueCapacity records; detaching the indexer also ends the wait.
  s.notFull.wait(lk, [&] { return s.logChan.size() < kQueueCapacity || !s.indexer; });
  // Detached while waiting: the record is dropped, not queued.
  if (!s.indexer) return;
  // The record is copied into the queue, so the caller may return its pooled original at once.
  s.logChan.push_back(logObj);
  lk.unlock();
  s.notEmpty.notify_one();
}

}  // namespace

namespace internal {
EsLog buildLog(std::string_view logType, std::string_view format, std::span<const AnyValue> args) {
  auto r = build(logType, format, args);
  // The copy is taken before the pooled record goes back to the pool and can be reused.
  EsLog copy = *r;
  sink().logPool.Put(std::move(r));
  return copy;
}
}  // namespace internal

void Init() { (void)sink(); }

void NormalLog(std::string_view format, int logType, std::span<const AnyValue> args) {
  // Formatting or allocation errors are swallowed here, so logging cannot throw into its caller.
  try {
    auto r = build(logUtil::LogTypeString(logType), format, args);
    writeLog(*r);
    sink().logPool.Put(std::move(r));
  } catch (...) {
    // The sink never fails its caller.
  }
}

void AttachIndexer(std::shared_ptr<Indexer> indexer) {
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  s.indexer = std::move(indexer);
  // hasIndexer mirrors the pointer under the lock, so attaching null turns queuing off again.
  s.hasIndexer.store(s.indexer != nullptr, std::memory_order_release);
}

void DetachIndexerForTesting() {
  Sink& s = sink();
  {
    std::lock_guard lk(s.mu);
    s.indexer.reset();
    s.hasIndexer.store(false);
    s.logChan.clear();
  }
  // Wakes every producer blocked on a full queue so that each sees the indexer gone and drops its
  // record.
  s.notFull.notify_all();
}

std::optional<EsLog> Take(std::chrono::milliseconds wait) {
  Sink& s = sink();
  std::unique_lock lk(s.mu);
  // Returns nothing if the queue is still empty when wait runs out.
  if (!s.notEmpty.wait_for(lk, wait, [&] { return !s.logChan.empty(); })) return std::nullopt;
  EsLog r = std::move(s.logChan.front());
  s.logChan.pop_front();
  lk.unlock();
  // One slot has been freed, so one waiting producer is woken.
  s.notFull.notify_one();
  return r;
}

std::size_t QueuedCount() {
  Sink& s = sink();
  std::lock_guard lk(s.mu);
  return s.logChan.size();
}

}  // namespace keel::baseutil::esLogUtil
