// The Player API module of the example service: a small in-memory roster of
// players that shows how a game team writes a module on keel.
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

/// The module's settings (root/Player in config.xml).
struct Settings {
  std::string AllowIps;          // comma-separated; "10.0.0.*" allows a prefix
  std::int64_t MaxLevel = 60;    // levels stop here
  std::int64_t ExpPerLevel = 100;  // experience needed for one level
};

/// Reads root/Player from the settings file at `path`; missing fields keep
/// their defaults. Fails when the file cannot be read or a field is not a
/// number.
keel::Expected<Settings> LoadSettings(const std::string& path);

/// Puts the allow-list entries of `allowIps` on the service's allow-list:
/// exact addresses with ipMgr::AddIp, "prefix*" entries as a check function.
void ApplyAllowList(const std::string& allowIps);

/// Registers the module's methods and handlers (before the listener starts).
void Register(const Settings& settings);

/// Empties the roster.
void ResetForTesting();

}  // namespace player
