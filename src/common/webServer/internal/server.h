// What one ListenAndServe call owns: the acceptor, the runners, the
// registry of live connections and the stop. Sessions (session.h) refer to
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "baseutil/typeUtil/error.h"
#include "common/webServer/internal/admission.h"
#include "common/webServer/internal/httpServer.h"
#include "common/webServer/internal/runners.h"
#include "common/webServer/internal/uring.h"

namespace keel::common::webServer::internal {

using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// A connection's socket runs its handlers on the connection's strand. The
// executor type is spelled out (not the type-erased any_io_executor): each
// handler of every read and write copies, moves and destroys it.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;

inline ServerLimits withDefaults(ServerLimits l) {
  const ServerLimits d;
  if (l.ReadHeaderTimeout.count() <= 0) l.ReadHeaderTimeout = d.ReadHeaderTimeout;
  if (l.ReadTimeout.count() <= 0) l.ReadTimeout = d.ReadTimeout;
  if (l.WriteTimeout.count() <= 0) l.WriteTimeout = d.WriteTimeout;
  if (l.IdleTimeout.count() <= 0) l.IdleTimeout = d.IdleTimeout;
  if (l.MaxHeaderBytes == 0) l.MaxHeaderBytes = d.MaxHeaderBytes;
  if (l.MaxBodyBytes == 0) l.MaxBodyBytes = d.MaxBodyBytes;
  if (l.MaxConnections == 0) l.MaxConnections = d.MaxConnections;
  if (l.MaxConnectionsPerIP == 0) l.MaxConnectionsPerIP = d.MaxConnectionsPerIP;
  if (l.MaxInFlightBytes == 0) l.MaxInFlightBytes = d.MaxInFlightBytes;
  if (l.Threads == 0) l.Threads = d.Threads;
  if (l.StopTimeout.count() <= 0) l.StopTimeout = d.StopTimeout;
  return l;
}

// What the server's registry of connections needs of a session.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  /// Graceful stop, posted to the session's strand.
  virtual void postStop() = 0;
  /// See Session::forceClose.
  virtual void forceClose() = 0;
};

// runner holds a shared_ptr so that a handler outliving the call still finds
// it. Members that sessions touch when they are destroyed come before the
// io_context, which destroys the sessions still queued in it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Router& router, const ServerLimits& limits) : router_(router), limits_(withDefaults(limits)) {}

  const Router& router() const { return router_; }
  const ServerLimits& limits() const { return limits_; }
  Runners& runners() { return runners_; }
  MemoryBudget& budget() { return budget_; }
  /// Set when a stop begins: replies from then on close their connection
  /// (a handler that was running when the stop began misses the session's
  /// own stop signal, which waits on its strand).
  bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }
  net::io_context& ioc() { return ioc_; }

  void addSession(SessionBase* s) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.insert(s);
  }
  /// `host`: the address the connection was counted under (empty: none).
  void removeSession(SessionBase* s, const std::string& host) {
    {
      std::lock_guard lock(sessionsMutex_);
      sessions_.erase(s);
    }
    if (!host.empty()) peers_.Remove(host);
    --connections_;
  }

  Expected<void> listen(std::string_view address);
  /// Counts a connection that did not come through the acceptor.
  void countConnection() { ++connections_; }
  std::uint16_t port() const { return port_; }
  std::size_t openConnections() const { return connections_.load(std::memory_order_relaxed); }
  void startAccepting();
  /// "io_uring", or "epoll (...)" with the reason; set by startAccepting.
  const std::string& io() const { return io_; }
  /// After the runners have ended: gives the ring's operations back.
  void stopRing() {
    if (ring_) ring_->stop();
  }
  void beginStop();         // on the io_context
  void closeAllSessions();  // after the io_context has stopped
  Expected<void> result() {
    std::lock_guard lock(sessionsMutex_);
    return failure_ ? Expected<void>(Fail(failure_->Message)) : Expected<void>();
  }

 private:
  void doAccept();
  void onAccept(error_code ec, Socket socket);
  void waitForSignal();
  void stopNow();
  void waitForDrain();
  void stopSessions();
  std::vector<std::shared_ptr<SessionBase>> liveSessions();

  Router router_;
  ServerLimits limits_;
  std::mutex sessionsMutex_;
  std::unordered_set<SessionBase*> sessions_;  // guarded by sessionsMutex_
  std::optional<Error> failure_;               // guarded by sessionsMutex_
  std::atomic<std::size_t> connections_{0};
  PeerCounts peers_{limits_.MaxConnectionsPerIP};
  MemoryBudget budget_{limits_.MaxInFlightBytes};
  std::atomic<bool> stopRequested_{false};
  std::string address_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;  // on the io_context only
  Clock::time_point stopDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds acceptBackoff_{0};

  std::string io_;
  net::io_context ioc_;
  // Below: objects on ioc_, destroyed before it.
  std::shared_ptr<Ring> ring_;  // null: connections use Asio's epoll sockets
  Runners runners_{ioc_, usableCores(), usableCores() + limits_.Threads};
  tcp::acceptor acceptor_{net::make_strand(ioc_)};
  net::signal_set signals_{acceptor_.get_executor()};  // SIGINT, SIGTERM once serving
  net::steady_timer timer_{acceptor_.get_executor()};
  net::steady_timer drainTimer_{acceptor_.get_executor()};
  bool draining_ = false;  // on the io_context only

  template <class Stream>
  friend class Session;
};

}  // namespace keel::common::webServer::internal
