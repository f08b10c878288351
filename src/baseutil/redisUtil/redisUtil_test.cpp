// Tests of the Redis pool against a real redis-server (testing/dbServers.h
// says where it comes from).
#include "baseutil/redisUtil/redisUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testing/dbServers.h"

// g++ 12 warns about designated initializers that leave fields at their
// defaults, which is how these tests write a RedisConfig.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace keel::baseutil::redisUtil {
namespace {

using namespace std::chrono_literals;
using keel::testing::DbServers;
using typeUtil::AnyValue;
using typeUtil::List;

// Each bad address fails inside Open, before any connection is made, and the listed reason appears
// in the message.
TEST(RedisPool, AddressMustBeHostAndPort) {
  struct Case {
    std::string addr, message;
  } cases[] = {
      {"", "no port"},
      {"localhost", "no port"},
      {":6379", "no host"},
      {"127.0.0.1:", "not a number from 1 to 65535"},
      {"127.0.0.1:70000", "not a number from 1 to 65535"},
      {"::1:6379", "[address]:port"},
  };
  for (const Case& c : cases) {
    auto p = Pool::Open(RedisConfig{.ConnectionString = c.addr});
    ASSERT_FALSE(p) << c.addr;
    EXPECT_NE(p.error().Message.find(c.message), std::string::npos) << c.addr << ": " << p.error().Message;
  }
  // Succeeds with no server needed, because Open only parses the address.
  EXPECT_TRUE(Pool::Open(RedisConfig{"[::1]:6379"}));
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    servers_ = DbServers::Shared(&why);
    ASSERT_NE(servers_, nullptr) << why;
    // Keys carry the process id and the test name, so runs that share one server do not touch each
    // other's keys.
    prefix_ =
        "t" + std::to_string(getpid()) + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  // Fills in the test server's address; if Open refuses, it records a test failure and returns
  // null.
  std::shared_ptr<Pool> pool(RedisConfig c) {
    c.ConnectionString = servers_->RedisAddr;
    auto p = Pool::Open(c);
    EXPECT_TRUE(p) << p.error().Message;
    return p ? *p : nullptr;
  }
  std::string key(std::string_view k) const { return prefix_ + std::string(k); }

  DbServers* servers_ = nullptr;
  std::string prefix_;
};

TEST_F(RedisTest, RepliesAsValuesAndBinarySafeArguments) {
  auto r = pool({.MaxActive = 2, .MaxIdle = 2});
  const std::string k = key("bin"), n = key("n"), l = key("list");
  // Eight bytes with a NUL, CR LF, '$' and 0xFF; sent as bulk strings, they come back unchanged.
  const std::string binary("a\0b\r\n$3\xff", 8);
  EXPECT_EQ(*r->Do({"SET", k, binary}), AnyValue("OK"));
  EXPECT_EQ(*r->Do({"GET", k}), AnyValue(binary));
  EXPECT_EQ(*r->Do({"GET", key("missing")}), AnyValue());
  EXPECT_EQ(*r->Do({"INCRBY", n, "41"}), AnyValue(std::int64_t{41}));
  EXPECT_EQ(*r->Do({"RPUSH", l, "x", "", "z"}), AnyValue(std::int64_t{3}));
  EXPECT_EQ(*r->Do({"LRANGE", l, "0", "-1"}), AnyValue(List{"x", "", "z"}));
  auto wrong = r->Do({"INCR", k});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message.find("ERR value is not an integer"), std::string::npos) << wrong.error().Message;
  auto unknown = r->Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown);
  // Error replies leave the connection usable.
  EXPECT_EQ(r->Stats().Discarded, 0);

  // Only the INCR on the binary value fails, as entry 2. The others still run: SET gives OK, INCR
  // gives 2, GET gives the text "2".
  std::vector<Command> batch{{"SET", n, "1"}, {"INCR", n}, {"INCR", k}, {"GET", n}};
  auto replies = r->Pipeline(batch);
  ASSERT_TRUE(replies) << replies.error().Message;
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ(*(*replies)[0], AnyValue("OK"));
  EXPECT_EQ(*(*replies)[1], AnyValue(std::int64_t{2}));
  EXPECT_FALSE((*replies)[2]);
  EXPECT_EQ(*(*replies)[3], AnyValue("2"));
  // Every call returned its connection before the next one started, so a single connection served
  // them all.
  EXPECT_EQ(r->Stats().Open, 1);
  r->Do({"DEL", k, n, l});
}

TEST_F(RedisTest, DatabaseIsSelectedAndWrongPasswordRefused) {
  // Two pools on one server, databases 3 and 0: a key set in 3 is not seen from 0.
  auto db3 = pool({.Database = 3, .MaxIdle = 1});
  ASSERT_TRUE(db3->Do({"SET", key("where"), "three"}));
  auto db0 = pool({.MaxIdle = 1});
  EXPECT_EQ(*db0->Do({"GET", key("where")}), AnyValue());
  EXPECT_EQ(*db3->Do({"GET", key("where")}), AnyValue("three"));
  db3->Do({"DEL", key("where")});

  // The server has no password, so AUTH gets an error reply, and dial turns it into the call's
  // failure.
  auto authed = pool({.Password = "not-set-on-this-server"});
  auto refused = authed->Do({"PING"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message.find("AUTH refused"), std::string::npos) << refused.error().Message;
  // The server refuses SELECT with this database number, and the call fails with that reply.
  auto badDb = pool({.Database = 100000});
  auto r = badDb->Do({"PING"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message.find("SELECT 100000 refused"), std::string::npos) << r.error().Message;
}

TEST_F(RedisTest, LimitsAndIdleTimeout) {
  // DialConnectTimeout of 300 ms also bounds the wait for a free connection.
  auto r = pool({.MaxActive = 2, .MaxIdle = 1, .IdleTimeout = 200ms, .DialConnectTimeout = 300ms});
  // Two blocking pops hold both connections for a second.
  auto hold = [&] { return std::async(std::launch::async, [&] { return r->Do({"BLPOP", key("never"), "1"}); }); };
  auto a = hold(), b = hold();
  // Polls for up to about 5 s until both pops hold a connection.
  for (int i = 0; i < 5000 && r->Stats().InUse < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(r->Stats().InUse, 2);  // the pops end on their own within a second
  // Waits 300 ms for one of the two held connections, then fails and counts one WaitTimeout.
  auto third = r->Do({"PING"});
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Message.find("all 2 connections (MaxActive) stayed in use"), std::string::npos)
      << third.error().Message;
  EXPECT_EQ(r->Stats().WaitTimeouts, 1);
  EXPECT_EQ(*a.get(), AnyValue());  // timed out: nil
  EXPECT_EQ(*b.get(), AnyValue());
  PoolStats s = r->Stats();
  // When the pops finish, MaxIdle 1 keeps one connection and closes the other; that close is not
  // counted as Discarded.
  EXPECT_EQ(s.Idle, 1);  // MaxIdle
  EXPECT_EQ(s.Open, 1);

  auto id = r->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id);
  // CLIENT ID belongs to a server connection, so equal IDs show that the idle connection was
  // reused.
  EXPECT_EQ(*r->Do({"CLIENT", "ID"}), *id);  // reused while fresh
  std::this_thread::sleep_for(400ms);        // longer than IdleTimeout
  auto later = r->Do({"CLIENT", "ID"});
  ASSERT_TRUE(later);
  EXPECT_NE(*later, *id);
  // acquire finds the expired connection and discards it; this is the only discard in the test.
  EXPECT_EQ(r->Stats().Discarded, 1);
}

TEST_F(RedisTest, KilledConnectionIsReplaced) {
  auto r = pool({.MaxIdle = 2});
  auto id = r->Do({"CLIENT", "ID"});
  ASSERT_TRUE(id);
  auto other = pool({});
  // A second pool kills the first pool's idle connection on the server side.
  ASSERT_TRUE(other->Do({"CLIENT", "KILL", "ID", std::to_string(id->AsInt())}));
  // Gives the close time to reach the client socket, so looksAlive sees it as readable and the
  // pool dials a new connection instead of failing.
  std::this_thread::sleep_for(100ms);
  auto next = r->Do({"CLIENT", "ID"});
  ASSERT_TRUE(next) << next.error().Message;
  EXPECT_NE(*next, *id);
}

TEST(RedisRecovery, ServerDownFailsFastThenRecovers) {
  std::string why;
  // A private server, since this test stops and restarts it.
  auto own = DbServers::StartPrivate("redis", &why);
  ASSERT_NE(own, nullptr) << why;
  auto r = *Pool::Open({.ConnectionString = own->RedisAddr, .MaxIdle = 2, .DialConnectTimeout = 1s});
  ASSERT_TRUE(r->Do({"SET", "k", "v"}));

  // The server drops a connection whose bulk is over its limit while the
  // rest of the command is still being written: the call fails, and the
  // connection is replaced.
  ASSERT_TRUE(r->Do({"CONFIG", "SET", "proto-max-bulk-len", "1mb"}));
  // 32 MiB against a 1 MB bulk limit. However the cut is detected, the call fails, and the next
  // call runs on a new connection.
  const std::string big(32 << 20, 'x');
  auto cut = r->Do({"SET", "big", big});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message.rfind("redis: ", 0), 0u) << cut.error().Message;
  EXPECT_EQ(*r->Do({"GET", "k"}), AnyValue("v"));

  ASSERT_TRUE(own->Stop("redis", &why)) << why;
  auto down = r->Do({"GET", "k"});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message.find("redis: cannot connect to " + own->RedisAddr), std::string::npos)
      << down.error().Message;
  // The failed dial gave its slot back, so no connection is counted as open.
  EXPECT_EQ(r->Stats().Open, 0);
  ASSERT_TRUE(own->Restart("redis", &why)) << why;
  auto back = r->Do({"GET", "k"});
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, AnyValue());  // nothing is saved across the restart
}

}  // namespace
}  // namespace keel::baseutil::redisUtil
