// A logger for tests: keeps every line the registry hands it, with its level.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baseutil/logUtil/logUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::testing {

/// Register it with `logUtil::Register(&log)`; read the lines of one level
/// with `Texts(level)`. Lines arrive formatted (the format alone when there
/// are no arguments). Safe to use from several threads.
class CaptureLog final : public baseutil::logUtil::ILog {
 public:
  using AnyValue = baseutil::typeUtil::AnyValue;
  void CloseLog(bool) override {}
  void InfoLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Info, f, a); }
  void WarnLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Warn, f, a); }
  void DebugLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Debug, f, a); }
  void ErrorLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Error, f, a); }
  void FatalLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Fatal, f, a); }

  std::vector<std::string> Texts(baseutil::logUtil::LogType level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines_) {
      if (l == level) out.push_back(t);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void add(baseutil::logUtil::LogType level, std::string_view f, std::span<const AnyValue> a) {
    std::string text = a.empty() ? std::string(f) : baseutil::typeUtil::Sprintf(f, a);
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(text));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<baseutil::logUtil::LogType, std::string>> lines_;
};

}  // namespace keel::testing
