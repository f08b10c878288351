/*
 * Splits a request's peer address with RemoteAddrParser, and GetRequestIP keeps only its host.
 */
#include "baseutil/webUtil/webUtil.h"

namespace keel::baseutil::webUtil {

netUtil::RemoteAddrParser GetHttpAddr(const httpUtil::Request& request) {
  netUtil::RemoteAddrParser parser;
  parser.parseRemoteAddr(request.RemoteAddr);
  return parser;
}

// Makes a new parser on each call and throws the port away.
std::string GetRequestIP(const httpUtil::Request& r) { return GetHttpAddr(r).Host; }

}  // namespace keel::baseutil::webUtil
