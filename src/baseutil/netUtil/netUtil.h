// Splitting a peer address ("host:port", "[v6]:port") into its host and port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keel::baseutil::netUtil {

/// The host and port of a peer address as the HTTP layer reports it.
struct RemoteAddrParser {
  std::string Host;        // IPv6 addresses without their brackets
  std::int64_t Port = 0;

  /// Fills Host and Port from `remoteAddr`, split at its last colon. Without
  /// a colon nothing changes. A port that is not a base-10 integer (optional
  /// sign) gives 0; one beyond the 64-bit range gives the nearest limit.
  /// Neither is reported: only the host matters to the callers.
  void parseRemoteAddr(std::string_view remoteAddr);
};

}  // namespace keel::baseutil::netUtil
