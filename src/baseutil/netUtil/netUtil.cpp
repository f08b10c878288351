/*
 * Splits network addresses into a host and a port. parseRemoteAddr never fails: it cuts at the
 * last colon, strips brackets by position and lets parsePort saturate or zero a bad port.
 * SplitHostPort checks a listen address and reports problems through Fail. It leaves the port as
 * text, so ResolvePort can turn it into a number or look it up as a tcp service name.
 */
#include "baseutil/netUtil/netUtil.h"

#include <netdb.h>
#include <netinet/in.h>

#include <limits>

namespace keel::baseutil::netUtil {
namespace {

// Shared by both branches of SplitHostPort, so each reports the same wording.
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// A base-10 integer with an optional sign; 0 for any other text, the nearest
// limit for a number outside the 64-bit range.
std::int64_t parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign alone, or nothing, reads as 0.
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate the magnitude as unsigned; stop at the first overflow.
  constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. For 922337203685477580 followed by 9, (2^63 - 9) / 10 is
    // 922337203685477579, so the limit is returned instead of overflowing.
    if (magnitude > (maxMagnitude - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A magnitude of 2^63 cannot be negated as int64, so it maps straight to the minimum.
    return magnitude == maxMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  // 2^63 fits as unsigned but is one past int64's maximum, so it clamps.
  if (magnitude == maxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void RemoteAddrParser::parseRemoteAddr(std::string_view remoteAddr) {
  const auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return;
  Host.assign(remoteAddr.substr(0, colon));
  Port = parsePort(remoteAddr.substr(colon + 1));
  // Brackets go by position. The first character is dropped whenever any '[' is present, then the
  // last whenever a ']' remains, so "a[b]c" becomes "[b]".
  if (Host.find('[') != std::string::npos) {
    Host.erase(0, 1);
    if (Host.find(']') != std::string::npos) Host.pop_back();
  }
}

Expected<HostPort> SplitHostPort(std::string_view address) {
  // An empty address means every interface on port 80.
  if (address.empty()) return HostPort{"", "80"};
  const std::string quoted = "address " + std::string(address) + ": ";
  HostPort out;
  std::string_view rest;
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return Fail(quoted + "missing ']' in address");
    out.Host.assign(address.substr(1, end - 1));
    rest = address.substr(end + 1);
    // In "[::1]", nothing follows ']', so there is no port.
    if (rest.empty()) return Fail(quoted + std::string(kMissingPort));
    if (rest.front() != ':') return Fail(quoted + "unexpected characters after ']'");
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(quoted + std::string(kMissingPort));
    out.Host.assign(address.substr(0, colon));
    // Without brackets, a host holding a colon is ambiguous, as in "::1:80".
    if (out.Host.find(':') != std::string::npos) return Fail(quoted + std::string(kTooManyColons));
    rest = address.substr(colon + 1);
  }
  // "host:" gives port "80".
  out.Port = rest.empty() ? "80" : std::string(rest);
  return out;
}

Expected<std::uint16_t> ResolvePort(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    // The length check comes first, so stoul never sees more than five digits; "00080" passes and
    // yields 80.
    if (text.size() > 5 || std::stoul(text) > 65535) return Fail("invalid port " + text);
    return static_cast<std::uint16_t>(std::stoul(text));
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // Any other text, the empty one included, is looked up as a tcp service in a local buffer;
  // finding nothing fails.
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    return Fail("unknown port " + text);
  }
  // s_port is in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace keel::baseutil::netUtil
