/*
 * Keeps the client allow-list in one process-wide object holding exact address texts and check
 * functions, with the code's entries kept apart from the settings entries. Lookups take the shared
 * lock and changes take the exclusive one. IsIpValid tries both exact sets first and runs the
 * check functions only when neither holds the text. CIDR entries become check functions that
 * compare leading bits after both addresses are put in 16-byte IPv6 form.
 */
#include "framework/ipMgr/ipMgr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace keel::framework::ipMgr {
namespace {

struct AllowList {
  std::shared_mutex mutex;
  std::unordered_set<std::string> ipMap;   // guarded by mutex
  std::vector<CheckFunc> ipCheckFuncList;  // guarded by mutex
  // The entries of the settings, replaced as a whole by a reload.
  std::unordered_set<std::string> settingsIps;  // guarded by mutex
  std::vector<CheckFunc> settingsChecks;        // guarded by mutex

  AllowList() {
    ipMap.reserve(32);
    ipCheckFuncList.reserve(16);
  }
};

AllowList& allowList() {
  // Allocated once and never freed, so the list stays usable while other statics are destroyed at
  // process end.
  static auto* list = new AllowList;
  return *list;
}

bool isLocalValid(const std::string& ip) {
  AllowList& list = allowList();
  std::shared_lock lock(list.mutex);
  return list.ipMap.contains(ip) || list.settingsIps.contains(ip);
}

bool isCheckFuncValid(const std::string& ip) {
  AllowList& list = allowList();
  std::shared_lock lock(list.mutex);
  for (const CheckFunc& f : list.ipCheckFuncList) {
    if (f(ip)) return true;
  }
  for (const CheckFunc& f : list.settingsChecks) {
    if (f(ip)) return true;
  }
  return false;
}

}  // namespace

void Init() { (void)allowList(); }

bool IsIpValid(const std::string& ip) { return isLocalValid(ip) || isCheckFuncValid(ip); }

void AddIp(std::string ip) {
  AllowList& list = allowList();
  std::unique_lock lock(list.mutex);
  list.ipMap.insert(std::move(ip));
}

void RemoveIp(const std::string& ip) {
  AllowList& list = allowList();
  std::unique_lock lock(list.mutex);
  list.ipMap.erase(ip);
}

void AddCheckFunc(CheckFunc f) {
  if (!f) return;
  AllowList& list = allowList();
  std::unique_lock lock(list.mutex);
  list.ipCheckFuncList.push_back(std::move(f));
}

void ResetForTesting() {
  AllowList& list = allowList();
  std::unique_lock lock(list.mutex);
  list.ipMap.clear();
  list.ipCheckFuncList.clear();
  list.settingsIps.clear();
  list.settingsChecks.clear();
}

Expected<void> SetSettingsEntries(std::span<const std::string> entries) {
  // The new entries are built outside the lock, so a malformed range returns before anything
  // changes and readers wait only for the swap.
  std::unordered_set<std::string> ips;
  std::vector<CheckFunc> checks;
  for (const std::string& e : entries) {
    if (e.find('/') == std::string::npos) {
      ips.insert(e);
      continue;
    }
    auto f = CidrCheckFunc(e);
    if (!f) return Unexpected(f.error());
    checks.push_back(std::move(*f));
  }
  AllowList& list = allowList();
  std::unique_lock lock(list.mutex);
  // After the swap the old entries sit in the locals, which are destroyed after the lock is
  // released.
  list.settingsIps.swap(ips);
  list.settingsChecks.swap(checks);
  return {};
}

}  // namespace keel::framework::ipMgr

namespace keel::framework::ipMgr {

namespace {

// The 16 bytes of an address in IPv6 form (IPv4 as ::ffff:a.b.c.d), or
// nothing when the text is not an address. A zone ("%eth0") is ignored.
std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
  // Cuts a zone suffix so that "fe80::1%eth0" parses as "fe80::1"; the copy gives inet_pton a
  // terminated string.
  std::string s(text.substr(0, text.find('%')));
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Expected<CheckFunc> CidrCheckFunc(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail("invalid CIDR address: " + std::string(cidr));
  const std::string_view addrText = cidr.substr(0, slash);
  const std::string_view bitsText = cidr.substr(slash + 1);
  auto net = parseAddress(addrText);
  const bool isV4 = addrText.find(':') == std::string_view::npos;
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  const int maxBits = isV4 ? 32 : 128;
  if (!net || addrText.find('%') != std::string_view::npos || ec != std::errc() ||
      p != bitsText.data() + bitsText.size() || bitsText.empty() || bits < 0 || bits > maxBits) {
    return Fail("invalid CIDR address: " + std::string(cidr));
  }
  const int prefix = isV4 ? bits + 96 : bits;
  return CheckFunc([net = *net, prefix](const std::string& ip) {
    auto a = parseAddress(ip);
    if (!a) return false;
    // Compares one bit at a time from the most significant: bit i sits in byte i/8 under the mask
    // 0x80 >> (i%8).
    for (int i = 0; i < prefix; ++i) {
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
      if (((*a)[i / 8] & mask) != (net[i / 8] & mask)) return false;
    }
    return true;
  });
}

Expected<void> AddEntry(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    AddIp(std::string(entry));
    return {};
  }
  auto f = CidrCheckFunc(entry);
  if (!f) return Unexpected(f.error());
  AddCheckFunc(std::move(*f));
  return {};
}

}  // namespace keel::framework::ipMgr
