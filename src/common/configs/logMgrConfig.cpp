// The log manager settings: initLogMgrConfig.
#include "common/configs/configs.h"

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/LogMgr";

internal::Published<LogMgrConfig>& logMgrConfigObj() {
  static auto* p = new internal::Published<LogMgrConfig>;
  return *p;
}

}  // namespace

std::shared_ptr<const LogMgrConfig> GetLogMgrConfig() { return logMgrConfigObj().Get(); }

namespace internal {

// Published only when every field converted.
Expected<void> initLogMgrConfig(const XmlConfig& config) {
  baseutil::logUtilPlus::DebugLog(messages::kStartLogMgr, {});
  auto record = std::make_shared<LogMgrConfig>();
  if (auto r = config.Unmarshal(kPath, *record); !r) return r;
  logMgrConfigObj().Set(std::move(record));
  return {};
}

void resetLogMgrConfig() { logMgrConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
