// The client allow-list entries of the settings file: initAllowedIpsConfig.
#include "common/configs/configs.h"

#include "baseutil/stringUtil/stringUtil.h"
#include "common/configs/internal/initFuncs.h"

namespace keel::common::configs {

namespace {

constexpr std::string_view kPath = "root/AllowedIps";

internal::Published<std::vector<std::string>>& allowedIpsObj() {
  static auto* p = new internal::Published<std::vector<std::string>>;
  return *p;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::shared_ptr<const std::vector<std::string>> GetAllowedIps() { return allowedIpsObj().Get(); }

namespace internal {

// Optional: a missing element gives an empty list. Entries are separated by
// commas; blanks around them are dropped, and so are empty entries.
std::vector<std::string> parseAllowedIps(const XmlConfig& config) {
  const std::string text = config.DefaultString(kPath, "", "");
  std::vector<std::string> out;
  auto* list = &out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::size_t b = start, e = end;
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    if (e > b) list->emplace_back(text.substr(b, e - b));
    start = end + 1;
  }
  return out;
}

Expected<void> initAllowedIpsConfig(const XmlConfig& config) {
  allowedIpsObj().Set(std::make_shared<const std::vector<std::string>>(parseAllowedIps(config)));
  return {};
}

void resetAllowedIpsConfig() { allowedIpsObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
