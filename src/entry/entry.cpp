// The process entry: ordered start-up, registration, listener task, wait.
#include "entry/entry.h"

#include <malloc.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <latch>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "baseutil/debugUtil/debugUtil.h"
#include "baseutil/esLogUtil/esLogUtil.h"
#include "baseutil/logUtil/logUtil.h"
#include "baseutil/stringUtil/stringUtil.h"
#include "common/configs/configs.h"
#include "common/webServer/webServer.h"
#include "framework/ipMgr/ipMgr.h"
#include "framework/reloadMgr/reloadMgr.h"

namespace keel::entry {

namespace configs = common::configs;
namespace webServer = common::webServer;

namespace {

// Adds the allow-list entries of the settings (root/AllowedIps); a
// malformed CIDR range stops the start-up like any other bad setting.
void addAllowedIps() {
  auto entries = configs::GetAllowedIps();
  if (!entries) return;
  for (const std::string& e : *entries) {
    if (auto r = framework::ipMgr::AddEntry(e); !r) throw std::runtime_error(r.error().Message);
  }
}

// The settings: a missing or bad file stops the start-up with its text.
void initConfigs() {
  if (auto r = configs::Init(); !r) throw std::runtime_error(r.error().Message);
}

struct InitStep {
  std::string_view Module;
  void (*Init)();
};

// Start-up order of the modules: logging first, then the settings (which
// need the logger), then the tables that the request path reads.
constexpr InitStep kStartup[] = {
    {"debugUtil", &baseutil::debugUtil::Init},   {"stringUtil", &baseutil::stringUtil::Init},
    {"logUtil", &baseutil::logUtil::Init},       {"reloadMgr", &framework::reloadMgr::Init},
    {"esLogUtil", &baseutil::esLogUtil::Init},   {"configs", &initConfigs},
    {"ipMgr", &framework::ipMgr::Init},          {"allowedIps", &addAllowedIps},
    {"webServer", &webServer::Init},
};

}  // namespace

int RunService(const std::function<void()>& registerModules) {
  // A write to a pipe whose reader has gone (standard output piped into a
  // pager or tee that was stopped, a client gone mid-reply) must fail with
  // EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 256 KiB and more (large bodies and replies) are mapped on
  // their own and given back to the system when freed. By default the C
  // library raises that threshold after the first such block is freed, and
  // from then on keeps every large block's memory in its per-thread heaps:
  // resident memory stayed at its high-water mark, far above the bytes in
  // flight that the server's budget allows.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    for (const InitStep& step : kStartup) step.Init();
    if (registerModules) registerModules();
  } catch (const std::exception& e) {
    baseutil::logUtil::Flush();
    std::cerr << e.what() << std::endl;
    return 2;
  }

  std::latch wg{1};
  Expected<void> served;
  std::thread listener([&wg, &served] { served = webServer::Start(wg); });
  wg.wait();
  listener.join();
  baseutil::logUtil::Flush();
  if (!served) {
    // The listener's report ends with its stack trace, one frame a line.
    std::cerr << served.error().Message << std::flush;
    return 2;
  }
  return 0;
}

}  // namespace keel::entry
