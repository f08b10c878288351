/*
 * Checks that the client address comes only from the peer address, whatever the forwarding headers
 * say.
 */
#include "baseutil/webUtil/webUtil.h"

#include <gtest/gtest.h>

namespace keel::baseutil::webUtil {
namespace {

TEST(WebUtil, TakesTheHostFromThePeerAddressOnly) {
  httpUtil::Request r;
  r.RemoteAddr = "[::1]:8080";
  // These headers would give another host if they were read.
  r.Headers = {{"X-Forwarded-For", "10.0.0.1"}, {"X-Real-IP", "10.0.0.2"}};
  const auto addr = GetHttpAddr(r);
  EXPECT_EQ(addr.Host, "::1");
  EXPECT_EQ(addr.Port, 8080);
  EXPECT_EQ(GetRequestIP(r), "::1");

  r.RemoteAddr = "10.1.2.3:5000";
  EXPECT_EQ(GetRequestIP(r), "10.1.2.3");
  // An address without a colon gives an empty host.
  r.RemoteAddr = "no-colon";
  EXPECT_EQ(GetRequestIP(r), "");
}

}  // namespace
}  // namespace keel::baseutil::webUtil
