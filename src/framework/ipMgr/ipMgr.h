// The allow-list of client addresses: a set of exact addresses and a list of
// check functions, under one reader-writer lock.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "baseutil/typeUtil/error.h"

namespace keel::framework::ipMgr {

/// A further test of an address; it runs under the allow-list's read lock
/// and must not call AddIp, RemoveIp or AddCheckFunc (nor IsIpValid).
using CheckFunc = std::function<bool(const std::string& ip)>;

/// Start-up step: creates the empty set and list.
void Init();

/// Whether `ip` is allowed: it is in the set (compared byte for byte, no
/// address arithmetic), or, only when it is not, one of the check functions
/// accepts it (called in the order they were added; the first that accepts
/// ends the scan). With nothing registered every address is refused.
bool IsIpValid(const std::string& ip);

/// Adds an address to the set. Takes the write lock; callable at any time,
/// also while requests are served.
void AddIp(std::string ip);

/// Removes an address from the set (nothing happens when it is not there).
void RemoveIp(const std::string& ip);

/// Appends a check function to the list. An empty function is ignored.
void AddCheckFunc(CheckFunc f);

/// A check function that accepts the addresses of a CIDR range such as
/// "192.168.0.0/16" or "fd00::/8" (IPv4 ranges also match IPv4-mapped IPv6
/// text such as "::ffff:192.168.1.2"). Fails on a malformed range.
Expected<CheckFunc> CidrCheckFunc(std::string_view cidr);

/// Adds one allow-list entry of the settings: an entry holding "/" is a
/// CIDR range added as a check function, any other is an exact address.
Expected<void> AddEntry(std::string_view entry);

/// Replaces the entries that came from the settings (root/AllowedIps) as a
/// whole, under the write lock: a request sees either the old entries or the
/// new ones, never a mix. Entries added with AddIp, AddCheckFunc or AddEntry
/// stay. A malformed entry fails the call and changes nothing.
Expected<void> SetSettingsEntries(std::span<const std::string> entries);

/// Empties the set and the list (and the settings entries).
void ResetForTesting();

}  // namespace keel::framework::ipMgr
