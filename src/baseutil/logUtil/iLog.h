// The interface every logger implements. On its own so that a logger
// (the file logger below this folder) needs nothing of the registry that
// dispatches to it.
#pragma once

#include <span>
#include <string_view>

#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::logUtil {

using typeUtil::AnyValue;

/// A logger. `format` is formatted with `args` only when `args` is non-empty;
/// otherwise it is the finished text. Implementations never throw.
class ILog {
 public:
  virtual ~ILog() = default;
  virtual void CloseLog(bool close) = 0;
  virtual void DebugLog(std::string_view format, std::span<const AnyValue> args) = 0;
  virtual void ErrorLog(std::string_view format, std::span<const AnyValue> args) = 0;
  virtual void FatalLog(std::string_view format, std::span<const AnyValue> args) = 0;
  virtual void InfoLog(std::string_view format, std::span<const AnyValue> args) = 0;
  virtual void WarnLog(std::string_view format, std::span<const AnyValue> args) = 0;
};

}  // namespace keel::baseutil::logUtil
