// The management-centre settings: initManageCenterConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/ManagerCenterConfig";

}  // namespace

// Returns null before the first successful load and after a reset. A caller's shared_ptr keeps its
// record alive even if a reload publishes another.
std::shared_ptr<const ManageCenterConfig> GetManageCenterConfig() {
  return internal::publishedRecord<ManageCenterConfig>().Get();
}

namespace internal {

Expected<void> initManageCenterConfig(const XmlConfig& config) {
  // Publishes only when every field converts, so a failed reload leaves the previous record
  // readable.
  return loadRecord<ManageCenterConfig>(config, kPath, messages::kStartManageCenterConfig);
}

// Publishing null makes GetManageCenterConfig return null until the next load.
void resetManageCenterConfig() { publishedRecord<ManageCenterConfig>().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
