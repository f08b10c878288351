// The process entry: ordered start-up, registration, listener task, wait.
#include "entry/entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

// Sets the allow-list entries of the settings (root/AllowedIps; a reload
// replaces them as a whole); a malformed CIDR range stops the start-up like
// any other bad setting.
void addAllowedIps() {
  auto entries = configs::GetAllowedIps();
  if (!entries) return;
  if (auto r = framework::ipMgr::SetSettingsEntries(*entries); !r) throw std::runtime_error(r.error().Message);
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
    {"debugUtil", &baseutil::debugUtil::Init}, {"stringUtil", &baseutil::stringUtil::Init},
    {"logUtil", &baseutil::logUtil::Init},     {"reloadMgr", &framework::reloadMgr::Init},
    {"esLogUtil", &baseutil::esLogUtil::Init}, {"configs", &initConfigs},
    {"ipMgr", &framework::ipMgr::Init},        {"allowedIps", &addAllowedIps},
    {"webServer", &webServer::Init},
};

// SIGHUP runs every registered reload function (config.reloadConfig
// re-reads config.xml), each outcome logged. The signal handler only writes
// a byte to a pipe; a thread of its own reads it and reloads, so a reload
// never runs inside a signal handler nor holds up a request. Before this is
// installed (during start-up) SIGHUP keeps its default action.
void watchReloadSignal() {
  static int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("reload signal: pipe failed");
  std::thread([] {
    for (;;) {
      char b;
      const ssize_t n = ::read(fds[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)framework::reloadMgr::ReloadAll();
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    const int saved = errno;
    const char b = 1;
    (void)!::write(fds[1], &b, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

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
    watchReloadSignal();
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
