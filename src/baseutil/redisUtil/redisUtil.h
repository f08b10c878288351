// Redis caches: the settings record (RedisConfig) and a pool of
// connections opened from it on hiredis.
//
//   auto pool = redisUtil::Pool::Open(config);      // checks the address, connects lazily
//   auto v = (*pool)->Do({"GET", key});            // nil, integer, text or list
//   if (!v) ...v.error().Message...                // a server error reply or a failed connection
//
// Arguments are sent as binary-safe bulk strings. Every call is safe from
// any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/poolUtil/poolUtil.h"
#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"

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

/// Counters of a pool, as of one moment.
using PoolStats = poolUtil::PoolStats;

/// One command: its name and arguments, each any bytes.
using Command = std::vector<std::string_view>;

/// A pool of connections to one Redis server. At most MaxActive connections
/// (0 or less: no limit); at most MaxIdle kept between calls (0 or less:
/// none), each closed instead of reused once it has been idle longer than
/// IdleTimeout (0: no limit). A connection is dialled within
/// DialConnectTimeout (0: 5 s) and each command's reply is awaited at most
/// CommandTimeout; a call that finds the pool full waits at most
/// DialConnectTimeout (0: 5 s), then fails. A new connection sends AUTH
/// when Password is set and SELECT when Database is not 0. A connection
/// that broke is closed; a command that could not be written at all (the
/// connection was already dead) is sent once more on a new connection.
/// Opening a pool makes the process ignore SIGPIPE (unless it installed a
/// handler of its own), so that a write to a closed connection is an error
/// instead of the end of the process.
class Pool {
 public:
  /// The wait for each reply.
  static constexpr std::chrono::seconds CommandTimeout{10};

  /// A pool for `config`; checks the address ("host:port" or
  /// "[v6 address]:port"), connects nothing.
  static Expected<std::shared_ptr<Pool>> Open(const RedisConfig& config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Runs one command. Its reply as an any-value: nil is the empty value,
  /// an integer an int64, a bulk or status reply a text, an array a list
  /// (an error inside an array is its text). An error reply is the
  /// failure, with the server's text.
  Expected<typeUtil::AnyValue> Do(std::initializer_list<std::string_view> command) {
    return Do(std::span<const std::string_view>(command.begin(), command.size()));
  }
  Expected<typeUtil::AnyValue> Do(std::span<const std::string_view> command);

  /// Sends every command in one write and reads their replies in order: one
  /// round trip. The outer failure is a connection failure; each command's
  /// own error reply is its entry's failure.
  Expected<std::vector<Expected<typeUtil::AnyValue>>> Pipeline(std::span<const Command> commands);

  PoolStats Stats() const;
  const RedisConfig& Config() const;

  struct Core;

 private:
  explicit Pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace keel::baseutil::redisUtil
