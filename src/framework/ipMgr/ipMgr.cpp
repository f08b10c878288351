#include "framework/ipMgr/ipMgr.h"

#include <mutex>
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

  AllowList() {
    ipMap.reserve(32);
    ipCheckFuncList.reserve(16);
  }
};

AllowList& allowList() {
  static auto* list = new AllowList;
  return *list;
}

bool isLocalValid(const std::string& ip) {
  AllowList& list = allowList();
  std::shared_lock lock(list.mutex);
  return list.ipMap.contains(ip);
}

bool isCheckFuncValid(const std::string& ip) {
  AllowList& list = allowList();
  std::shared_lock lock(list.mutex);
  for (const CheckFunc& f : list.ipCheckFuncList) {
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
}

}  // namespace keel::framework::ipMgr
