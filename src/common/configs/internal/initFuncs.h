// The settings init functions and the storage of the published records.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/typeUtil/error.h"

namespace keel::common::configs::internal {

using baseutil::configUtil::XmlConfig;

Expected<void> initBaseConfig(const XmlConfig& config);
Expected<void> initDbConfig(const XmlConfig& config);
Expected<void> initFunctionConfig(const XmlConfig& config);
Expected<void> initManageCenterConfig(const XmlConfig& config);
Expected<void> initMonitorConfig(const XmlConfig& config);
Expected<void> initLogMgrConfig(const XmlConfig& config);
Expected<void> initWebServerConfig(const XmlConfig& config);
Expected<void> initAllowedIpsConfig(const XmlConfig& config);

/// The entries of root/AllowedIps, in file order.
std::vector<std::string> parseAllowedIps(const XmlConfig& config);

// Reset hooks of each group, for ResetForTesting.
void resetBaseConfig();
void resetDbConfig();
void resetFunctionConfig();
void resetManageCenterConfig();
void resetMonitorConfig();
void resetLogMgrConfig();
void resetWebServerConfig();
void resetAllowedIpsConfig();

/// False while a load only checks a file (the first pass of a reload): the
/// init functions read and check every value as usual but publish nothing.
bool Publishing();

/// Turns publishing off on this thread for its lifetime.
class CheckOnly {
 public:
  CheckOnly();
  ~CheckOnly();
  CheckOnly(const CheckOnly&) = delete;
  CheckOnly& operator=(const CheckOnly&) = delete;

 private:
  bool saved_;
};

/// A record published as a whole: readers get the current one and keep it
/// alive for as long as they use it.
template <class T>
class Published {
 public:
  std::shared_ptr<const T> Get() const { return p_.load(); }
  void Set(std::shared_ptr<const T> v) {
    if (Publishing()) p_.store(std::move(v));
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

}  // namespace keel::common::configs::internal
