// Loading of "config.xml": the start-up step and the reload function.
#include "common/configs/configs.h"

#include "baseutil/logUtil/logUtil.h"
#include "common/configs/internal/initFuncs.h"
#include "framework/configMgr/configMgr.h"
#include "framework/reloadMgr/reloadMgr.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kConfigFile = "config.xml";
constexpr std::string_view kLogPath = "LOG";
constexpr std::string_view kReloadName = "config.reloadConfig";

using framework::configMgr::ConfigManager;

// The init functions in their fixed order; each group is read by one.
ConfigManager& configManager() {
  static auto* m = [] {
    auto* mgr = new ConfigManager(framework::configMgr::NewConfigManager());
    mgr->RegisterInitFunc(internal::initBaseConfig);
    mgr->RegisterInitFunc(internal::initDbConfig);
    mgr->RegisterInitFunc(internal::initFunctionConfig);
    mgr->RegisterInitFunc(internal::initManageCenterConfig);
    mgr->RegisterInitFunc(internal::initMonitorConfig);
    mgr->RegisterInitFunc(internal::initLogMgrConfig);
    mgr->RegisterInitFunc(internal::initWebServerConfig);
    mgr->RegisterInitFunc(internal::initAllowedIpsConfig);
    return mgr;
  }();
  return *m;
}

}  // namespace

Expected<void> Load(const std::string& path) {
  auto config = baseutil::configUtil::NewXmlConfig();
  if (auto r = config.LoadFromFile(path); !r) return r;
  return configManager().Init(config);
}

Expected<void> reloadConfig() { return Load(std::string(kConfigFile)); }

Expected<void> Init() {
  baseutil::logUtil::SetLogPath(std::string(kLogPath));
  if (auto r = reloadConfig(); !r) return r;
  framework::reloadMgr::RegisterReloadFunc(std::string(kReloadName), reloadConfig);
  return {};
}

void ResetForTesting() {
  internal::resetBaseConfig();
  internal::resetDbConfig();
  internal::resetFunctionConfig();
  internal::resetManageCenterConfig();
  internal::resetMonitorConfig();
  internal::resetLogMgrConfig();
  internal::resetWebServerConfig();
  internal::resetAllowedIpsConfig();
}

}  // namespace keel::common::configs
