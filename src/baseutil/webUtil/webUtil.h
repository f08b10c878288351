// The client's address of an HTTP request.
#pragma once

#include <string>

#include "baseutil/httpUtil/http.h"
#include "baseutil/netUtil/netUtil.h"

namespace keel::baseutil::webUtil {

/// The request's peer address ("ip:port", IPv6 in brackets) split into host
/// and port.
netUtil::RemoteAddrParser GetHttpAddr(const httpUtil::Request& request);

/// The host of the request's peer address, IPv6 without brackets. Forwarding
/// headers of proxies are not consulted.
std::string GetRequestIP(const httpUtil::Request& r);

}  // namespace keel::baseutil::webUtil
