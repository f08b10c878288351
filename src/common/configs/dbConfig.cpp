// The database and cache settings: initDbConfig.
#include "common/configs/configs.h"

#include <limits>

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/format.h"
#include "common/configs/internal/initFuncs.h"
#include "common/configs/internal/messages.h"

namespace keel::common::configs {

namespace {

// Heap-allocated and never deleted, so the record stays readable during static destruction.
// GetDbConfig, initDbConfig and resetDbConfig all share it.
internal::Published<DbConfig>& dbConfigObj() {
  static auto* p = new internal::Published<DbConfig>;
  return *p;
}

// Turns whole seconds, as read from the file, into nanoseconds.
Expected<void> scaleToNanoseconds(std::chrono::nanoseconds& d, std::string_view fieldName) {
  // After Unmarshal, the duration's count holds whole seconds, not nanoseconds; this function
  // multiplies that count by kPerSecond in place.
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t seconds = d.count();
  // The bound is checked before multiplying so the product cannot overflow. The int64 maximum
  // divided by 1e9 is 9223372036, so 9223372037 seconds fails here.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kPerSecond ||
      seconds < std::numeric_limits<std::int64_t>::min() / kPerSecond) {
    return Fail(baseutil::typeUtil::Sprintf(
        internal::messages::kFieldError, {RedisConfig::TypeName, fieldName, seconds, internal::messages::kOutOfRange}));
  }
  // For example, a file value of 5 becomes 5'000'000'000 nanoseconds.
  d = std::chrono::nanoseconds(seconds * kPerSecond);
  return {};
}

}  // namespace

std::shared_ptr<const DbConfig> GetDbConfig() { return dbConfigObj().Get(); }

namespace internal {

// Every record is read into locals and published once at the end. The first failing Unmarshal or
// scaling returns its error, and the previously published DbConfig stays.
Expected<void> initDbConfig(const XmlConfig& config) {
  baseutil::logUtilPlus::DebugLog(messages::kStartDbConfig, {});

  struct Source {
    std::string_view path;
    DBConfig record = baseutil::mysqlUtil::newMysqlConfig();
  };
  Source gameModel{"root/DbConfig/GameModel"}, admin{"root/DbConfig/AdminDB"}, user{"root/DbConfig/UserDB"},
      game{"root/DbConfig/GameDB"}, player{"root/DbConfig/PlayerDB"};
  // The records are read in this order, and the first path that fails stops the load.
  for (Source* s : {&gameModel, &admin, &user, &game, &player}) {
    if (auto r = config.Unmarshal(s->path, s->record); !r) return r;
  }
  RedisConfig redis;
  if (auto r = config.Unmarshal("root/DbConfig/RedisConfig", redis); !r) return r;
  if (auto r = scaleToNanoseconds(redis.IdleTimeout, "IdleTimeout"); !r) return r;
  if (auto r = scaleToNanoseconds(redis.DialConnectTimeout, "DialConnectTimeout"); !r) return r;

  // The constructor takes admin, user, gameModel, game, player, then redis, which is a different
  // order from the read loop.
  dbConfigObj().Set(std::make_shared<const DbConfig>(std::move(admin.record), std::move(user.record),
                                                     std::move(gameModel.record), std::move(game.record),
                                                     std::move(player.record), std::move(redis)));
  return {};
}

// Publishing null makes GetDbConfig return null, so GetDbPool and GetRedisPool then fail with "the
// settings are not loaded".
void resetDbConfig() { dbConfigObj().Set(nullptr); }

}  // namespace internal

}  // namespace keel::common::configs
