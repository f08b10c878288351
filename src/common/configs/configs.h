// The service's process-wide settings, read by the request path and by the
// hosted API modules. Every accessor is safe to call from any thread, also
// while a reload replaces the values.
#pragma once

#include <cstdint>
#include <string>

namespace keel::common::configs {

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

}  // namespace keel::common::configs
