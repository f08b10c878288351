// The local file logger: one file per level and per hour below the log root,
// written by one thread per level from a bounded queue, rotated at 128 MiB,
// with the previous day's files packed into a .tar.gz by the first entry of
// a day.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "baseutil/logUtil/iLog.h"
#include "baseutil/timeUtil/timeUtil.h"

namespace keel::baseutil::logUtil::implLocalfile {

using timeUtil::TimePoint;

/// The clock that the logger (entry stamps, file names, rotation names,
/// failure windows) and the archive step read. Tests install a plain
/// function; nullptr restores the system clock. Safe from any thread.
using ClockFn = TimePoint (*)();
void SetClockForTesting(ClockFn clock);
TimePoint Now();

/// Size at which a file is rotated: 128 MiB.
inline constexpr std::int64_t kRotateBytes = 134217728;
/// Entries each level's queue holds before callers wait.
inline constexpr std::size_t kQueueCapacity = 10240;
inline constexpr int kLevelCount = 5;

/// A level's name in file names: "info", "warn", "debug", "error", "fatal";
/// empty for any other number.
std::string_view LevelString(int lv);

struct LoggerOptions {
  std::int64_t RotateBytes = kRotateBytes;
  /// Called by a writer thread before it writes each entry; a test makes it
  /// throw to exercise the writer's failure handling.
  std::function<void(int lv)> BeforeWriteForTesting;
  /// Replaces write(2) for the log files (same contract: bytes written, or
  /// -1 with errno set); a test makes it fail as a full disk would.
  std::function<long(int fd, const char* data, std::size_t size)> WriteForTesting{};
  /// Called by the archive job at its steps: "tarred" (the tar written or
  /// failed), "packed" (the archive in place), "removed a file" (after each
  /// packed file is removed); a test ends the process there.
  std::function<void(std::string_view step)> ArchiveStepForTesting{};
};

namespace internal {
class FileLog;
}

/// What a logger has done so far, for the service's metrics.
struct LoggerStats {
  struct Level {
    std::uint64_t Written = 0;  // entries that reached their file
    std::uint64_t Failed = 0;   // entries lost: no file, a failed write, a failure while handling
    std::size_t Queued = 0;     // entries waiting for the writer
  };
  std::array<Level, kLevelCount> Levels{};
  // Archive runs by outcome: the day packed; nothing to pack (no files, or
  // the archive already there); a step failed and the files stayed.
  std::uint64_t ArchivePacked = 0, ArchiveNothing = 0, ArchiveFailed = 0;
};

/// The file logger. A failure while writing an entry (a full disk, a folder
/// that cannot be made) loses that entry, reports it on standard output and
/// the writer goes on. The one exception is the last-resort stop: the tenth
/// failure of a level within 5 seconds means the writer cannot work at all,
/// and going on would drop every later entry without a trace, so it writes
/// "log file writer stopped after repeated failures: <failure>" to standard
/// error and aborts the process (the only place outside the entry that ends
/// it).
class Logger final : public ILog {
 public:
  explicit Logger(LoggerOptions options = {});
  /// Writes every queued entry, waits for running archive jobs and stops the
  /// writers. The service's logger is never destroyed.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Closes the open files; each writer opens its file again at its next
  /// entry.
  void CloseLog(bool close) override;
  void DebugLog(std::string_view format, std::span<const AnyValue> args) override;
  void ErrorLog(std::string_view format, std::span<const AnyValue> args) override;
  /// Writes to the "fatal" files like the other levels; nothing else.
  void FatalLog(std::string_view format, std::span<const AnyValue> args) override;
  void InfoLog(std::string_view format, std::span<const AnyValue> args) override;
  void WarnLog(std::string_view format, std::span<const AnyValue> args) override;

  /// The log root ("Log" after construction). Set once at start-up before
  /// the first entry; taking effect at each writer's next entry.
  void SetLogPath(std::string path);

  /// Returns once every entry queued before the call is written.
  void Flush();
  /// Returns once every archive job started so far has ended.
  void WaitArchiveJobs();

  /// The counts so far; safe from any thread.
  LoggerStats Stats() const;

 private:
  void log(std::string_view logInfo, int lv, bool ifIncludeHour);
  void checkCompress(TimePoint now);
  bool preCompress(TimePoint now);
  void closeLogFile();
  void doCompress(TimePoint now);

  std::mutex pathMu_;
  std::string logPath_;  // guarded by pathMu_
  std::array<std::unique_ptr<internal::FileLog>, kLevelCount> loggerMap_;
  const std::function<void(std::string_view)> archiveStep_;
  std::atomic<std::int64_t> preCompressDate_{0};
  std::mutex compressLock_;

  std::atomic<std::uint64_t> archivePacked_{0}, archiveNothing_{0}, archiveFailed_{0};

  std::mutex jobsMu_;
  std::condition_variable jobsDone_;
  int runningJobs_ = 0;  // guarded by jobsMu_
};

/// The service's file logger, with the production settings.
std::unique_ptr<Logger> NewLogger();

}  // namespace keel::baseutil::logUtil::implLocalfile
