/*
 * Table-driven tests fix the exact results of the address helpers. They cover where
 * RemoteAddrParser cuts, how it strips brackets and how it saturates ports. They also cover which
 * listen addresses SplitHostPort accepts, the full error text for those it rejects, and which port
 * texts ResolvePort accepts.
 */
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
  // Ports past the 64-bit range saturate to these limits instead of failing.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // "[::1]:8080" cuts at the last colon to "[::1]", then loses its first and last characters,
  // leaving "::1". "::1" has no brackets, so it cuts to host ":" and port 1.
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", 5000},
      {"[::1]:8080", "::1", 8080},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"::1", ":", 1},                   // no brackets: split at the last colon
      {"host:", "host", 0},              // empty port
      {":80", "", 80},                   // empty host
      {"1.2.3.4:65536x", "1.2.3.4", 0},  // not a number
      {"1.2.3.4:+12", "1.2.3.4", 12},
      {"1.2.3.4:-12", "1.2.3.4", -12},
      {"1.2.3.4:-", "1.2.3.4", 0},
      {"1.2.3.4:9223372036854775807", "1.2.3.4", kMax},
      {"1.2.3.4:9223372036854775808", "1.2.3.4", kMax},
      {"1.2.3.4:99999999999999999999999", "1.2.3.4", kMax},
      {"1.2.3.4:-9223372036854775808", "1.2.3.4", kMin},
      {"1.2.3.4:-9223372036854775809", "1.2.3.4", kMin},
      {"[::1:80", "::1", 80},  // "[" only: first character dropped
      {"a[b]c:1", "[b]", 1},   // "[" anywhere drops the first, then "]" the last
      {"ab]:1", "ab]", 1},     // "]" alone is kept
  };
  for (const Case& c : cases) {
    // Labels every failure below with the address being tested.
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

  // A parser already holding values keeps them when the address has no colon.
  RemoteAddrParser filled{"1.1.1.1", 9};
  filled.parseRemoteAddr("nocolon");
  EXPECT_EQ(filled.Host, "1.1.1.1");
  EXPECT_EQ(filled.Port, 9);
}

TEST(SplitHostPort, SplitsListenAddresses) {
  struct Case {
    std::string_view Addr;
    std::string_view Host;
    std::string_view Port;
  };
  // The service name "http" passes through as text; SplitHostPort does no lookup.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {":8080", "", "8080"},
      {"", "", "80"},                     // nothing: every interface, port 80
      {"localhost:", "localhost", "80"},  // empty port
      {"[::1]:9000", "::1", "9000"},
      {"[::]:http", "::", "http"},  // a service name is kept for ResolvePort
  };
  for (const Case& c : cases) {
    const auto hp = SplitHostPort(c.Addr);
    ASSERT_TRUE(hp) << c.Addr << ": " << hp.error().Message;
    EXPECT_EQ(hp->Host, c.Host) << c.Addr;
    EXPECT_EQ(hp->Port, c.Port) << c.Addr;
  }
}

TEST(SplitHostPort, NamesWhatIsWrongWithTheAddress) {
  struct Case {
    std::string_view Addr;
    std::string_view Message;
  };
  // The whole message is compared, including its "address <a>: " prefix.
  const Case cases[] = {
      {"8080", "address 8080: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: unexpected characters after ']'"},
  };
  for (const Case& c : cases) {
    const auto hp = SplitHostPort(c.Addr);
    ASSERT_FALSE(hp) << c.Addr;
    EXPECT_EQ(hp.error().Message, c.Message);
  }
}

TEST(ResolvePort, TakesNumbersInRangeAndKnownServiceNames) {
  // 0 is accepted as a port.
  EXPECT_EQ(ResolvePort("0").value(), 0);
  EXPECT_EQ(ResolvePort("65535").value(), 65535);
  // Leading zeros are allowed while the text has at most five digits.
  EXPECT_EQ(ResolvePort("00080").value(), 80);
  EXPECT_EQ(ResolvePort("65536").error().Message, "invalid port 65536");
  // Six digits fail on length before any numeric conversion.
  EXPECT_EQ(ResolvePort("123456").error().Message, "invalid port 123456");
  EXPECT_EQ(ResolvePort("no-such-service-here").error().Message, "unknown port no-such-service-here");
  // An empty text is not all digits, so it goes to the service lookup and fails there.
  EXPECT_EQ(ResolvePort("").error().Message, "unknown port ");
}

}  // namespace
}  // namespace keel::baseutil::netUtil
