// The HTTP/1.1 server under the service: listener, connections, router with
// the standard path-cleaning rules, limits and time-outs, profiling handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/httpUtil/http.h"
#include "baseutil/metricsUtil/metricsUtil.h"
#include "baseutil/typeUtil/error.h"

namespace keel::common::webServer {
// The request and reply objects keep their names in this namespace.
using baseutil::httpUtil::Request;
using baseutil::httpUtil::ResponseWriter;
}  // namespace keel::common::webServer

namespace keel::common::webServer::internal {

/// Limits and time-outs of the server. Defaults are the service's defaults;
/// a zero in a field read from the settings means "use the default".
struct ServerLimits {
  std::chrono::seconds ReadHeaderTimeout{10};
  std::chrono::seconds ReadTimeout{30};  // whole body
  // Whole reply, counted from the moment the handler has returned: a slow
  // handler (a 30 s CPU profile) is never cut short by it.
  std::chrono::seconds WriteTimeout{30};
  std::chrono::seconds IdleTimeout{60};  // keep-alive wait for the next request
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::size_t MaxBodyBytes = 1024 * 1024;
  std::size_t MaxConnections = 10000;
  // Open connections from one client address; more are closed at once.
  std::size_t MaxConnectionsPerIP = 2048;
  // Bytes of request bodies (as declared) and unsent replies held at once;
  // beyond it new requests are answered 503 with Retry-After and their
  // connection closed (see MemoryBudget).
  std::size_t MaxInFlightBytes = 256 * 1024 * 1024;
  // How many handlers may block at once before new requests wait: runner
  // threads are added up to this many beyond one per core.
  std::size_t Threads = 64;
  // On SIGTERM/SIGINT: how long in-flight requests may still take before the
  // connections are closed and ListenAndServe returns.
  std::chrono::seconds StopTimeout{10};
  // On SIGTERM: how long the listener goes on serving while readiness
  // already answers 503, so that a balancer takes the instance out before
  // it stops accepting. 0: stop at once. A second SIGTERM ends the wait.
  std::chrono::seconds DrainDelay{0};
  // Connection I/O through io_uring when the kernel allows it (else, and
  // when false, through epoll). The environment variable KEEL_HTTP_IO=epoll
  // turns it off too.
  bool IoUring = true;
};

/// Whether a server of this process is accepting and no stop (nor the
/// drain before it) has begun: what GET /readyz answers.
bool Ready();

/// A route handler. It may block (on a database, say): other connections
/// are served meanwhile.
using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

/// A path router with the standard rules: a pattern ending in "/" matches
/// that path and every path below it, any other pattern matches exactly; the
/// longest matching pattern wins; "/" takes every path no other route takes.
/// A path that is not canonical ("." or ".." segments, repeated slashes) is
/// answered with 301 to the cleaned path (query kept), and a request for a
/// subtree pattern without its trailing slash ("/debug/pprof") with 301 to
/// the pattern.
///
/// Every request served is counted in keel_http_requests_total by route (the
/// pattern that served it) and HTTP status; redirects, refused targets and
/// paths no pattern takes count under route="other".
class Router {
 public:
  Router();
  void Handle(std::string pattern, HandlerFunc handler);
  /// Serves one request (path cleaning, redirect or the matching handler).
  void Serve(ResponseWriter& w, const Request& r) const;

  /// A check made as soon as a request's header is in (method, target,
  /// headers, and the peer's address without its port as `host`; no body
  /// yet). A request it refuses is still served, so that the route gives
  /// its own refusal, but with its body left unread, no trace span, and its
  /// connection closed after the reply; one it admits is marked
  /// `PeerAdmitted`. No check set: every request is admitted, unmarked.
  using Admission = std::function<bool(const Request&, std::string_view host)>;
  void SetAdmission(Admission admit) { admit_ = std::move(admit); }
  const Admission& admission() const { return admit_; }

 private:
  struct Entry {
    std::string Pattern;
    HandlerFunc Handler;
    std::shared_ptr<baseutil::metricsUtil::CodeCounters> Requests;
  };
  void serve(ResponseWriter& w, const Request& r, const Entry*& served) const;
  std::vector<Entry> entries_;
  Admission admit_;
  std::shared_ptr<baseutil::metricsUtil::CodeCounters> other_;
};

/// A plain-text error reply: `status` with `body` as
/// "text/plain; charset=utf-8", marked nosniff.
void PlainTextError(ResponseWriter& w, int status, std::string_view body);

/// Listens on `address` ("host:port"; an empty host means every interface,
/// an empty port 80) and serves connections with `router` until SIGTERM or
/// SIGINT (then in-flight requests get up to 10 s and the call returns
/// success; a second SIGTERM or SIGINT ends the wait at once). Returns the bind or accept error if serving cannot go
/// on. `onListening`, when set, runs once the socket is bound.
///
/// The router is copied: its handlers must stay usable until the call
/// returns (a handler still blocked when the grace period ends is left to
/// finish on its own thread, so it should not outlive what it uses).
Expected<void> ListenAndServe(std::string_view address, const Router& router, const ServerLimits& limits,
                              std::function<void()> onListening = {});

/// What a running server tells its starter once the socket is bound.
struct ListenInfo {
  std::uint16_t Port = 0;  // the bound port (useful with port 0)
  /// Starts the same graceful stop as SIGTERM; callable from any thread,
  /// also after the server has ended (it then does nothing).
  std::function<void()> Stop;
  /// How connections are served: "io_uring", or "epoll" with the reason
  /// io_uring is not used.
  std::string Io;
};

/// As above, with the bound port and a stop function handed to `onListening`.
Expected<void> ListenAndServe(std::string_view address, const Router& router, const ServerLimits& limits,
                              std::function<void(const ListenInfo&)> onListening);

// Profiling handlers (pprof formats): the index page, the command line, a
// CPU profile (?seconds=N, default 30, cap 120, one at a time), symbol
// lookup (pprof remote-symbol protocol) and a trace of request spans as
// Chrome trace-event JSON (?seconds=N, default 1, cap 10).
void ProfIndex(ResponseWriter& w, const Request& r);
void ProfCmdline(ResponseWriter& w, const Request& r);
void ProfProfile(ResponseWriter& w, const Request& r);
void ProfSymbol(ResponseWriter& w, const Request& r);
void ProfTrace(ResponseWriter& w, const Request& r);

}  // namespace keel::common::webServer::internal
