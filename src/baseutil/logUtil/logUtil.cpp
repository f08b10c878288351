/*
 * Sends each log call to every registered logger and publishes the file logger's counters as
 * metrics. The registry is shared by the whole process, created on first use and never freed. It
 * holds the logger list and the file logger that Init creates once; Init also registers that
 * logger's metrics with the default metrics registry. Each level function calls the matching
 * member on every logger, in registration order. SetLogPath and Flush act only on the file logger
 * and do nothing before Init.
 */
#include "baseutil/logUtil/logUtil.h"

#include <memory>
#include <vector>

#include "baseutil/logUtil/impl-localfile/implLocalfile.h"

namespace keel::baseutil::logUtil {

namespace {

struct Registry {
  std::vector<ILog*> logs;
  implLocalfile::Logger* fileLog = nullptr;  // the file logger made by Init
};

Registry& registry() {
  // Created on the first call and never deleted, so it stays valid even for logging done during
  // static destruction.
  static auto* r = new Registry;
  return *r;
}

using Method = void (ILog::*)(std::string_view, std::span<const AnyValue>);

// Calls member m on each logger in the order they were registered, giving every logger the same
// format and args.
void forEach(Method m, std::string_view format, std::span<const AnyValue> args) {
  for (ILog* l : registry().logs) {
    try {
      (l->*m)(format, args);
    } catch (...) {
      // A logger never fails its caller; the file logger handles its own
      // failures, and a foreign one is not allowed to break the others.
    }
  }
}

}  // namespace

std::string_view LogTypeString(LogType level) {
  switch (level) {
    case Info: return "Info";
    case Warn: return "Warn";
    case Debug: return "Debug";
    case Error: return "Error";
    case Fatal: return "Fatal";
    default: return "LogTypeDefault";
  }
}

void Init() {
  Registry& r = registry();
  // A repeat call returns here, so the file logger is added to the list and its metrics are
  // registered only once.
  if (r.fileLog != nullptr) return;
  r.fileLog = implLocalfile::NewLogger().release();  // lives as long as the process
  r.logs.push_back(r.fileLog);
  RegisterMetrics(metricsUtil::Default());
}

void RegisterMetrics(metricsUtil::Registry& reg) {
  using metricsUtil::Sample;
  using metricsUtil::Type;
  implLocalfile::Logger* f = registry().fileLog;
  // Before Init there is no file logger, so no metrics are added.
  if (f == nullptr) return;
  // Takes a pointer to a field of Level and returns a sampler. On each call it reads a fresh Stats
  // snapshot and emits kLevelCount samples, labelled by LevelString. For example, &Level::Failed
  // yields the failure count for each level.
  auto perLevel = [f](auto field) {
    return [f, field](std::vector<Sample>& out) {
      const implLocalfile::LoggerStats s = f->Stats();
      for (int lv = 0; lv < implLocalfile::kLevelCount; ++lv) {
        out.push_back({{std::string(implLocalfile::LevelString(lv))}, static_cast<double>(s.Levels[lv].*field)});
      }
    };
  };
  using Level = implLocalfile::LoggerStats::Level;
  reg.AddFunc(Type::Counter, "keel_log_entries_written_total", "Log entries written to their file, by level.",
              {"level"}, perLevel(&Level::Written));
  reg.AddFunc(Type::Counter, "keel_log_write_failures_total",
              "Log entries lost (no file, a failed write, a failure while writing), by level.", {"level"},
              perLevel(&Level::Failed));
  reg.AddFunc(Type::Gauge, "keel_log_queue_depth", "Log entries waiting for their writer, by level.", {"level"},
              perLevel(&Level::Queued));
  reg.AddFunc(Type::Counter, "keel_log_archive_runs_total",
              "Daily log archive runs by outcome (packed, nothing to pack, failed).", {"outcome"},
              [f](std::vector<Sample>& out) {
                const implLocalfile::LoggerStats s = f->Stats();
                out.push_back({{"packed"}, static_cast<double>(s.ArchivePacked)});
                out.push_back({{"nothing"}, static_cast<double>(s.ArchiveNothing)});
                out.push_back({{"failed"}, static_cast<double>(s.ArchiveFailed)});
              });
}

void Register(ILog* logger) {
  if (logger != nullptr) registry().logs.push_back(logger);
}

// Clears only the list. fileLog stays set, so a later Init returns early and does not add the file
// logger back.
void ResetForTesting() { registry().logs.clear(); }

void Log(std::string_view logInfo, LogType lv, bool /*ifIncludeHour*/) {
  static constexpr Method kByLevel[] = {&ILog::InfoLog, &ILog::WarnLog, &ILog::DebugLog, &ILog::ErrorLog,
                                        &ILog::FatalLog};
  // Levels outside Info..Fatal are dropped. kByLevel is indexed by the level's value, so its order
  // must follow the enum. The message is passed as the format with no args.
  if (lv < Info || lv > Fatal) return;
  forEach(kByLevel[lv], logInfo, {});
}

void NormalLog(std::string_view logInfo, LogType level) { Log(logInfo, level, true); }

void InfoLog(std::string_view format, std::span<const AnyValue> args) { forEach(&ILog::InfoLog, format, args); }
void WarnLog(std::string_view format, std::span<const AnyValue> args) { forEach(&ILog::WarnLog, format, args); }
void DebugLog(std::string_view format, std::span<const AnyValue> args) { forEach(&ILog::DebugLog, format, args); }
void ErrorLog(std::string_view format, std::span<const AnyValue> args) { forEach(&ILog::ErrorLog, format, args); }
void FatalLog(std::string_view format, std::span<const AnyValue> args) { forEach(&ILog::FatalLog, format, args); }

void SetLogPath(std::string path) {
  // Does nothing until Init has created the file logger.
  if (auto* f = registry().fileLog) f->SetLogPath(std::move(path));
}

void Flush() {
  if (auto* f = registry().fileLog) f->Flush();
}

}  // namespace keel::baseutil::logUtil
