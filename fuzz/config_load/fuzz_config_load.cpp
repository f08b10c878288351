// Fuzz target for the settings load: the input is written as a settings
// file and read through the start-up loading (configs::Load, the same path
// as Init without the exit), then the allow-list entries of root/AllowedIps
// are added to the allow-list as the service does at start. A load ends in
// filled settings or an error with a message; nothing may crash, hang or
// throw.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../writeFile.h"
#include "baseutil/debugUtil/debugUtil.h"
#include "common/configs/configs.h"
#include "framework/ipMgr/ipMgr.h"

namespace {

namespace configs = keel::common::configs;
namespace ipMgr = keel::framework::ipMgr;

constexpr std::size_t kMaxInput = 64 * 1024;

// One scratch file for the whole run, rewritten for every input.
const std::string& scratchPath() {
  static auto* path = [] {
    char name[] = "/tmp/keel_fuzz_config_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    auto* p = new std::string(name);
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return p;
  }();
  return *path;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static const bool ready = [] {
    ipMgr::Init();
    return true;
  }();
  (void)ready;

  keel::fuzz::WriteFile(scratchPath().c_str(), std::string_view(reinterpret_cast<const char*>(data), size));
  configs::ResetForTesting();
  ipMgr::ResetForTesting();

  const keel::Expected<void> loaded = configs::Load(scratchPath());
  if (!loaded) {
    check(!loaded.error().Message.empty());
  } else {
    // Every group is published after a successful load.
    check(configs::GetDbConfig() && configs::GetFunctionConfig() && configs::GetManageCenterConfig() &&
          configs::GetMonitorConfig() && configs::GetLogMgrConfig() && configs::GetWebServerConfig() &&
          configs::GetAllowedIps());
    const auto& redis = configs::GetDbConfig()->GetRedisConfig();
    (void)redis.IdleTimeout.count();
    (void)configs::GetWebServerConfig()->Threads;

    // The allow-list entries: non-empty, trimmed, added as the service does.
    for (const std::string& e : *configs::GetAllowedIps()) {
      check(!e.empty() && !isBlank(e.front()) && !isBlank(e.back()) && e.find(',') == std::string::npos);
      const keel::Expected<void> added = ipMgr::AddEntry(e);
      if (!added) {
        check(!added.error().Message.empty());
        continue;
      }
      // An exact address is allowed by itself; a range takes any text.
      if (e.find('/') == std::string::npos) check(ipMgr::IsIpValid(e));
      (void)ipMgr::IsIpValid(e.substr(0, e.find('/')));
    }
    (void)ipMgr::IsIpValid("127.0.0.1");
    (void)ipMgr::IsIpValid("::ffff:10.1.2.3");
  }
  // The debug switch follows root/DEBUG; put it back for the next input.
  keel::baseutil::debugUtil::SetDebug(false);
  return 0;
}
