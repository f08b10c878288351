// The HTTP server limits: initWebServerConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "baseutil/typeUtil/format.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/WebServer";
// A time-out longer than a year is a typing error, and one near the integer
// limit would overflow the timer's nanoseconds.
constexpr std::int64_t kMaxTimeoutSeconds = 365LL * 24 * 3600;
constexpr std::string_view kFieldError = "读取字段失败, DataType:%s FieldName:%s Value:%v 错误信息:%v ";
constexpr std::string_view kTimeoutRange = "a time-out must be at most 31536000 seconds";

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
  const std::pair<std::string_view, std::int64_t> timeouts[] = {{"ReadHeaderTimeout", record->ReadHeaderTimeout},
                                                                {"ReadTimeout", record->ReadTimeout},
                                                                {"WriteTimeout", record->WriteTimeout},
                                                                {"IdleTimeout", record->IdleTimeout}};
  for (const auto& [name, value] : timeouts) {
    if (value > kMaxTimeoutSeconds) {
      return Fail(baseutil::typeUtil::Sprintf(
          kFieldError, {baseutil::typeUtil::AnyValue(WebServerConfig::TypeName), baseutil::typeUtil::AnyValue(name),
                        baseutil::typeUtil::AnyValue(value), baseutil::typeUtil::AnyValue(kTimeoutRange)}));
    }
  }
  webServerConfigObj().Set(std::move(record));
  return {};
}

void resetWebServerConfig() { webServerConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
