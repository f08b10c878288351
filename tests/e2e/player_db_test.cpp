// keel-player on a real MariaDB and Redis: concurrent writers, the cache in
// front of the database, and either server going away and coming back
// while the service keeps running.
#include <atomic>

#include "baseutil/mysqlUtil/mysqlUtil.h"
#include "baseutil/redisUtil/redisUtil.h"
#include "e2eSupport.h"
#include "testing/dbServers.h"

// g++ 12 warns about designated initializers that leave fields at their
// defaults, which is how these tests write a RedisConfig.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using keel::baseutil::mysqlUtil::Pool;
using keel::baseutil::typeUtil::AnyValue;
using keel::testing::DbServers;
using namespace std::chrono_literals;

// A database of its own on `servers`, dropped at the end.
class ScratchDb {
 public:
  // The name joins the process ID with a counter shared by every ScratchDb in the process, for
  // example "e2e_player_4321_1", so two scratch databases never share a name within one run. The
  // admin pool connects with an empty database name, so it can create and drop databases. Failures
  // are recorded with EXPECT because a constructor cannot stop the test; admin_ then stays null.
  explicit ScratchDb(const DbServers& servers) : servers_(servers) {
    static int n = 0;
    name_ = "e2e_player_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    auto admin = Pool::Open({servers.MysqlConnString(""), 1, 0});
    EXPECT_TRUE(admin) << admin.error().Message;
    if (admin) admin_ = *admin;
    EXPECT_TRUE(admin_ && admin_->Exec("CREATE DATABASE " + name_)) << "cannot make " << name_;
  }
  // The drop runs only when the admin pool opened, and IF EXISTS keeps it quiet when the CREATE
  // failed.
  ~ScratchDb() {
    if (admin_) admin_->Exec("DROP DATABASE IF EXISTS " + name_);
  }
  const std::string& Name() const { return name_; }
  // Each call opens a new pool on the scratch database, so the test can read and change rows
  // directly, bypassing the service and its cache.
  std::shared_ptr<Pool> Open() const { return *Pool::Open({servers_.MysqlConnString(name_), 2, 1}); }

 private:
  // Held by reference: the DbServers passed in must outlive this object.
  const DbServers& servers_;
  std::shared_ptr<Pool> admin_;
  std::string name_;
};

// keel-player (DEBUG on: every address served) on `mysql` and `redis`.
std::unique_ptr<e2e::Service> startPlayer(const DbServers& mysql, const DbServers& redis, const std::string& db,
                                          const std::string& player) {
  // The & in the MySQL options is written as &amp; because it sits inside an XML attribute. The
  // cache prefix is the database name plus a colon, so the test can rebuild a player's cache key,
  // for example "e2e_player_4321_1:ann". The `player` settings are placed inside the Player
  // element.
  const std::string extra =
      "<DbConfig><PlayerDB ConnectionString=\"" + mysql.MysqlConnString(db, "timeout=2s&amp;readTimeout=10s") +
      "\" MaxOpenConns=\"16\" MaxIdleConns=\"8\"/><RedisConfig ConnectionString=\"" + redis.RedisAddr +
      "\" MaxActive=\"16\" MaxIdle=\"8\" DialConnectTimeout=\"2\"/></DbConfig>"
      "<Player><CachePrefix>" +
      db + ":</CachePrefix>" + player + "</Player>";
  auto s = std::make_unique<e2e::Service>("keel-player", true, 0, "<Threads>16</Threads>", extra);
  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a service
  // that is not listening makes the caller's first request fail instead.
  EXPECT_TRUE(s->WaitListening()) << s->Stderr();
  return s;
}

// Exp is passed as text, so an expected value such as "15.5" is spelled exactly as the reply
// prints it.
std::string player(const std::string& name, long level, const std::string& exp) {
  return R"({"Name":")" + name + R"(","Level":)" + std::to_string(level) + R"(,"Exp":)" + exp + "}";
}

// Every test here needs the shared servers, so the process aborts when they cannot start;
// ADD_FAILURE alone would let the test continue.
DbServers& shared() {
  std::string why;
  DbServers* s = DbServers::Shared(&why);
  if (!s) {
    ADD_FAILURE() << why;
    std::abort();  // nothing else can run
  }
  return *s;
}

TEST(PlayerDb, ConcurrentAddExpEndsWithTheExactSum) {
  DbServers& servers = shared();
  ScratchDb db(servers);
  auto s = startPlayer(servers, servers, db.Name(), "<MaxLevel>100000</MaxLevel><ExpPerLevel>7</ExpPerLevel>");
  ASSERT_EQ(e2e::Http(s->Port(), "POST", "/Api/Player/Create", R"(["hero"])").Body, e2e::Ok(player("hero", 1, "0")));

  // 8 clients each make 100 AddExp calls, 800 in all, and client t adds t + 1 experience per call.
  constexpr int kClients = 8, kCalls = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      // Each thread keeps one connection for all of its calls.
      e2e::Conn conn(s->Port());
      for (int i = 0; i < kCalls; ++i) {
        // Reads between the writes keep the cache busy too.
        if (i % 10 == 0) conn.Post("/Api/Player/Get", R"(["hero"])");
        auto r = conn.Post("/Api/Player/AddExp", "[\"hero\", " + std::to_string(t + 1) + "]");
        // A reply counts as good only if it arrived and its body starts with a zero Code; rfind at
        // position 0 is a prefix test.
        if (r && r->Body.rfind(R"({"Code":0,)", 0) == 0) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), kClients * kCalls);

  // 100 x (1 + 2 + ... + 8) = 3600 experience = 514 levels of 7, and 2 over.
  auto rows = db.Open()->Query("SELECT Level, Exp FROM player WHERE Name = ?", {"hero"});
  ASSERT_TRUE(rows) << rows.error().Message;
  // The player starts at level 1, so 3600 / 7 = 514 whole levels gives level 515.
  EXPECT_EQ(rows->Rows.at(0).Get<std::int64_t>("Level"), 515);
  EXPECT_EQ(rows->Rows.at(0).Get<double>("Exp"), 2.0);
  EXPECT_EQ(e2e::Http(s->Port(), "POST", "/Api/Player/Get", R"(["hero"])").Body, e2e::Ok(player("hero", 515, "2")));

  // The pools in use show in the metrics, by their configured names.
  const std::string metrics = e2e::Http(s->Port(), "GET", "/metrics").Body;
  // The trailing space or "} " after each label set rules out longer names that share the prefix.
  // The last series must read exactly 800, one for each AddExp made.
  for (const char* series :
       {"keel_pool_open_connections{pool=\"PlayerDB\"} ", "keel_pool_idle_connections{pool=\"Redis\"} ",
        "keel_pool_waits_total{pool=\"PlayerDB\"} ", "keel_pool_wait_seconds_total{pool=\"Redis\"} ",
        "keel_api_calls_total{module=\"Player\",method=\"AddExp\",code=\"0\"} 800\n"}) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
}

TEST(PlayerDb, ReadsFillTheCacheAndWritesDropIt) {
  DbServers& servers = shared();
  ScratchDb db(servers);
  auto s = startPlayer(servers, servers, db.Name(), "<CacheSeconds>30</CacheSeconds>");
  // A separate Redis pool on the same server lets the test inspect the cache entries directly.
  auto cache = *keel::baseutil::redisUtil::Pool::Open({servers.RedisAddr});
  const std::string key = db.Name() + ":ann";
  auto post = [&](const std::string& target, const std::string& body) {
    return e2e::Http(s->Port(), "POST", target, body).Body;
  };

  ASSERT_EQ(post("/Api/Player/Create", R"(["ann"])"), e2e::Ok(player("ann", 1, "0")));
  // Create alone leaves nothing in the cache; only a read fills it.
  EXPECT_EQ(*cache->Do({"EXISTS", key}), AnyValue(std::int64_t{0}));
  EXPECT_EQ(post("/Api/Player/Get", R"(["ann"])"), e2e::Ok(player("ann", 1, "0")));
  // The cached entry stores level and experience separated by a space.
  EXPECT_EQ(*cache->Do({"GET", key}), AnyValue("1 0"));
  auto ttl = cache->Do({"TTL", key});
  // The TTL is bounded by CacheSeconds: above 0 and at most 30.
  EXPECT_GT(ttl->AsInt(), 0);
  EXPECT_LE(ttl->AsInt(), 30);

  // A changed database row is not seen while the entry lives...
  ASSERT_TRUE(db.Open()->Exec("UPDATE player SET Exp = 5 WHERE Name = 'ann'"));
  // The reply still shows Exp 0 from the cache, not the 5 written to the row.
  EXPECT_EQ(post("/Api/Player/Get", R"(["ann"])"), e2e::Ok(player("ann", 1, "0")));
  // ...and a write through the module drops it.
  EXPECT_EQ(post("/Api/Player/AddExp", R"(["ann", 10.5])"), e2e::Ok(player("ann", 1, "15.5")));
  // The AddExp reply of 15.5 is the row's 5 plus 10.5, so the write started from the database, not
  // from the cached 0; afterwards the entry is gone.
  EXPECT_EQ(*cache->Do({"EXISTS", key}), AnyValue(std::int64_t{0}));
  EXPECT_EQ(post("/Api/Player/Get", R"(["ann"])"), e2e::Ok(player("ann", 1, "15.5")));
  // The next Get fills the entry again with the new values.
  EXPECT_EQ(*cache->Do({"GET", key}), AnyValue("1 15.5"));
  // Unknown players are not cached.
  EXPECT_EQ(post("/Api/Player/Get", R"(["nobody"])"), e2e::Json(-1001, "NoSuchPlayer"));
  EXPECT_EQ(*cache->Do({"EXISTS", db.Name() + ":nobody"}), AnyValue(std::int64_t{0}));
  // Redis is shared between tests and ScratchDb drops only the database, so the key is removed
  // here.
  cache->Do({"DEL", key});
}

TEST(PlayerDb, CacheDownReadsComeFromTheDatabase) {
  DbServers& servers = shared();
  std::string why;
  // A private Redis, so stopping it leaves the shared one running for the other tests.
  auto redis = DbServers::StartPrivate("redis", &why);
  ASSERT_NE(redis, nullptr) << why;
  ScratchDb db(servers);
  auto s = startPlayer(servers, *redis, db.Name(), "");
  auto post = [&](const std::string& target, const std::string& body) {
    return e2e::Http(s->Port(), "POST", target, body).Body;
  };
  ASSERT_EQ(post("/Api/Player/Create", R"(["cat"])"), e2e::Ok(player("cat", 1, "0")));
  // This Get puts "cat" in the private cache before Redis is stopped.
  ASSERT_EQ(post("/Api/Player/Get", R"(["cat"])"), e2e::Ok(player("cat", 1, "0")));

  // With Redis down, Level 4 from the direct UPDATE shows that Get and List read the database
  // instead of failing.
  ASSERT_TRUE(redis->Stop("redis", &why)) << why;
  ASSERT_TRUE(db.Open()->Exec("UPDATE player SET Level = 4 WHERE Name = 'cat'"));
  EXPECT_EQ(post("/Api/Player/Get", R"(["cat"])"), e2e::Ok(player("cat", 4, "0")));
  EXPECT_EQ(post("/Api/Player/List", "[]"), e2e::Ok("[" + player("cat", 4, "0") + "]"));
  // A write that cannot drop the cache entry is not made.
  EXPECT_EQ(post("/Api/Player/AddExp", R"(["cat", 1])"), e2e::Json(-1005, "CacheUnavailable"));

  ASSERT_TRUE(redis->Restart("redis", &why)) << why;
  // Exp 1 rather than 2 shows that the AddExp refused with CacheUnavailable changed nothing.
  EXPECT_EQ(post("/Api/Player/AddExp", R"(["cat", 1])"), e2e::Ok(player("cat", 4, "1")));
  EXPECT_EQ(post("/Api/Player/Get", R"(["cat"])"), e2e::Ok(player("cat", 4, "1")));
  // The service is stopped first, so its logs are read only after it has ended.
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_NE(s->Logs().find("Player: cache unavailable in AddExp: redis: cannot connect to " + redis->RedisAddr),
            std::string::npos)
      << s->Logs();
}

// A private MySQL, with its own database name instead of a ScratchDb, so it can be stopped on its
// own. CacheSeconds 0 means a Get after the stop is expected to fail like the writes rather than
// be answered from Redis.
TEST(PlayerDb, DatabaseDownThenBackWithoutARestart) {
  DbServers& servers = shared();
  std::string why;
  auto mysql = DbServers::StartPrivate("mysql", &why);
  ASSERT_NE(mysql, nullptr) << why;
  auto s = startPlayer(*mysql, servers, mysql->MysqlDb, "<CacheSeconds>0</CacheSeconds>");
  auto post = [&](const std::string& target, const std::string& body) {
    return e2e::Http(s->Port(), "POST", target, body).Body;
  };
  ASSERT_EQ(post("/Api/Player/Create", R"(["dan"])"), e2e::Ok(player("dan", 1, "0")));

  ASSERT_TRUE(mysql->Stop("mysql", &why)) << why;
  // Reads and writes alike report DatabaseUnavailable; only AddExp takes a second argument.
  for (const char* method : {"Get", "AddExp", "Create"}) {
    std::string body = std::string(method) == "AddExp" ? R"(["dan", 1])" : R"(["dan"])";
    EXPECT_EQ(post(std::string("/Api/Player/") + method, body), e2e::Json(-1004, "DatabaseUnavailable")) << method;
  }
  ASSERT_TRUE(mysql->Restart("mysql", &why)) << why;
  // The same service process works again after the restart, and Exp 3 shows the refused AddExp of
  // 1 was never applied.
  EXPECT_EQ(post("/Api/Player/AddExp", R"(["dan", 3])"), e2e::Ok(player("dan", 1, "3")));
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_NE(s->Logs().find("Player: database unavailable in Get: cannot connect to the database at tcp(127.0.0.1:"),
            std::string::npos)
      << s->Logs();
}

}  // namespace
