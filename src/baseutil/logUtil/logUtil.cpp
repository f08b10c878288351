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
  static auto* r = new Registry;
  return *r;
}

using Method = void (ILog::*)(std::string_view, std::span<const AnyValue>);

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
  if (r.fileLog != nullptr) return;
  r.fileLog = implLocalfile::NewLogger().release();  // lives as long as the process
  r.logs.push_back(r.fileLog);
}

void Register(ILog* logger) {
  if (logger != nullptr) registry().logs.push_back(logger);
}

void ResetForTesting() { registry().logs.clear(); }

void Log(std::string_view logInfo, LogType lv, bool /*ifIncludeHour*/) {
  static constexpr Method kByLevel[] = {&ILog::InfoLog, &ILog::WarnLog, &ILog::DebugLog, &ILog::ErrorLog,
                                        &ILog::FatalLog};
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
  if (auto* f = registry().fileLog) f->SetLogPath(std::move(path));
}

void Flush() {
  if (auto* f = registry().fileLog) f->Flush();
}

}  // namespace keel::baseutil::logUtil
