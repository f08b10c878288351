#include "baseutil/netUtil/netUtil.h"

#include <limits>

namespace keel::baseutil::netUtil {
namespace {

// A base-10 integer with an optional sign; 0 for any other text, the nearest
// limit for a number outside the 64-bit range.
std::int64_t parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate the magnitude as unsigned; stop at the first overflow.
  constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (maxMagnitude - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude == maxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == maxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void RemoteAddrParser::parseRemoteAddr(std::string_view remoteAddr) {
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return;
  Host.assign(remoteAddr.substr(0, colon));
  Port = parsePort(remoteAddr.substr(colon + 1));
  if (Host.find('[') != std::string::npos) {
    Host.erase(0, 1);
    if (Host.find(']') != std::string::npos) Host.pop_back();
  }
}

}  // namespace keel::baseutil::netUtil
