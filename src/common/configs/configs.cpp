// Loading of "config.xml": the start-up step and the reload function.
#include "common/configs/configs.h"

#include "baseutil/logUtil/logUtil.h"
#include "common/configs/internal/initFuncs.h"
#include "framework/configMgr/configMgr.h"
#include "framework/ipMgr/ipMgr.h"
#include "framework/reloadMgr/reloadMgr.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kConfigFile = "config.xml";
constexpr std::string_view kLogPath = "LOG";
constexpr std::string_view kReloadName = "config.reloadConfig";

using framework::configMgr::ConfigManager;

thread_local bool tPublishing = true;

// Settings that the running server took at start and keeps until a restart.
struct RestartSettings {
  std::string address;
  std::shared_ptr<const WebServerConfig> webServer;
};

RestartSettings restartSettings() { return {WerbServerAddress(), GetWebServerConfig()}; }

// Logs each setting that a reload changed but that only a restart applies.
void logRestartNeeded(const RestartSettings& before, const RestartSettings& after) {
  using baseutil::typeUtil::AnyValue;
  constexpr std::string_view kLine = "config.xml reload: %s changed from %v to %v; it takes effect after a restart";
  auto warn = [&](std::string name, AnyValue from, AnyValue to) {
    const AnyValue args[] = {AnyValue(std::move(name)), std::move(from), std::move(to)};
    baseutil::logUtil::WarnLog(kLine, args);
  };
  if (before.address != after.address)
    warn("root/WerbServerAddress", AnyValue(before.address), AnyValue(after.address));
  if (!before.webServer || !after.webServer) return;
  using Limit = std::int64_t WebServerConfig::*;
  static constexpr std::pair<std::string_view, Limit> kLimits[] = {
      {"ReadHeaderTimeout", &WebServerConfig::ReadHeaderTimeout},
      {"ReadTimeout", &WebServerConfig::ReadTimeout},
      {"WriteTimeout", &WebServerConfig::WriteTimeout},
      {"IdleTimeout", &WebServerConfig::IdleTimeout},
      {"MaxHeaderBytes", &WebServerConfig::MaxHeaderBytes},
      {"MaxBodyBytes", &WebServerConfig::MaxBodyBytes},
      {"MaxConnections", &WebServerConfig::MaxConnections},
      {"Threads", &WebServerConfig::Threads},
      {"DrainDelay", &WebServerConfig::DrainDelay},
  };
  for (const auto& [name, field] : kLimits) {
    const std::int64_t a = (*before.webServer).*field, b = (*after.webServer).*field;
    if (a != b) warn("root/WebServer/" + std::string(name), AnyValue(a), AnyValue(b));
  }
}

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

// A reload applies a file only when all of it loads and checks: a first pass
// reads every group without publishing, then the second publishes them and
// replaces the allow-list entries of the settings as a whole. On any
// failure every running setting stays as it was.
Expected<void> reloadConfig() {
  auto config = baseutil::configUtil::NewXmlConfig();
  if (auto r = config.LoadFromFile(std::string(kConfigFile)); !r) return r;
  {
    internal::CheckOnly check;
    if (auto r = configManager().Init(config); !r) return r;
  }
  const std::vector<std::string> ips = internal::parseAllowedIps(config);
  for (const std::string& e : ips) {
    if (e.find('/') == std::string::npos) continue;
    if (auto f = framework::ipMgr::CidrCheckFunc(e); !f) return Unexpected(f.error());
  }
  const RestartSettings before = restartSettings();
  if (auto r = configManager().Init(config); !r) return r;
  if (auto r = framework::ipMgr::SetSettingsEntries(ips); !r) return r;
  logRestartNeeded(before, restartSettings());
  return {};
}

Expected<void> Init() {
  baseutil::logUtil::SetLogPath(std::string(kLogPath));
  if (auto r = Load(std::string(kConfigFile)); !r) return r;
  framework::reloadMgr::RegisterReloadFunc(std::string(kReloadName), reloadConfig);
  return {};
}

namespace internal {
bool Publishing() { return tPublishing; }
CheckOnly::CheckOnly() : saved_(tPublishing) { tPublishing = false; }
CheckOnly::~CheckOnly() { tPublishing = saved_; }
}  // namespace internal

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
