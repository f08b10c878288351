// Fuzz target for the JSON codec: any bytes are decoded; a decoded value
// must encode, and its encoding must decode to the same value and encode to
// the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/typeUtil/format.h"

namespace json = keel::baseutil::jsonUtil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = json::Unmarshal(text, 512);
  if (!decoded) {
    if (decoded.error().Message.empty()) std::abort();
    return 0;
  }
  auto encoded = json::Marshal(*decoded);
  if (!encoded) std::abort();  // decoded values are always finite
  auto again = json::Unmarshal(*encoded, 512);
  if (!again || !(*again == *decoded)) std::abort();
  auto encodedAgain = json::Marshal(*again);
  if (!encodedAgain || *encodedAgain != *encoded) std::abort();
  // The log form of any decoded value must be producible too.
  (void)keel::baseutil::typeUtil::FormatValue(*decoded);
  return 0;
}
