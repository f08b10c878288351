// The ordered list of settings init functions run over a loaded settings file.
#pragma once

#include <functional>
#include <vector>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/typeUtil/error.h"

namespace keel::framework::configMgr {

/// Reads one group of settings from the loaded reader.
using InitFunc = std::function<Expected<void>(const baseutil::configUtil::XmlConfig&)>;

class ConfigManager {
 public:
  /// Appends `initFunc` to the list.
  void RegisterInitFunc(InitFunc initFunc);

  /// Calls every function in list order with `configObj`; stops at the first
  /// that fails and returns its error.
  Expected<void> Init(const baseutil::configUtil::XmlConfig& configObj) const;

 private:
  std::vector<InitFunc> initFuncList_;
};

/// A manager with an empty list.
ConfigManager NewConfigManager();

}  // namespace keel::framework::configMgr
