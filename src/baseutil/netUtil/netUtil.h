// Splitting a peer address ("host:port", "[v6]:port") into its host and
// port, and a listen address into the parts a listener binds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::netUtil {

/// The host and port of a peer address as the HTTP layer reports it.
struct RemoteAddrParser {
  std::string Host;  // IPv6 addresses without their brackets
  std::int64_t Port = 0;

  /// Fills Host and Port from `remoteAddr`, split at its last colon. Without
  /// a colon nothing changes. A port that is not a base-10 integer (optional
  /// sign) gives 0; one beyond the 64-bit range gives the nearest limit.
  /// Neither is reported: only the host matters to the callers.
  void parseRemoteAddr(std::string_view remoteAddr);
};

/// A listen address split into host and port, both as written.
struct HostPort {
  std::string Host;  // empty: every interface; IPv6 without its brackets
  std::string Port;
};

/// Splits a listen address ("host:port", "[v6]:port", ":port"). An empty
/// address, or an empty port, means port "80". Fails with "address <a>:
/// missing port in address" (also "too many colons in address", "missing
/// ']' in address", "unexpected characters after ']'").
Expected<HostPort> SplitHostPort(std::string_view address);

/// A port number (0-65535) or a service name such as "http" (looked up in
/// the system's services table). Fails with "invalid port <p>" or "unknown
/// port <p>".
Expected<std::uint16_t> ResolvePort(const std::string& text);

}  // namespace keel::baseutil::netUtil
