// The monitor settings: initMonitorConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/MonitorConfig";

}  // namespace

// Returns null before a successful load and after a reset. The shared_ptr keeps the returned
// record alive through later reloads.
std::shared_ptr<const monitorConfig> GetMonitorConfig() { return internal::publishedRecord<monitorConfig>().Get(); }

namespace internal {

Expected<void> initMonitorConfig(const XmlConfig& config) {
  // Publishes only when Unmarshal succeeds; on failure the earlier record remains.
  return loadRecord<monitorConfig>(config, kPath, messages::kStartMonitorConfig);
}

// After a reset, GetMonitorConfig returns null until reloaded.
void resetMonitorConfig() { publishedRecord<monitorConfig>().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
