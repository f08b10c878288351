// A logger for tests: keeps every line the registry hands it, with its level.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/logUtil/logUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::testing {

/// Register it with `logUtil::Register(&log)`; read the lines of one level
/// with `Texts(level)`, or all of them in order with `Lines()`. Lines are
/// kept formatted (the format alone when there are no arguments);
/// `WithArgs()` counts those that came with arguments, for code that must
/// hand loggers finished texts. Safe to use from several threads.
class CaptureLog final : public baseutil::logUtil::ILog {
 public:
  using AnyValue = baseutil::typeUtil::AnyValue;
  struct Line {
    baseutil::logUtil::LogType Level;
    std::string Text;
  };
  void CloseLog(bool) override {}
  void InfoLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Info, f, a); }
  void WarnLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Warn, f, a); }
  void DebugLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Debug, f, a); }
  void ErrorLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Error, f, a); }
  void FatalLog(std::string_view f, std::span<const AnyValue> a) override { add(baseutil::logUtil::Fatal, f, a); }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts(baseutil::logUtil::LogType level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.Level == level) out.push_back(l.Text);
    }
    return out;
  }
  std::size_t WithArgs() const {
    std::lock_guard lock(mu_);
    return withArgs_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    withArgs_ = 0;
  }

 private:
  void add(baseutil::logUtil::LogType level, std::string_view f, std::span<const AnyValue> a) {
    std::string text = a.empty() ? std::string(f) : baseutil::typeUtil::Sprintf(f, a);
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(text)});
    withArgs_ += !a.empty();
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::size_t withArgs_ = 0;
};

}  // namespace keel::testing
