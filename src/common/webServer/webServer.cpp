// The listener: start line, routes, limits, and the report when serving fails.
#include "common/webServer/webServer.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <sstream>

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/format.h"
#include "baseutil/webUtil/webUtil.h"
#include "common/configs/configs.h"
#include "common/utils/utils.h"
#include "common/webServer/internal/httpServer.h"
#include "common/webServer/internal/messages.h"
#include "framework/ipMgr/ipMgr.h"

namespace keel::common::webServer {

namespace {

using ProfHandler = void (*)(ResponseWriter&, const Request&);

// The profiling routes expose the command line, CPU profiles and symbols,
// so they get the same address filter as the API: allowed clients (or any
// client in debug mode) only.
internal::HandlerFunc filtered(ProfHandler handler) {
  return [handler](ResponseWriter& w, const Request& r) {
    try {
      if (!configs::DEBUG() && !r.PeerAdmitted) {
        std::string host = baseutil::webUtil::GetRequestIP(r);
        if (!framework::ipMgr::IsIpValid(host)) {
          baseutil::logUtilPlus::ErrorLogf(messages::kIpForbidden, host);
          ResponseObject reply = GetInitResponseObj();
          reply.SetResultStatus(resultStatus::IPForbid);
          responseResult(w, reply);
          return;
        }
      }
      handler(w, r);
    } catch (...) {
      utils::LogReqErrorRecover(r);
    }
  };
}

// Whether a request goes on past its header. A client that the address
// filter will refuse gets its IPForbid reply without its body being read,
// and its connection ends after the reply, so that a refused address holds
// neither memory nor connections for long. Remarks pages serve every
// address.
bool admitted(const Request& r, std::string_view host) {
  if (configs::DEBUG()) return true;
  if (r.Method == "GET" && r.Target.find("Remarks") != std::string::npos) return true;
  return framework::ipMgr::IsIpValid(std::string(host));
}

// GET /metrics: every figure of the process in the Prometheus text format.
void serveMetrics(ResponseWriter& w, const Request&) {
  w.SetHeader("Content-Type", baseutil::metricsUtil::kContentType);
  w.Write(baseutil::metricsUtil::Default().Expose());
}

// GET /healthz: the process serves. GET /readyz: start-up has finished and
// no stop has begun (503 from the first SIGTERM on, through the drain delay).
void serveHealth(ResponseWriter& w, const Request&) { w.Write("ok\n"); }
void serveReady(ResponseWriter& w, const Request&) {
  if (internal::Ready()) {
    w.Write("ready\n");
  } else {
    w.SetStatus(503);
    w.Write("not ready\n");
  }
}

internal::ServerLimits limitsFromSettings() {
  internal::ServerLimits limits;
  auto cfg = configs::GetWebServerConfig();
  if (!cfg) return limits;
  auto seconds = [](std::int64_t v, std::chrono::seconds& out) {
    if (v > 0) out = std::chrono::seconds(v);
  };
  auto count = [](std::int64_t v, std::size_t& out) {
    if (v > 0) out = static_cast<std::size_t>(v);
  };
  seconds(cfg->ReadHeaderTimeout, limits.ReadHeaderTimeout);
  seconds(cfg->ReadTimeout, limits.ReadTimeout);
  seconds(cfg->WriteTimeout, limits.WriteTimeout);
  seconds(cfg->IdleTimeout, limits.IdleTimeout);
  count(cfg->MaxHeaderBytes, limits.MaxHeaderBytes);
  count(cfg->MaxBodyBytes, limits.MaxBodyBytes);
  count(cfg->MaxConnections, limits.MaxConnections);
  count(cfg->Threads, limits.Threads);
  count(cfg->MaxConnectionsPerIP, limits.MaxConnectionsPerIP);
  count(cfg->MaxInFlightBytes, limits.MaxInFlightBytes);
  seconds(cfg->DrainDelay, limits.DrainDelay);
  return limits;
}

// The failure's text ("ListenAndServe失败，错误信息为：..."), a blank line
// and the stack of the listener task where it gave up.
Unexpected serveFailed(std::string_view call, const std::string& error) {
  std::ostringstream text;
  text << typeUtil::Sprintf(messages::kServeFailed, {AnyValue(call), AnyValue(error)}) << "\n\n"
       << boost::stacktrace::stacktrace();
  return Fail(text.str());
}

Expected<void> serve() {
  baseutil::logUtilPlus::PrintAndWriteLogf(1, messages::kListening, configs::WerbServerAddress());

  internal::Router router;
  router.Handle("/", [](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); });
  router.Handle("/debug/pprof/", filtered(&internal::ProfIndex));
  router.Handle("/debug/pprof/cmdline", filtered(&internal::ProfCmdline));
  router.Handle("/debug/pprof/profile", filtered(&internal::ProfProfile));
  router.Handle("/debug/pprof/symbol", filtered(&internal::ProfSymbol));
  router.Handle("/debug/pprof/trace", filtered(&internal::ProfTrace));
  router.SetAdmission(&admitted);
  router.Handle("/metrics", filtered(&serveMetrics));
  router.Handle("/healthz", filtered(&serveHealth));
  router.Handle("/readyz", filtered(&serveReady));

  // From here on the tables are read by request threads without a lock.
  detail::closeRegistration();

  auto served = internal::ListenAndServe(
      configs::WerbServerAddress(), router, limitsFromSettings(), [](const internal::ListenInfo& info) {
        baseutil::logUtilPlus::PrintAndWriteLogf(1, messages::kConnectionIo, info.Io);
      });
  if (!served) return serveFailed("ListenAndServe", served.error().Message);
  return {};
}

}  // namespace

Expected<void> Start(std::latch& wg) {
  struct countDown {
    std::latch& wg;
    ~countDown() { wg.count_down(); }
  } done{wg};

  try {
    return serve();
  } catch (const std::exception& e) {
    // Nothing may escape the listener task; a failure here is reported
    // like a listener that cannot serve.
    return serveFailed("Start", e.what());
  }
}

}  // namespace keel::common::webServer
