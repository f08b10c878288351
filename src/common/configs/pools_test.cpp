// Tests of the database and cache pools reached through the settings.
#include <gtest/gtest.h>

#include "baseutil/logUtil/logUtil.h"
#include "common/configs/configs.h"
#include "testing/dbServers.h"
#include "testing/testing.h"

namespace keel::common::configs {
namespace {

// Settings and pools are reset both before and after each test, so every test starts with nothing
// loaded and no cached pool.
class PoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    ResetPoolsForTesting();
    std::string why;
    // Shared returns null and writes the reason into `why` when the test servers are unavailable.
    // The assert then stops the test with that reason.
    servers_ = keel::testing::DbServers::Shared(&why);
    ASSERT_NE(servers_, nullptr) << why;
  }
  void TearDown() override {
    ResetPoolsForTesting();
    ResetForTesting();
    baseutil::logUtil::ResetForTesting();
  }

  // Loads a settings file whose PlayerDB and cache are the test servers.
  void load(int maxOpen, int redisDb) {
    // PlayerDB points at the test MySQL server with the given MaxOpenConns. GameDB carries an
    // unknown "nope" parameter so its open fails. AdminDB is absent, leaving its ConnectionString
    // empty. Redis uses the given database number.
    keel::testing::WriteFile(
        dir_ / "config.xml",
        "<root><WerbServerAddress>127.0.0.1:8080</WerbServerAddress><GrpcServerAddress>x</GrpcServerAddress>"
        "<BigGroupId>1</BigGroupId><FightServerAddress>x</FightServerAddress><EsUrls>x</EsUrls>"
        "<BaseDay>1</BaseDay><DbConfig><PlayerDB ConnectionString=\"" +
            servers_->MysqlConnString(servers_->MysqlDb) + "\" MaxOpenConns=\"" + std::to_string(maxOpen) +
            "\" MaxIdleConns=\"1\"/><GameDB ConnectionString=\"keel:pw@tcp(db:3306)/game?nope=1\"/>"
            "<RedisConfig ConnectionString=\"" +
            servers_->RedisAddr + "\" Database=\"" + std::to_string(redisDb) + "\" MaxIdle=\"1\"/></DbConfig></root>");
    auto r = Load((dir_ / "config.xml").string());
    ASSERT_TRUE(r) << r.error().Message;
  }

  keel::testing::DbServers* servers_ = nullptr;
  keel::testing::TempDir dir_;
};

TEST_F(PoolsTest, ByNameFromTheCurrentRecord) {
  auto before = GetDbPool("PlayerDB");
  // Before load, GetDbConfig is null, so the "not loaded" branch answers.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message, "database PlayerDB: the settings are not loaded");

  load(3, 0);
  auto player = GetDbPool("PlayerDB");
  ASSERT_TRUE(player) << player.error().Message;
  // The pool opens lazily: the connection count stays 0 until the first query.
  EXPECT_EQ((*player)->Stats().Open, 0);  // nothing connects before the first call
  auto one = (*player)->Query("SELECT 1 AS one");
  ASSERT_TRUE(one) << one.error().Message;
  EXPECT_EQ(one->Rows.at(0).Get<int>("one"), 1);
  EXPECT_EQ(GetDbPool("PlayerDB")->get(), player->get());  // the same pool while the record stays

  struct Case {
    std::string name, message;
  } failures[] = {
      {"AdminDB", "database AdminDB: root/DbConfig/AdminDB has no ConnectionString in config.xml"},
      {"GameDB", "database GameDB: bad database connection string: unknown parameter \"nope\""},
      {"playerdb", "no database named playerdb (AdminDB, UserDB, GameDB, PlayerDB or GameModel)"},
  };
  // Only the leading part of each message is compared, so text appended after the expected message
  // does not fail the case.
  for (const Case& c : failures) {
    auto got = GetDbPool(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message.substr(0, c.message.size()), c.message) << got.error().Message;
  }

  auto cache = GetRedisPool();
  ASSERT_TRUE(cache) << cache.error().Message;
  ASSERT_TRUE((*cache)->Do({"PING"}));
  // A second call returns the same cached cache pool while the record is unchanged.
  EXPECT_EQ(GetRedisPool()->get(), cache->get());
}

TEST_F(PoolsTest, ReloadWithAChangedRecordGivesANewPool) {
  load(3, 0);
  auto oldDb = *GetDbPool("PlayerDB");
  auto oldCache = *GetRedisPool();
  ASSERT_TRUE(oldDb->Query("SELECT 1"));

  // Reloading an identical file produces equal records, so both cached pools are reused.
  load(3, 0);  // the same records: the same pools
  EXPECT_EQ(GetDbPool("PlayerDB")->get(), oldDb.get());
  EXPECT_EQ(GetRedisPool()->get(), oldCache.get());

  // Changing MaxOpenConns and the Redis database makes both records differ, which forces new
  // pools.
  load(5, 2);
  auto newDb = *GetDbPool("PlayerDB");
  auto newCache = *GetRedisPool();
  EXPECT_NE(newDb.get(), oldDb.get());
  EXPECT_EQ(newDb->Config().MaxOpenConns, 5);
  EXPECT_NE(newCache.get(), oldCache.get());
  EXPECT_EQ(newCache->Config().Database, 2);
  // A caller that still holds the old pools finishes on them.
  EXPECT_TRUE(oldDb->Query("SELECT 1"));
  EXPECT_TRUE(oldCache->Do({"PING"}));
}

}  // namespace
}  // namespace keel::common::configs
