// The ordered list of settings init functions.
#include "framework/configMgr/configMgr.h"

namespace keel::framework::configMgr {

ConfigManager NewConfigManager() {
  ConfigManager m;
  return m;
}

void ConfigManager::RegisterInitFunc(InitFunc initFunc) {
  // Room for eight functions is reserved on the first registration only; later appends grow the
  // vector as usual.
  if (initFuncList_.capacity() == 0) initFuncList_.reserve(8);
  initFuncList_.push_back(std::move(initFunc));
}

Expected<void> ConfigManager::Init(const baseutil::configUtil::XmlConfig& configObj) const {
  for (const auto& f : initFuncList_) {
    // The failing function's result is returned unchanged, so no later function runs.
    if (auto r = f(configObj); !r) return r;
  }
  return {};
}

}  // namespace keel::framework::configMgr
