// Storage of the base settings values.
#include "common/configs/configs.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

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

}  // namespace keel::common::configs
