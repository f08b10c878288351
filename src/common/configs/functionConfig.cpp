// The feature values: initFunctionConfig.
#include "common/configs/configs.h"

#include "common/configs/internal/initFuncs.h"

namespace keel::common::configs {

namespace {

// Defaults of the feature values.
constexpr std::string_view kDefaultGameCode = "mw";
constexpr std::int64_t kDefaultMagicCopyTeamOutTime = 5;
// The account platform's test endpoint; production files name their own.
constexpr std::string_view kDefaultYRSdkUrl = "https://sdk-test.example.com/api";
constexpr std::string_view kDefaultYRSdkGameCode = "moonwell";
constexpr std::string_view kDefaultYRSdkGameId = "58";

internal::Published<FunctionConfig>& functionConfigObj() {
  static auto* p = new internal::Published<FunctionConfig>;
  return *p;
}

}  // namespace

std::shared_ptr<const FunctionConfig> GetFunctionConfig() { return functionConfigObj().Get(); }

namespace internal {

// Never fails: every value falls back to its default. The record is filled
// before it is published, so a reader during a reload never sees it half
// filled.
Expected<void> initFunctionConfig(const XmlConfig& config) {
  auto f = std::make_shared<FunctionConfig>();
  f->GameCode = config.DefaultString("root/FunctionConfig/GameCode", "Value", std::string(kDefaultGameCode));
  f->MagicCopyTeamOutTime =
      config.DefaultInt("root/FunctionConfig/MagicCopyTeamOutTime", "Value", kDefaultMagicCopyTeamOutTime);
  f->YRSdk_Url = config.DefaultString("root/FunctionConfig/YRSdk_Url", "Value", std::string(kDefaultYRSdkUrl));
  f->YRSdk_GameCode =
      config.DefaultString("root/FunctionConfig/YRSdk_GameCode", "Value", std::string(kDefaultYRSdkGameCode));
  f->YRSdk_GameId = config.DefaultString("root/FunctionConfig/YRSdk_GameId", "Value", std::string(kDefaultYRSdkGameId));
  f->YRSdk_SignKey = config.DefaultString("root/FunctionConfig/YRSdk_SignKey", "Value", "");
  functionConfigObj().Set(std::move(f));
  return {};
}

void resetFunctionConfig() { functionConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
