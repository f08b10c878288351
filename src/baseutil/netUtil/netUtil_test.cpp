#include "baseutil/netUtil/netUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace keel::baseutil::netUtil {
namespace {

TEST(RemoteAddrParser, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    std::string_view Addr;
    std::string_view Host;
    std::int64_t Port;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", 5000},
      {"[::1]:8080", "::1", 8080},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"::1", ":", 1},                  // no brackets: split at the last colon
      {"host:", "host", 0},             // empty port
      {":80", "", 80},                  // empty host
      {"1.2.3.4:65536x", "1.2.3.4", 0},  // not a number
      {"1.2.3.4:+12", "1.2.3.4", 12},
      {"1.2.3.4:-12", "1.2.3.4", -12},
      {"1.2.3.4:-", "1.2.3.4", 0},
      {"1.2.3.4:9223372036854775807", "1.2.3.4", kMax},
      {"1.2.3.4:9223372036854775808", "1.2.3.4", kMax},
      {"1.2.3.4:99999999999999999999999", "1.2.3.4", kMax},
      {"1.2.3.4:-9223372036854775808", "1.2.3.4", kMin},
      {"1.2.3.4:-9223372036854775809", "1.2.3.4", kMin},
      {"[::1:80", "::1", 80},   // "[" only: first character dropped
      {"a[b]c:1", "[b]", 1},     // "[" anywhere drops the first, then "]" the last
      {"ab]:1", "ab]", 1},       // "]" alone is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Addr);
    RemoteAddrParser p;
    p.parseRemoteAddr(c.Addr);
    EXPECT_EQ(p.Host, c.Host);
    EXPECT_EQ(p.Port, c.Port);
  }
}

TEST(RemoteAddrParser, WithoutAColonNothingChanges) {
  RemoteAddrParser fresh;
  fresh.parseRemoteAddr("10.1.2.3");
  EXPECT_EQ(fresh.Host, "");
  EXPECT_EQ(fresh.Port, 0);

  RemoteAddrParser filled{"1.1.1.1", 9};
  filled.parseRemoteAddr("nocolon");
  EXPECT_EQ(filled.Host, "1.1.1.1");
  EXPECT_EQ(filled.Port, 9);
}

}  // namespace
}  // namespace keel::baseutil::netUtil
