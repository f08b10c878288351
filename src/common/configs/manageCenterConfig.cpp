// The management-centre settings: initManageCenterConfig.
#include "common/configs/configs.h"

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/ManagerCenterConfig";

internal::Published<ManageCenterConfig>& manageCenterConfigObj() {
  static auto* p = new internal::Published<ManageCenterConfig>;
  return *p;
}

}  // namespace

std::shared_ptr<const ManageCenterConfig> GetManageCenterConfig() { return manageCenterConfigObj().Get(); }

namespace internal {

// Published only when every field converted.
Expected<void> initManageCenterConfig(const XmlConfig& config) {
  baseutil::logUtilPlus::DebugLog(messages::kStartManageCenterConfig, {});
  auto record = std::make_shared<ManageCenterConfig>();
  if (auto r = config.Unmarshal(kPath, *record); !r) return r;
  manageCenterConfigObj().Set(std::move(record));
  return {};
}

void resetManageCenterConfig() { manageCenterConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
