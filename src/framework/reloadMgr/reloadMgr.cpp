// The registry of reload functions.
#include "framework/reloadMgr/reloadMgr.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "baseutil/logUtil/logUtil.h"
#include "baseutil/typeUtil/format.h"

namespace keel::framework::reloadMgr {

namespace {

// Messages of this module.
constexpr std::string_view kDuplicateName = "%s已经存在，请重新取名";                         // duplicate registration
constexpr std::string_view kRegistered = "RegisterReloadFunc funcName:%s，当前共有%d个注册";  // Info line
constexpr std::string_view kUnknownName = "%s不存在，请先注册";                               // CallReloadFunc
constexpr std::string_view kReloaded = "reload %s: done";
constexpr std::string_view kReloadFailed = "reload %s failed: %s";

using baseutil::typeUtil::AnyValue;

std::map<std::string, ReloadFunc, std::less<>>& reloadFuncMap() {
  static auto* m = new std::map<std::string, ReloadFunc, std::less<>>;  // never destroyed
  return *m;
}

// The names in registration order.
std::vector<std::string>& registrationOrder() {
  // Kept apart from the map, which is ordered by name, so that ReloadAll can run the functions in
  // the order they were registered.
  static auto* v = new std::vector<std::string>;
  return *v;
}

}  // namespace

void Init() { (void)reloadFuncMap(); }

void RegisterReloadFunc(std::string funcName, ReloadFunc reloadFunc) {
  auto& m = reloadFuncMap();
  // Checked before anything is stored, so a duplicate leaves the map, the order list and the log
  // untouched.
  if (m.contains(funcName)) {
    throw std::runtime_error(baseutil::typeUtil::Sprintf(kDuplicateName, {funcName}));
  }
  registrationOrder().push_back(funcName);
  m.emplace(funcName, std::move(reloadFunc));
  // The count logged is the map size after this insert, so the second registration logs 2.
  const AnyValue args[] = {AnyValue(funcName), AnyValue(static_cast<std::int64_t>(m.size()))};
  baseutil::logUtil::InfoLog(kRegistered, args);
}

Expected<void> CallReloadFunc(std::string_view funcName) {
  const auto& m = reloadFuncMap();
  const auto it = m.find(funcName);
  // A name registered with an empty function is reported as unknown too.
  if (it == m.end() || !it->second) return Fail(baseutil::typeUtil::Sprintf(kUnknownName, {funcName}));
  return it->second();
}

std::vector<std::string> FuncNames() {
  std::vector<std::string> names;
  // std::map iterates in key order, so the names come out sorted, not in registration order.
  for (const auto& [name, f] : reloadFuncMap()) names.push_back(name);
  return names;
}

std::vector<Outcome> ReloadAll() {
  // One static mutex makes concurrent ReloadAll calls run one after another; CallReloadFunc itself
  // takes no lock.
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::vector<Outcome> out;
  for (const std::string& name : registrationOrder()) {
    // Exceptions become failures here, so one throwing function still lets the later ones run.
    Expected<void> r = [&]() -> Expected<void> {
      try {
        return CallReloadFunc(name);
      } catch (const std::exception& e) {
        return Fail(e.what());
      } catch (...) {
        return Fail("unknown failure");
      }
    }();
    if (r) {
      const AnyValue args[] = {AnyValue(name)};
      baseutil::logUtil::InfoLog(kReloaded, args);
    } else {
      const AnyValue args[] = {AnyValue(name), AnyValue(r.error().Message)};
      baseutil::logUtil::ErrorLog(kReloadFailed, args);
    }
    // Each registered name yields exactly one outcome, in registration order.
    out.push_back({name, std::move(r)});
  }
  return out;
}

void ResetForTesting() {
  // Both containers are cleared, so the same names can be registered again.
  reloadFuncMap().clear();
  registrationOrder().clear();
}

}  // namespace keel::framework::reloadMgr
