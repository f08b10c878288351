// The connection settings of a Redis cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "baseutil/configUtil/configUtil.h"

namespace keel::baseutil::redisUtil {

/// Connection settings of a Redis cache. The two durations are counted in
/// nanoseconds; the settings file gives them in whole seconds and the
/// loader scales them.
struct RedisConfig {
  std::string ConnectionString;
  std::string Password;
  std::int64_t Database = 0;
  std::int64_t MaxActive = 0;
  std::int64_t MaxIdle = 0;
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds DialConnectTimeout{0};

  static constexpr std::string_view TypeName = "RedisConfig";
  static constexpr auto Fields() {
    return std::array{
        configUtil::Field<&RedisConfig::ConnectionString>("ConnectionString"),
        configUtil::Field<&RedisConfig::Password>("Password"),
        configUtil::Field<&RedisConfig::Database>("Database"),
        configUtil::Field<&RedisConfig::MaxActive>("MaxActive"),
        configUtil::Field<&RedisConfig::MaxIdle>("MaxIdle"),
        configUtil::Field<&RedisConfig::IdleTimeout>("IdleTimeout"),
        configUtil::Field<&RedisConfig::DialConnectTimeout>("DialConnectTimeout"),
    };
  }

  bool operator==(const RedisConfig&) const = default;
};

}  // namespace keel::baseutil::redisUtil
