// The settings init functions and the storage of the published records.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/logUtilPlus/logUtilPlus.h"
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

// Reset hooks of each group, for ResetForTesting.
void resetBaseConfig();
void resetDbConfig();
void resetFunctionConfig();
void resetManageCenterConfig();
void resetMonitorConfig();
void resetLogMgrConfig();
void resetWebServerConfig();
void resetAllowedIpsConfig();

/// A record published as a whole: readers get the current one and keep it
/// alive for as long as they use it.
template <class T>
class Published {
 public:
  std::shared_ptr<const T> Get() const { return p_.load(); }
  void Set(std::shared_ptr<const T> v) { p_.store(std::move(v)); }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

/// The published record of type T (one per type; never destroyed: request
/// threads read it until the process ends).
template <class T>
Published<T>& publishedRecord() {
  static auto* p = new Published<T>;
  return *p;
}

/// A settings group that is one record filled from one element: logs
/// `startMessage` (Debug), fills a fresh T from `path` with Unmarshal and
/// publishes it only when every field converted; otherwise returns the
/// error and the record published before stays.
template <class T>
Expected<void> loadRecord(const XmlConfig& config, std::string_view path, std::string_view startMessage) {
  baseutil::logUtilPlus::DebugLog(startMessage, {});
  auto record = std::make_shared<T>();
  if (auto r = config.Unmarshal(path, *record); !r) return r;
  publishedRecord<T>().Set(std::move(record));
  return {};
}

}  // namespace keel::common::configs::internal
