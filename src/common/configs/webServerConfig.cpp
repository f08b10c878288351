// The HTTP server limits: initWebServerConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/WebServer";

internal::Published<WebServerConfig>& webServerConfigObj() {
  static auto* p = new internal::Published<WebServerConfig>;
  return *p;
}

}  // namespace

std::shared_ptr<const WebServerConfig> GetWebServerConfig() { return webServerConfigObj().Get(); }

namespace internal {

// The element is optional: a missing one (or field) leaves the server's
// defaults (0). Only a value that is not an integer fails.
Expected<void> initWebServerConfig(const XmlConfig& config) {
  auto record = std::make_shared<WebServerConfig>();
  if (auto r = config.Unmarshal(kPath, *record); !r) return r;
  webServerConfigObj().Set(std::move(record));
  return {};
}

void resetWebServerConfig() { webServerConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
