// The registry of loggers and the dispatch of a message by level.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "baseutil/logUtil/iLog.h"
#include "baseutil/metricsUtil/metricsUtil.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::logUtil {

using typeUtil::AnyValue;

/// A log level: 0 Info, 1 Warn, 2 Debug, 3 Error, 4 Fatal. Other numbers
/// reach no logger.
using LogType = int;
inline constexpr LogType Info = 0;
inline constexpr LogType Warn = 1;
inline constexpr LogType Debug = 2;
inline constexpr LogType Error = 3;
inline constexpr LogType Fatal = 4;

/// "Info", "Warn", "Debug", "Error", "Fatal", or "LogTypeDefault" for any
/// other number.
std::string_view LogTypeString(LogType level);

/// Creates the local file logger (its five writer threads start at once),
/// registers it and its figures in the default metrics registry. Called once
/// at start-up.
void Init();

/// Adds the file logger's figures to `r`, read at each exposition: entries
/// written and lost per level, queue depth per level, archive runs by
/// outcome. Does nothing before Init.
void RegisterMetrics(metricsUtil::Registry& r);

/// Appends a logger to the registry. Start-up only: the registry is read
/// without a lock afterwards. The logger must live as long as the process.
void Register(ILog* logger);

/// Empties the registry (the file logger made by Init stays alive).
void ResetForTesting();

/// For lv 0 to 4, hands `logInfo` (as the finished text) to the matching
/// method of every registered logger in registration order; any other lv
/// does nothing. `ifIncludeHour` is not passed on: the file logger always
/// names its files by the hour.
void Log(std::string_view logInfo, LogType lv, bool ifIncludeHour);
/// Log(logInfo, level, true).
void NormalLog(std::string_view logInfo, LogType level);

// One level for every registered logger, bypassing the console, the
// standard logger and the search-index sink.
void InfoLog(std::string_view format, std::span<const AnyValue> args);
void WarnLog(std::string_view format, std::span<const AnyValue> args);
void DebugLog(std::string_view format, std::span<const AnyValue> args);
void ErrorLog(std::string_view format, std::span<const AnyValue> args);
void FatalLog(std::string_view format, std::span<const AnyValue> args);

/// Sets the file logger's root folder ("LOG" at start-up, before the first
/// entry). Does nothing before Init.
void SetLogPath(std::string path);

/// Returns once every entry queued for the file logger before the call is
/// written to its file. Closes nothing; logging may go on. Every way out of
/// the process calls it.
void Flush();

}  // namespace keel::baseutil::logUtil
