#include "baseutil/logUtilPlus/logUtilPlus.h"

#include <string>

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/esLogUtil/esLogUtil.h"
#include "baseutil/logUtil/logUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::logUtilPlus {

namespace {

// Debug-level messages are written while this is on; nothing turns it off.
constexpr bool enableDebugLog = true;

std::string text(std::string_view format, std::span<const AnyValue> args) {
  return args.empty() ? std::string(format) : typeUtil::Sprintf(format, args);
}

}  // namespace

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string OneLine(const AnyValue& v) {
  const AnyValue args[] = {v};
  return EscapeLineBreaks(typeUtil::Sprintf("%v", args));
}

void PrintAndWriteLog(int logType, std::string_view format, std::span<const AnyValue> args) {
  try {
    PrintLog(format, args);
    std::string formatted;
    std::string_view finished = format;
    if (!args.empty()) {
      formatted = typeUtil::Sprintf(format, args);
      finished = formatted;
    }
    logUtil::NormalLog(finished, logType);
    esLogUtil::NormalLog(finished, logType, {});
    if (debugUtil::IsDebug() && (logType == 1 || logType == 3 || logType == 4)) StdLog(format, args);
  } catch (...) {
    // Logging never fails its caller (only an allocation can fail here).
  }
}

void DebugLog(std::string_view format, std::span<const AnyValue> args) {
  if (enableDebugLog) PrintAndWriteLog(2, format, args);
}

void ErrorLog(std::string_view format, std::span<const AnyValue> args) { PrintAndWriteLog(3, format, args); }

void PrintLog(std::string_view format, std::span<const AnyValue> args) {
  if (!debugUtil::IsDebug()) return;
  try {
    // Always through the formatter, also without arguments: a stray verb
    // shows as the missing-argument marker on the console.
    debugUtil::Println(typeUtil::Sprintf(format, args));
  } catch (...) {
  }
}

void StdLog(std::string_view format, std::span<const AnyValue> args) {
  try {
    debugUtil::WriteStdLog(text(format, args));
  } catch (...) {
  }
}

}  // namespace keel::baseutil::logUtilPlus
