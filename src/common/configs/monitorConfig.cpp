// The monitor settings: initMonitorConfig.
#include "common/configs/configs.h"

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/MonitorConfig";

internal::Published<monitorConfig>& monitorConfigObj() {
  static auto* p = new internal::Published<monitorConfig>;
  return *p;
}

}  // namespace

std::shared_ptr<const monitorConfig> GetMonitorConfig() { return monitorConfigObj().Get(); }

namespace internal {

// Published only when every field converted.
Expected<void> initMonitorConfig(const XmlConfig& config) {
  baseutil::logUtilPlus::DebugLog(messages::kStartMonitorConfig, {});
  auto record = std::make_shared<monitorConfig>();
  if (auto r = config.Unmarshal(kPath, *record); !r) return r;
  monitorConfigObj().Set(std::move(record));
  return {};
}

void resetMonitorConfig() { monitorConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
