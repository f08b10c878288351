// Connection pools of the configured databases and cache, by name.
#include <chrono>
#include <map>
#include <mutex>

#include "baseutil/metricsUtil/metricsUtil.h"

#include "common/configs/configs.h"

namespace keel::common::configs {

namespace {

// Keeps the record a pool was opened with next to that pool. A later call compares the current
// record against it to decide whether the pool can be reused.
template <class Record, class PoolType>
struct Cached {
  Record record;
  std::shared_ptr<PoolType> pool;
};

// Every field is read and written only under mu. The std::less<> comparator lets find take the
// string_view name without building a string.
struct Pools {
  std::mutex mu;
  std::map<std::string, Cached<DBConfig, baseutil::mysqlUtil::Pool>, std::less<>> databases;
  // Stays empty until the first successful GetRedisPool, and again after ResetPoolsForTesting.
  std::optional<Cached<RedisConfig, baseutil::redisUtil::Pool>> cache;
};

// Never deleted, so the metric callbacks can still lock it at any exposition.
Pools& pools() {
  static auto* p = new Pools;
  return *p;
}

// The pool figures, read at each exposition from the pools open now, one
// series per configured name ("PlayerDB", ..., "Redis"). Registered with
// the first pool.
void registerPoolMetrics() {
  // Every successful pool open calls this function, but call_once registers the five series only
  // the first time.
  static std::once_flag once;
  std::call_once(once, [] {
    namespace metricsUtil = baseutil::metricsUtil;
    using metricsUtil::Sample;
    using metricsUtil::Type;
    struct Figure {
      Type type;
      const char* name;
      const char* help;
      double (*value)(std::int64_t open, std::int64_t inUse, std::int64_t idle, std::int64_t waits,
                      std::chrono::nanoseconds waitTime);
    };
    // Each figure picks one stats value. The wait time becomes fractional seconds, so 1500ms reads
    // as 1.5.
    static constexpr Figure kFigures[] = {
        {Type::Gauge, "keel_pool_open_connections", "Open connections of a database or cache pool.",
         [](auto open, auto, auto, auto, auto) { return double(open); }},
        {Type::Gauge, "keel_pool_in_use_connections", "Connections of a pool lent to a call.",
         [](auto, auto inUse, auto, auto, auto) { return double(inUse); }},
        {Type::Gauge, "keel_pool_idle_connections", "Connections of a pool kept for the next call.",
         [](auto, auto, auto idle, auto, auto) { return double(idle); }},
        {Type::Counter, "keel_pool_waits_total", "Calls that found their pool full and waited.",
         [](auto, auto, auto, auto waits, auto) { return double(waits); }},
        {Type::Counter, "keel_pool_wait_seconds_total", "Time calls waited for a pool connection, in seconds.",
         [](auto, auto, auto, auto, auto t) { return std::chrono::duration<double>(t).count(); }},
    };
    for (const Figure& f : kFigures) {
      // The callback locks mu so the pool set cannot change mid-walk. The label is the map key for
      // databases and "Redis" for the cache.
      metricsUtil::Default().AddFunc(f.type, f.name, f.help, {"pool"}, [value = f.value](std::vector<Sample>& out) {
        Pools& p = pools();
        std::lock_guard lock(p.mu);
        for (const auto& [name, c] : p.databases) {
          const auto s = c.pool->Stats();
          out.push_back({{name}, value(s.Open, s.InUse, s.Idle, s.Waits, s.WaitTime)});
        }
        if (p.cache) {
          const auto s = p.cache->pool->Stats();
          out.push_back({{"Redis"}, value(s.Open, s.InUse, s.Idle, s.Waits, s.WaitTime)});
        }
      });
    }
  });
}

// The match is exact and case-sensitive: "playerdb" gives nullptr.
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
  // The current record is read on each call, so a reload takes effect on the next call.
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
  // A cached pool is reused only while its stored record equals the current one. A changed record
  // opens a new pool and replaces the entry, while callers holding the old shared_ptr keep using
  // it.
  if (it != p.databases.end() && it->second.record == *record) return it->second.pool;
  // The open runs under mu. If it fails, the existing entry for this name is left untouched.
  auto pool = baseutil::mysqlUtil::Pool::Open(*record);
  if (!pool) return Fail("database " + std::string(name) + ": " + pool.error().Message);
  // Metrics are registered only once a pool has actually opened.
  registerPoolMetrics();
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
  // The Redis open error is passed on unchanged, without the name prefix that database errors get.
  if (!pool) return Unexpected(pool.error());
  registerPoolMetrics();
  p.cache = Cached<RedisConfig, baseutil::redisUtil::Pool>{record, *pool};
  return *pool;
}

// Drops the cached entries only; pools still held by callers stay alive through their shared_ptrs.
void ResetPoolsForTesting() {
  Pools& p = pools();
  std::lock_guard lock(p.mu);
  p.databases.clear();
  p.cache.reset();
}

}  // namespace keel::common::configs
