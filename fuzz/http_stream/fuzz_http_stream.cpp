// Raw bytes as what one client sends on a connection, served in memory
// (no socket, no timer, no other thread) by the real connection code, the
// router with the service's routes, the request multiplexer and the method
// tables of a demo module set. The first byte chooses how many bytes each
// read hands to the parser (so requests are also cut at every point); the
// rest is the stream. The server must answer or close, never crash, hang
// or run a handler on a request it has not framed.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/webServer/internal/httpServer.h"
#include "common/webServer/webServer.h"
#include "examples/demo/demoModules.h"
#include "framework/ipMgr/ipMgr.h"
#include "testing/httpServer/serveBytes.h"

namespace {

namespace webServer = keel::common::webServer;
namespace internal = keel::common::webServer::internal;

struct Harness {
  internal::Router Router;
  internal::ServerLimits Limits;
};

Harness& harness() {
  static Harness* h = [] {
    auto* out = new Harness;
    // The demo module set, without its method that sleeps.
    keel::examples::demo::RegisterDemoModules(/*withSleep=*/false);
    keel::framework::ipMgr::AddIp("127.0.0.1");
    // The service's routes, without the two that wait for seconds.
    out->Router.Handle("/",
                       [](webServer::ResponseWriter& w, const webServer::Request& r) { webServer::ServeHTTP(w, r); });
    out->Router.Handle("/debug/pprof/", internal::ProfIndex);
    out->Router.Handle("/debug/pprof/cmdline", internal::ProfCmdline);
    out->Router.Handle("/debug/pprof/symbol", internal::ProfSymbol);
    out->Limits.MaxHeaderBytes = 4096;
    out->Limits.MaxBodyBytes = 4096;
    return out;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  // 0 hands over everything at once; 1..255 bytes per read otherwise.
  const std::size_t readSize = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = internal::ServeBytesForTesting(h.Router, h.Limits, input, readSize);
  // Every reply starts with a status line: nothing else is ever written.
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
