// The service's process-wide settings, read by the request path and by the
// hosted API modules, and their loading from "config.xml". Every accessor is
// safe to call from any thread, also while a reload replaces the values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/mysqlUtil/mysqlUtil.h"
#include "baseutil/redisUtil/redisUtil.h"
#include "baseutil/typeUtil/error.h"

namespace keel::common::configs {

using baseutil::mysqlUtil::DBConfig;
using baseutil::redisUtil::RedisConfig;

// Base values (empty, zero or false before "config.xml" is loaded).
bool DEBUG();
std::string WerbServerAddress();
std::string GrpcServerAddress();
std::int64_t BigGroupId();
std::int64_t TagId();
std::string FightServerAddress();
std::string EsUrls();
std::int64_t BaseDay();

// Setters used by the loader (and by tests of code that reads the values).
void SetDEBUG(bool v);
void SetWerbServerAddress(std::string v);
void SetGrpcServerAddress(std::string v);
void SetBigGroupId(std::int64_t v);
void SetTagId(std::int64_t v);
void SetFightServerAddress(std::string v);
void SetEsUrls(std::string v);
void SetBaseDay(std::int64_t v);

/// The database and cache settings: five databases and one Redis cache.
class DbConfig {
 public:
  DbConfig(DBConfig adminConfig, DBConfig userConfig, DBConfig gameModelConfig, DBConfig gameConfig,
           DBConfig playerConfig, RedisConfig redisConfig)
      : adminConfig_(std::move(adminConfig)),
        userConfig_(std::move(userConfig)),
        gameModelConfig_(std::move(gameModelConfig)),
        gameConfig_(std::move(gameConfig)),
        playerConfig_(std::move(playerConfig)),
        redisConfig_(std::move(redisConfig)) {}

  const DBConfig& AdminConfig() const { return adminConfig_; }
  const DBConfig& UserConfig() const { return userConfig_; }
  const DBConfig& GameModelConfig() const { return gameModelConfig_; }
  const DBConfig& GameConfig() const { return gameConfig_; }
  const DBConfig& PlayerConfig() const { return playerConfig_; }
  const RedisConfig& GetRedisConfig() const { return redisConfig_; }

 private:
  DBConfig adminConfig_;
  DBConfig userConfig_;
  DBConfig gameModelConfig_;
  DBConfig gameConfig_;
  DBConfig playerConfig_;
  RedisConfig redisConfig_;
};

/// Feature values, each with a default when the file has none.
struct FunctionConfig {
  std::string GameCode;
  std::int64_t MagicCopyTeamOutTime = 0;
  std::string YRSdk_Url;       // endpoint of the account platform's SDK
  std::string YRSdk_GameCode;  // game code used with it
  std::string YRSdk_GameId;    // game id used with it
  std::string YRSdk_SignKey;   // its signing key (20 hexadecimal characters); no built-in value
};

struct ManageCenterConfig {
  std::string ManageCenterAPIUrl;
  std::string GroupType;
  std::int32_t RefreshInterval = 0;

  static constexpr std::string_view TypeName = "ManageCenterConfig";
  static constexpr auto Fields() {
    return std::array{
        baseutil::configUtil::Field<&ManageCenterConfig::ManageCenterAPIUrl>("ManageCenterAPIUrl"),
        baseutil::configUtil::Field<&ManageCenterConfig::GroupType>("GroupType"),
        baseutil::configUtil::Field<&ManageCenterConfig::RefreshInterval>("RefreshInterval"),
    };
  }
};

struct monitorConfig {
  std::string ServerIP;
  std::string ServerName;
  std::int64_t Interval = 0;

  static constexpr std::string_view TypeName = "monitorConfig";
  static constexpr auto Fields() {
    return std::array{
        baseutil::configUtil::Field<&monitorConfig::ServerIP>("ServerIP"),
        baseutil::configUtil::Field<&monitorConfig::ServerName>("ServerName"),
        baseutil::configUtil::Field<&monitorConfig::Interval>("Interval"),
    };
  }
};

struct LogMgrConfig {
  std::string GroupId;
  std::string GroupSecret;
  std::string ProductId;

  static constexpr std::string_view TypeName = "LogMgrConfig";
  static constexpr auto Fields() {
    return std::array{
        baseutil::configUtil::Field<&LogMgrConfig::GroupId>("GroupId"),
        baseutil::configUtil::Field<&LogMgrConfig::GroupSecret>("GroupSecret"),
        baseutil::configUtil::Field<&LogMgrConfig::ProductId>("ProductId"),
    };
  }
};

/// Limits of the HTTP server (optional element root/WebServer). Times are in
/// seconds; 0 (or a field left out) means the server's own default.
struct WebServerConfig {
  std::int64_t ReadHeaderTimeout = 0;
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
  std::int64_t IdleTimeout = 0;
  std::int64_t MaxHeaderBytes = 0;
  std::int64_t MaxBodyBytes = 0;
  std::int64_t MaxConnections = 0;
  std::int64_t Threads = 0;
  std::int64_t MaxConnectionsPerIP = 0;
  std::int64_t MaxInFlightBytes = 0;
  std::int64_t DrainDelay = 0;

  static constexpr std::string_view TypeName = "WebServerConfig";
  static constexpr auto Fields() {
    using baseutil::configUtil::Field;
    return std::array{
        Field<&WebServerConfig::ReadHeaderTimeout>("ReadHeaderTimeout"),
        Field<&WebServerConfig::ReadTimeout>("ReadTimeout"),
        Field<&WebServerConfig::WriteTimeout>("WriteTimeout"),
        Field<&WebServerConfig::IdleTimeout>("IdleTimeout"),
        Field<&WebServerConfig::MaxHeaderBytes>("MaxHeaderBytes"),
        Field<&WebServerConfig::MaxBodyBytes>("MaxBodyBytes"),
        Field<&WebServerConfig::MaxConnections>("MaxConnections"),
        Field<&WebServerConfig::Threads>("Threads"),
        Field<&WebServerConfig::MaxConnectionsPerIP>("MaxConnectionsPerIP"),
        Field<&WebServerConfig::MaxInFlightBytes>("MaxInFlightBytes"),
        Field<&WebServerConfig::DrainDelay>("DrainDelay"),
    };
  }
};

// The published records: null before loading, replaced as a whole by each
// load. A caller keeps the record it got for as long as it needs it.
std::shared_ptr<const DbConfig> GetDbConfig();
std::shared_ptr<const FunctionConfig> GetFunctionConfig();
std::shared_ptr<const ManageCenterConfig> GetManageCenterConfig();
std::shared_ptr<const monitorConfig> GetMonitorConfig();
std::shared_ptr<const LogMgrConfig> GetLogMgrConfig();
std::shared_ptr<const WebServerConfig> GetWebServerConfig();

/// The connection pool of a configured database, by its element's name
/// under root/DbConfig: "AdminDB", "UserDB", "GameDB", "PlayerDB" or
/// "GameModel". The pool is opened on first use from the current record
/// (so a service that never asks connects to nothing); after a reload that
/// changed the record, later calls get a pool built from the new one, while
/// calls that hold the old pool finish on it. Fails when the settings are
/// not loaded, the name is unknown, the record has no connection string or
/// the string is malformed. Connections are made by the pool's calls.
Expected<std::shared_ptr<baseutil::mysqlUtil::Pool>> GetDbPool(std::string_view name);

/// The connection pool of the Redis cache (root/DbConfig/RedisConfig),
/// opened and replaced like GetDbPool's.
Expected<std::shared_ptr<baseutil::redisUtil::Pool>> GetRedisPool();

/// Forgets every pool opened so far (tests).
void ResetPoolsForTesting();

/// The client addresses of the optional element root/AllowedIps (entries
/// separated by commas; an entry with "/" is a CIDR range), in file order;
/// empty when the element is absent, null before loading. The service adds
/// them to the allow-list when it starts.
std::shared_ptr<const std::vector<std::string>> GetAllowedIps();

/// The start-up step: points the file logger at "LOG", loads "config.xml"
/// from the working directory and registers the reload function
/// "config.reloadConfig". When the file or a required setting is missing or
/// bad, returns its error (the service's entry writes the text to standard
/// error and ends with exit status 2); nothing is registered then.
Expected<void> Init();

/// Loads the settings file at `path` and fills every value and record; the
/// first failing group's error is returned.
Expected<void> Load(const std::string& path);

/// Reads "config.xml" from the working directory again into a new reader
/// and fills every value and record (the reload function).
Expected<void> reloadConfig();

/// Puts every value and record back to its state before loading.
void ResetForTesting();

}  // namespace keel::common::configs
