// The log manager settings: initLogMgrConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/LogMgr";

}  // namespace

std::shared_ptr<const LogMgrConfig> GetLogMgrConfig() { return internal::publishedRecord<LogMgrConfig>().Get(); }

namespace internal {

Expected<void> initLogMgrConfig(const XmlConfig& config) {
  // Logs kStartLogMgr, fills a fresh LogMgrConfig from root/LogMgr, and publishes it only if
  // Unmarshal succeeds. Otherwise it returns the error and the earlier record stays.
  return loadRecord<LogMgrConfig>(config, kPath, messages::kStartLogMgr);
}

// After this, GetLogMgrConfig returns null until the next successful load.
void resetLogMgrConfig() { publishedRecord<LogMgrConfig>().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
