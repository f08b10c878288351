// Connection pools of the configured databases and cache, by name.
#include <map>
#include <mutex>

#include "common/configs/configs.h"

namespace keel::common::configs {

namespace {

template <class Record, class PoolType>
struct Cached {
  Record record;
  std::shared_ptr<PoolType> pool;
};

struct Pools {
  std::mutex mu;
  std::map<std::string, Cached<DBConfig, baseutil::mysqlUtil::Pool>, std::less<>> databases;
  std::optional<Cached<RedisConfig, baseutil::redisUtil::Pool>> cache;
};

Pools& pools() {
  static auto* p = new Pools;
  return *p;
}

const DBConfig* recordNamed(const DbConfig& c, std::string_view name) {
  if (name == "AdminDB") return &c.AdminConfig();
  if (name == "UserDB") return &c.UserConfig();
  if (name == "GameDB") return &c.GameConfig();
  if (name == "PlayerDB") return &c.PlayerConfig();
  if (name == "GameModel") return &c.GameModelConfig();
  return nullptr;
}

}  // namespace

Expected<std::shared_ptr<baseutil::mysqlUtil::Pool>> GetDbPool(std::string_view name) {
  auto settings = GetDbConfig();
  if (!settings) return Fail("database " + std::string(name) + ": the settings are not loaded");
  const DBConfig* record = recordNamed(*settings, name);
  if (!record) {
    return Fail("no database named " + std::string(name) + " (AdminDB, UserDB, GameDB, PlayerDB or GameModel)");
  }
  if (record->ConnectionString.empty()) {
    return Fail("database " + std::string(name) + ": root/DbConfig/" + std::string(name) +
                " has no ConnectionString in config.xml");
  }
  Pools& p = pools();
  std::lock_guard lock(p.mu);
  auto it = p.databases.find(name);
  if (it != p.databases.end() && it->second.record == *record) return it->second.pool;
  auto pool = baseutil::mysqlUtil::Pool::Open(*record);
  if (!pool) return Fail("database " + std::string(name) + ": " + pool.error().Message);
  p.databases.insert_or_assign(std::string(name), Cached<DBConfig, baseutil::mysqlUtil::Pool>{*record, *pool});
  return *pool;
}

Expected<std::shared_ptr<baseutil::redisUtil::Pool>> GetRedisPool() {
  auto settings = GetDbConfig();
  if (!settings) return Fail("redis: the settings are not loaded");
  const RedisConfig& record = settings->GetRedisConfig();
  if (record.ConnectionString.empty()) {
    return Fail("redis: root/DbConfig/RedisConfig has no ConnectionString in config.xml");
  }
  Pools& p = pools();
  std::lock_guard lock(p.mu);
  if (p.cache && p.cache->record == record) return p.cache->pool;
  auto pool = baseutil::redisUtil::Pool::Open(record);
  if (!pool) return Unexpected(pool.error());
  p.cache = Cached<RedisConfig, baseutil::redisUtil::Pool>{record, *pool};
  return *pool;
}

void ResetPoolsForTesting() {
  Pools& p = pools();
  std::lock_guard lock(p.mu);
  p.databases.clear();
  p.cache.reset();
}

}  // namespace keel::common::configs
