// The log facade that all code calls: console line, registered loggers,
// search-index sink and, for warnings and errors in debug mode, standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::logUtilPlus {

using typeUtil::AnyValue;

/// Fans one message out (level 0 Info, 1 Warn, 2 Debug, 3 Error, 4 Fatal).
/// `format` is formatted with `args` only when `args` is non-empty. Never
/// fails and never throws; blocks only while the level's file queue is full.
void PrintAndWriteLog(int logType, std::string_view format, std::span<const AnyValue> args);

/// Level 2, written while the facade's debug logging is enabled (always).
void DebugLog(std::string_view format, std::span<const AnyValue> args);
/// Level 3.
void ErrorLog(std::string_view format, std::span<const AnyValue> args);
/// The coloured console line; nothing unless debug mode is on.
void PrintLog(std::string_view format, std::span<const AnyValue> args);
/// One dated line on standard error ("YYYY/MM/DD HH:MM:SS text").
void StdLog(std::string_view format, std::span<const AnyValue> args);

/// `text` with every carriage return and line feed written as the two
/// characters \r and \n. Text that comes from a request goes through this
/// before it is logged, so that it can never start a line of its own and
/// pass for another entry (a forged timestamp and separator line).
std::string EscapeLineBreaks(std::string_view text);
/// The default text form (%v) of `v`, with its line breaks escaped.
std::string OneLine(const AnyValue& v);

// Convenience forms taking the arguments directly:
//   logUtilPlus::ErrorLogf("请求的IP：%s无效", host);
template <class... A>
void PrintAndWriteLogf(int logType, std::string_view format, const A&... args) {
  const AnyValue values[sizeof...(A) + 1] = {AnyValue(args)...};
  PrintAndWriteLog(logType, format, std::span<const AnyValue>(values, sizeof...(A)));
}
template <class... A>
void DebugLogf(std::string_view format, const A&... args) {
  const AnyValue values[sizeof...(A) + 1] = {AnyValue(args)...};
  DebugLog(format, std::span<const AnyValue>(values, sizeof...(A)));
}
template <class... A>
void ErrorLogf(std::string_view format, const A&... args) {
  const AnyValue values[sizeof...(A) + 1] = {AnyValue(args)...};
  ErrorLog(format, std::span<const AnyValue>(values, sizeof...(A)));
}

}  // namespace keel::baseutil::logUtilPlus
