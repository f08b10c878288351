// The search-index sink: every logged message becomes a record for a search
// index, queued for an indexer when one is attached and dropped otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "baseutil/timeUtil/timeUtil.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::esLogUtil {

using typeUtil::AnyValue;

/// One record of the search index.
struct EsLog {
  std::string LogType;         // "Info", "Warn", "Debug", "Error", "Fatal" or "LogTypeDefault"
  std::string Message;         // the finished message text
  std::string InnerId;         // the server-group identifier (empty in this service)
  timeUtil::TimePoint CrTime;  // when the record was built

  bool operator==(const EsLog&) const = default;
};

/// Records the queue holds before producers wait.
inline constexpr std::size_t kQueueCapacity = 2048;

/// The consuming side: a bulk indexer that takes records off the queue with
/// Take or TryTake. The sink only needs to know whether one is attached.
class Indexer {
 public:
  virtual ~Indexer() = default;
};

/// Creates the queue. Called once at start-up; the other calls also work
/// before it.
void Init();

/// Builds a record from the level's name and the message (`format` formatted
/// with `args` when `args` is non-empty) and queues it when an indexer is
/// attached and the sink is not stopped, waiting while the queue is full.
/// Otherwise the record is dropped.
void NormalLog(std::string_view format, int logType, std::span<const AnyValue> args);

/// Attaches the indexer that will drain the queue.
void AttachIndexer(std::shared_ptr<Indexer> indexer);
/// Detaches the indexer and empties the queue.
void DetachIndexerForTesting();

/// The next queued record, waiting up to `wait` for one; none on time-out.
std::optional<EsLog> Take(std::chrono::milliseconds wait);
/// Records queued now.
std::size_t QueuedCount();

namespace internal {
/// The record NormalLog builds (taken from the record pool and returned).
EsLog buildLog(std::string_view logType, std::string_view format, std::span<const AnyValue> args);
}  // namespace internal

}  // namespace keel::baseutil::esLogUtil
