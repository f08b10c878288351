// The Player API module of the example service: a roster of players that
// shows how a game team writes a module on keel. The roster is the table
// "player" of the database PlayerDB (created at start-up when missing),
// read through the Redis cache with an expiry; every write drops the
// player's cache entry. When the cache is down, reads come from the
// database.
//
//   POST /Api/Player/Create  ["alice"]        -> the new player record
//   POST /Api/Player/Get     ["alice"]        -> the player record
//   POST /Api/Player/AddExp  ["alice", 250]   -> the record after levelling up
//   POST /Api/Player/List    []               -> every player, by name
//   POST /Api/ServerInfo     (any body)       -> game code, group, roster size
//
// Its own settings live in config.xml under the optional element
// root/Player (see examples/player/config.xml).
#pragma once

#include <cstdint>
#include <string>

#include <keel/keel.h>

namespace player {

// The module's own result statuses, beside the service's.
inline constexpr keel::ResultStatus NoSuchPlayer{-1001, "NoSuchPlayer"};
inline constexpr keel::ResultStatus PlayerExists{-1002, "PlayerExists"};
inline constexpr keel::ResultStatus BadName{-1003, "BadName"};
// The database could not be reached (or refused the statement); the error
// log has the reason.
inline constexpr keel::ResultStatus DatabaseUnavailable{-1004, "DatabaseUnavailable"};
// A write could not drop the player's cache entry first, so it was not
// made (a stale entry could otherwise outlive it). Reads never need it.
inline constexpr keel::ResultStatus CacheUnavailable{-1005, "CacheUnavailable"};

/// The module's settings (root/Player in config.xml).
struct Settings {
  std::string AllowIps;                 // comma-separated; "10.0.0.*" allows a prefix
  std::int64_t MaxLevel = 60;           // levels stop here
  std::int64_t ExpPerLevel = 100;       // experience needed for one level
  std::int64_t CacheSeconds = 60;       // expiry of a cache entry; 0: no cache
  std::string CachePrefix = "player:";  // cache key of a player: prefix + name
};

/// Reads root/Player from the settings file at `path`; missing fields keep
/// their defaults. Fails when the file cannot be read or a field is not a
/// number.
keel::Expected<Settings> LoadSettings(const std::string& path);

/// Puts the allow-list entries of `allowIps` on the service's allow-list:
/// exact addresses with ipMgr::AddIp, "prefix*" entries as a check function.
void ApplyAllowList(const std::string& allowIps);

/// Creates the table "player" in PlayerDB when it is missing. Fails when
/// the database cannot be reached; the methods try again on their first
/// call, so the service may start before its database.
keel::Expected<void> CreateTable();

/// Registers the module's methods and handlers (before the listener starts).
void Register(const Settings& settings);

}  // namespace player
