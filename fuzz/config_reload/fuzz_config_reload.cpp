// Fuzz target for the reload of config.xml (the function a SIGHUP runs):
// from a known good state, the input is written as config.xml and
// reloaded. A reload either applies the whole file (DEBUG, the records, the
// allow-list entries of the settings) or fails with a message and leaves
// every running setting exactly as it was: the same published records, the
// same values, the same allow-list. Nothing may crash, hang or throw.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

constexpr std::string_view kBaseline =
    "<root><DEBUG>true</DEBUG><WerbServerAddress>127.0.0.1:8080</WerbServerAddress>"
    "<GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress><BigGroupId>3</BigGroupId>"
    "<FightServerAddress>127.0.0.1:7070</FightServerAddress><EsUrls>http://es:9200</EsUrls>"
    "<BaseDay>20200101</BaseDay><MonitorConfig ServerName=\"base\"/>"
    "<AllowedIps>10.1.1.1, 10.2.0.0/16</AllowedIps></root>";

void check(bool ok) {
  if (!ok) std::abort();
}

// reloadConfig reads config.xml of the working directory, so each reload
// runs inside a scratch folder of its own (removed at exit), and the process
// goes back to its starting directory right after: libFuzzer and the replay
// read seeds and write new inputs by the paths they were given, often
// relative ones, and a process left in the scratch folder finds none of them.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/keel_fuzz_reload_XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    dir_ = name;
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0) std::abort();
  }

  // Writes `text` as config.xml and runs the reload inside the folder.
  keel::Expected<void> reload(std::string_view text) {
    if (::chdir(dir_.c_str()) != 0) std::abort();
    keel::fuzz::WriteFile("config.xml", text);
    keel::Expected<void> r = configs::reloadConfig();
    if (::fchdir(home_) != 0) std::abort();
    return r;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int home_ = -1;
};

struct State {
  bool debug, consoleDebug;
  std::string address;
  std::int64_t bigGroupId;
  const void* records[7];
  bool allowed[3];

  static State Now() {
    return {configs::DEBUG(),
            keel::baseutil::debugUtil::IsDebug(),
            configs::WerbServerAddress(),
            configs::BigGroupId(),
            {configs::GetDbConfig().get(), configs::GetFunctionConfig().get(), configs::GetManageCenterConfig().get(),
             configs::GetMonitorConfig().get(), configs::GetLogMgrConfig().get(), configs::GetWebServerConfig().get(),
             configs::GetAllowedIps().get()},
            {ipMgr::IsIpValid("10.1.1.1"), ipMgr::IsIpValid("10.2.3.4"), ipMgr::IsIpValid("10.9.9.9")}};
  }
  bool operator==(const State& o) const {
    return debug == o.debug && consoleDebug == o.consoleDebug && address == o.address && bigGroupId == o.bigGroupId &&
           std::equal(records, records + 7, o.records) && std::equal(allowed, allowed + 3, o.allowed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  static Scratch* const scratch = [] {
    auto* s = new Scratch;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch->dir(), ec);
    });
    ipMgr::Init();
    return s;
  }();

  configs::ResetForTesting();
  ipMgr::ResetForTesting();
  check(scratch->reload(kBaseline).has_value());
  const State before = State::Now();
  check(before.debug && before.allowed[0] && before.allowed[1] && !before.allowed[2]);

  const keel::Expected<void> r = scratch->reload(std::string_view(reinterpret_cast<const char*>(data), size));
  const State after = State::Now();
  if (!r) {
    check(!r.error().Message.empty());
    check(after == before);
  } else {
    check(after.debug == after.consoleDebug);
    const auto ips = configs::GetAllowedIps();
    check(ips != nullptr);
    bool anyRange = false;
    for (const std::string& e : *ips) {
      if (e.find('/') == std::string::npos) check(ipMgr::IsIpValid(e));
      else anyRange = true;
    }
    // The old entries are gone unless the new file names them again.
    if (!anyRange && std::find(ips->begin(), ips->end(), "10.1.1.1") == ips->end()) check(!after.allowed[0]);
  }
  keel::baseutil::debugUtil::SetDebug(false);
  return 0;
}
