// Fuzz target for the database connection string and its durations: the
// input is parsed as a connection string and as a duration. Nothing may
// crash; an accepted string must hold a user and a port in range, and the
// string written back from what was parsed must parse to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "baseutil/mysqlUtil/mysqlUtil.h"

namespace mu = keel::baseutil::mysqlUtil;

namespace {

std::string written(const mu::ConnParams& p) {
  std::string s = p.User + ":" + p.Password + "@";
  if (p.Unix) {
    s += "unix(" + p.Socket + ")";
  } else {
    const bool v6 = p.Host.find(':') != std::string::npos;
    s += "tcp(" + (v6 ? "[" + p.Host + "]" : p.Host) + ":" + std::to_string(p.Port) + ")";
  }
  s += "/" + p.DbName + "?charset=" + p.Charset;
  s += "&timeout=" + std::to_string(p.Timeout.count()) + "ns";
  s += "&readTimeout=" + std::to_string(p.ReadTimeout.count()) + "ns";
  s += "&writeTimeout=" + std::to_string(p.WriteTimeout.count()) + "ns";
  s += "&poolTimeout=" + std::to_string(p.PoolTimeout.count()) + "ns";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = mu::ParseDuration(text); d && d->count() < 0) std::abort();
  auto p = mu::ParseConnectionString(text);
  if (!p) {
    if (p.error().Message.empty()) std::abort();
    return 0;
  }
  if (p->User.empty() || p->Port < 1 || p->Port > 65535) std::abort();
  if (p->Unix ? p->Socket.empty() : p->Host.empty()) std::abort();
  auto again = mu::ParseConnectionString(written(*p));
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
