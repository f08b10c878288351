// The base settings values: their storage and initBaseConfig.
#include "common/configs/configs.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "baseutil/debugUtil/debugUtil.h"
#include "common/configs/internal/initFuncs.h"

namespace keel::common::configs {

namespace {

// Texts are guarded by one reader-writer lock; numbers and the flag are atomics.
struct BaseValues {
  std::atomic<bool> debug{false};
  std::atomic<std::int64_t> bigGroupId{0};
  std::atomic<std::int64_t> tagId{0};
  std::atomic<std::int64_t> baseDay{0};
  std::shared_mutex mutex;
  std::string werbServerAddress;   // guarded by mutex
  std::string grpcServerAddress;   // guarded by mutex
  std::string fightServerAddress;  // guarded by mutex
  std::string esUrls;              // guarded by mutex
};

BaseValues& values() {
  static auto* v = new BaseValues;  // never destroyed: read by threads that outlive main
  return *v;
}

std::string read(const std::string BaseValues::*field) {
  std::shared_lock lock(values().mutex);
  return values().*field;
}

void write(std::string BaseValues::*field, std::string v) {
  std::unique_lock lock(values().mutex);
  values().*field = std::move(v);
}

}  // namespace

bool DEBUG() { return values().debug.load(std::memory_order_relaxed); }
std::string WerbServerAddress() { return read(&BaseValues::werbServerAddress); }
std::string GrpcServerAddress() { return read(&BaseValues::grpcServerAddress); }
std::int64_t BigGroupId() { return values().bigGroupId.load(); }
std::int64_t TagId() { return values().tagId.load(); }
std::string FightServerAddress() { return read(&BaseValues::fightServerAddress); }
std::string EsUrls() { return read(&BaseValues::esUrls); }
std::int64_t BaseDay() { return values().baseDay.load(); }

void SetDEBUG(bool v) { values().debug.store(v, std::memory_order_relaxed); }
void SetWerbServerAddress(std::string v) { write(&BaseValues::werbServerAddress, std::move(v)); }
void SetGrpcServerAddress(std::string v) { write(&BaseValues::grpcServerAddress, std::move(v)); }
void SetBigGroupId(std::int64_t v) { values().bigGroupId.store(v); }
void SetTagId(std::int64_t v) { values().tagId.store(v); }
void SetFightServerAddress(std::string v) { write(&BaseValues::fightServerAddress, std::move(v)); }
void SetEsUrls(std::string v) { write(&BaseValues::esUrls, std::move(v)); }
void SetBaseDay(std::int64_t v) { values().baseDay.store(v); }

namespace internal {

// Each value is stored before its error is looked at (a failed text read
// stores the empty text, a failed number 0), and the first error is returned.
Expected<void> initBaseConfig(const XmlConfig& config) {
  // A check pass reads every value and publishes none.
  const bool publish = Publishing();
  auto SetDEBUG = [publish](bool v) {
    if (publish) configs::SetDEBUG(v);
  };
  auto SetWerbServerAddress = [publish](std::string v) {
    if (publish) configs::SetWerbServerAddress(std::move(v));
  };
  auto SetGrpcServerAddress = [publish](std::string v) {
    if (publish) configs::SetGrpcServerAddress(std::move(v));
  };
  auto SetBigGroupId = [publish](std::int64_t v) {
    if (publish) configs::SetBigGroupId(v);
  };
  auto SetTagId = [publish](std::int64_t v) {
    if (publish) configs::SetTagId(v);
  };
  auto SetFightServerAddress = [publish](std::string v) {
    if (publish) configs::SetFightServerAddress(std::move(v));
  };
  auto SetEsUrls = [publish](std::string v) {
    if (publish) configs::SetEsUrls(std::move(v));
  };
  auto SetBaseDay = [publish](std::int64_t v) {
    if (publish) configs::SetBaseDay(v);
  };

  const bool debug = config.DefaultBool("root/DEBUG", "", false);
  SetDEBUG(debug);
  // The debug mode read here governs the console output from now on.
  if (publish) baseutil::debugUtil::SetDebug(debug);

  auto werbServerAddress = config.String("root/WerbServerAddress", "");
  SetWerbServerAddress(werbServerAddress.value_or(""));
  if (!werbServerAddress) return Unexpected(werbServerAddress.error());

  auto grpcServerAddress = config.String("root/GrpcServerAddress", "");
  SetGrpcServerAddress(grpcServerAddress.value_or(""));
  if (!grpcServerAddress) return Unexpected(grpcServerAddress.error());

  auto bigGroupId = config.Int("root/BigGroupId", "");
  SetBigGroupId(bigGroupId.value_or(0));
  if (!bigGroupId) return Unexpected(bigGroupId.error());

  // TagId is needed only when there is no big group.
  auto tagId = config.Int("root/TagId", "");
  SetTagId(tagId.value_or(0));
  if (!tagId && *bigGroupId == 0) return Unexpected(tagId.error());

  auto fightServerAddress = config.String("root/FightServerAddress", "");
  SetFightServerAddress(fightServerAddress.value_or(""));
  if (!fightServerAddress) return Unexpected(fightServerAddress.error());

  auto esUrls = config.String("root/EsUrls", "");
  SetEsUrls(esUrls.value_or(""));
  if (!esUrls) return Unexpected(esUrls.error());

  auto baseDay = config.Int("root/BaseDay", "");
  SetBaseDay(baseDay.value_or(0));
  if (!baseDay) return Unexpected(baseDay.error());
  return {};
}

void resetBaseConfig() {
  SetDEBUG(false);
  SetWerbServerAddress("");
  SetGrpcServerAddress("");
  SetBigGroupId(0);
  SetTagId(0);
  SetFightServerAddress("");
  SetEsUrls("");
  SetBaseDay(0);
}

}  // namespace internal

}  // namespace keel::common::configs
