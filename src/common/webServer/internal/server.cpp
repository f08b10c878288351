// The HTTP/1.1 server: listener, connections (sessions), runner threads,
// limits, time-outs and graceful stop.
//
// Threading. Hosted handlers and methods may block (a database, a cache),
// and a blocked handler must never stall other connections. The obvious
// answer, a worker pool beside the I/O threads, costs a hand-off per
// request: a post to the pool and a post back, four context switches on a
// single core, which was most of the time a small request took. So the
// handler runs inline, on the thread that read the request, and blocking
// is dealt with the way a goroutine scheduler deals with a blocked system
// call:
//
// - Several runner threads run one shared io_context (one per usable core
//   to begin with). Each connection is a session on its own strand; while
//   one runner is inside a handler, the others go on serving every other
//   connection.
// - A monitor thread looks every few milliseconds at the runners. When
//   every runner has been inside one and the same handler since its last
//   look, it starts one more runner, up to `Threads` beyond the first ones
//   (the setting keeps its meaning: how many handlers may block at once
//   before new requests wait). Runners are not taken away again: an idle
//   one sleeps in the io_context and costs a stack.
// - The monitor's look is two relaxed atomic stores and an increment per
//   request on the runner's own cache line: the fast path takes no lock.
//
// Stop: SIGTERM/SIGINT (or ListenInfo::Stop) closes the listener and the
// idle connections, lets busy ones finish their reply, and stops the
// io_context when none is left or the grace period ends. Runners outside a
// handler then return at once and are joined, and the connections still
// open are closed; a runner still inside a handler is left to finish on its
// own (it keeps the server alive) and then leaves its closed connection
// alone.
#include "common/webServer/internal/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "baseutil/netUtil/netUtil.h"
#include "common/webServer/internal/session.h"

namespace keel::common::webServer::internal {
namespace {

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The client's address as text, without the port.
std::string peerHost(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

std::string formatPeer(const std::string& host, const tcp::endpoint& ep) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

// Servers of this process accepting with no stop nor drain begun (one in
// a service; tests may run several).
std::atomic<int> gReady{0};

// The Date header value (RFC 7231 IMF-fixdate), made once a second per

}  // namespace

bool Ready() { return gReady.load(std::memory_order_relaxed) > 0; }

Expected<void> Server::listen(std::string_view address) {
  address_.assign(address);
  auto hp = baseutil::netUtil::SplitHostPort(address);
  if (!hp) return Fail("listen tcp " + address_ + ": " + hp.error().Message);

  auto port = baseutil::netUtil::ResolvePort(hp->Port);
  if (!port) return Fail("listen tcp " + address_ + ": " + port.error().Message);

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (hp->Host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), *port);  // dual-stack when the system allows
    candidates.emplace_back(net::ip::address_v4::any(), *port);
  } else if (auto literal = net::ip::make_address(hp->Host, ec); !ec) {
    candidates.emplace_back(literal, *port);
  } else {
    tcp::resolver resolver(ioc_);
    auto results =
        resolver.resolve(hp->Host, std::to_string(*port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail("listen tcp " + address_ + ": lookup " + hp->Host + ": " + ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty()) return Fail("listen tcp " + address_ + ": no suitable address found");
  }

  std::string lastError;
  for (const auto& ep : candidates) {
    error_code e;
    acceptor_.close(e);
    acceptor_.open(ep.protocol(), e);
    if (e) {
      lastError = "listen tcp " + address_ + ": socket: " + e.message();
      continue;
    }
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) {
      acceptor_.set_option(net::ip::v6_only(false), e);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), e);
    acceptor_.bind(ep, e);
    if (e) {
      lastError = "listen tcp " + address_ + ": bind: " + e.message();
      // An address in use stays in use on the IPv4 wildcard too.
      if (e == net::error::address_in_use) break;
      continue;
    }
    acceptor_.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      lastError = "listen tcp " + address_ + ": listen: " + e.message();
      continue;
    }
    port_ = acceptor_.local_endpoint(e).port();
    return {};
  }
  acceptor_.close(ec);
  return Fail(lastError);
}

void Server::startAccepting() {
  // The stop signals first: the port is open already, and a SIGTERM sent
  // once it answers must find the handler (opening the ring takes a few
  // system calls).
  error_code ignored;
  signals_.add(SIGINT, ignored);
  signals_.add(SIGTERM, ignored);
  const char* forced = std::getenv("KEEL_HTTP_IO");
  if (!limits_.IoUring || (forced != nullptr && std::string_view(forced) == "epoll")) {
    io_ = "epoll (io_uring turned off)";
  } else {
    std::string why;
    ring_ = Ring::Open(ioc_, why);
    if (ring_) {
      ring_->start();
      io_ = "io_uring";
    } else {
      io_ = "epoll (io_uring unavailable: " + why + ")";
    }
  }
  waitForSignal();
  gReady.fetch_add(1, std::memory_order_relaxed);
  net::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
}

// SIGTERM/SIGINT: with a drain delay, readiness turns false at once and the
// listener serves on until the delay ends; then (or at once, without a
// delay) the graceful stop begins. A further signal moves on a step: during
// the drain it begins the stop, during the stop's wait for requests in
// flight it ends the wait at once.
void Server::waitForSignal() {
  signals_.async_wait([this](error_code ec, int) {
    if (ec) return;
    if (stopping_) return stopNow();
    if (draining_ || limits_.DrainDelay.count() <= 0) {
      beginStop();
    } else {
      draining_ = true;
      gReady.fetch_sub(1, std::memory_order_relaxed);
      drainTimer_.expires_after(limits_.DrainDelay);
      drainTimer_.async_wait([this](error_code e) {
        if (!e) beginStop();
      });
    }
    waitForSignal();
  });
}

void Server::stopNow() {
  stopDeadline_ = Clock::now();
  runners_.setDeadline(stopDeadline_);
  ioc_.stop();
}

void Server::doAccept() {
  auto socket = std::make_unique<Socket>(net::make_strand(ioc_));
  Socket& peer = *socket;
  acceptor_.async_accept(
      peer, [this, socket = std::move(socket)](error_code ec) mutable { onAccept(ec, std::move(*socket)); });
}

void Server::onAccept(error_code ec, Socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors or memory, or a connection reset while queued:
    // wait a little and go on, as the condition may pass.
    const bool temporary = ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
                           ec == net::error::no_buffer_space || ec == net::error::no_memory ||
                           ec == net::error::interrupted || ec == net::error::try_again || ec.value() == ENFILE ||
                           ec.value() == EPROTO || ec.value() == EPERM;
    if (!temporary) {
      {
        std::lock_guard lock(sessionsMutex_);
        failure_ = Error{"accept tcp " + address_ + ": " + ec.message()};
      }
      if (!draining_) gReady.fetch_sub(1, std::memory_order_relaxed);
      draining_ = true;
      stopping_ = true;
      ioc_.stop();
      return;
    }
    acceptBackoff_ = acceptBackoff_.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptBackoff_ * 2, std::chrono::milliseconds(1000));
    timer_.expires_after(acceptBackoff_);
    timer_.async_wait([this](error_code e) {
      if (!e && !stopping_) doAccept();
    });
    return;
  }
  acceptBackoff_ = std::chrono::milliseconds(0);
  if (connections_.load() >= limits_.MaxConnections) {
    error_code ignored;
    socket.close(ignored);  // over the limit: closed at once
    return doAccept();
  }
  error_code peerError;
  const auto peer = socket.remote_endpoint(peerError);
  if (peerError) return doAccept();  // already gone
  std::string host = peerHost(peer);
  if (!peers_.Add(host)) {
    error_code ignored;
    socket.close(ignored);  // this address has its maximum open: closed at once
    return doAccept();
  }
  std::string shown = formatPeer(host, peer);
  if (ring_) {
    const auto executor = socket.get_executor();
    error_code releaseError;
    const int fd = socket.release(releaseError);
    if (releaseError) {
      peers_.Remove(host);
      return doAccept();
    }
    ++connections_;
    std::make_shared<Session<UringSocket>>(*this, UringSocket(ring_, fd, executor), std::move(shown), std::move(host))
        ->start();
  } else {
    ++connections_;
    std::make_shared<Session<Socket>>(*this, std::move(socket), std::move(shown), std::move(host))->start();
  }
  doAccept();
}

void Server::beginStop() {
  net::dispatch(acceptor_.get_executor(), [this] {
    if (stopping_) return;
    stopping_ = true;
    if (!draining_) gReady.fetch_sub(1, std::memory_order_relaxed);
    draining_ = true;
    drainTimer_.cancel();
    stopRequested_.store(true, std::memory_order_relaxed);
    stopDeadline_ = Clock::now() + limits_.StopTimeout;
    runners_.setDeadline(stopDeadline_);
    error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
    stopSessions();
    waitForDrain();
  });
}

void Server::stopSessions() {
  for (const auto& s : liveSessions()) {
    s->postStop();
  }
}

void Server::closeAllSessions() {
  for (const auto& s : liveSessions()) s->forceClose();
}

// The sessions not yet being destroyed. The references are dropped outside
// the lock, as dropping the last one unregisters the session.
std::vector<std::shared_ptr<SessionBase>> Server::liveSessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lock(sessionsMutex_);
  out.reserve(sessions_.size());
  for (SessionBase* s : sessions_) {
    if (auto self = s->weak_from_this().lock()) out.push_back(std::move(self));
  }
  return out;
}

void Server::waitForDrain() {
  if (connections_.load() == 0 || Clock::now() >= stopDeadline_) {
    ioc_.stop();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(10));
  timer_.async_wait([this](error_code) { waitForDrain(); });
}

namespace {

Expected<void> serve(std::string_view address, const Router& router, const ServerLimits& limits,
                     const std::function<void(const ListenInfo&)>& onListening) {
  raiseFileLimit();
  auto server = std::make_shared<Server>(router, limits);
  if (auto bound = server->listen(address); !bound) return bound;
  server->startAccepting();
  {
    namespace metricsUtil = baseutil::metricsUtil;
    using metricsUtil::Sample;
    using metricsUtil::Type;
    std::weak_ptr<Server> weak = server;
    metricsUtil::Default().AddFunc(Type::Gauge, "keel_http_open_connections", "Open HTTP connections.", {},
                                   [weak](std::vector<Sample>& out) {
                                     if (auto s = weak.lock()) out.push_back({{}, double(s->openConnections())});
                                   });
    metricsUtil::Default().AddFunc(Type::Gauge, "keel_http_runner_threads",
                                   "Runner threads serving connections and running handlers.", {},
                                   [weak](std::vector<Sample>& out) {
                                     if (auto s = weak.lock()) out.push_back({{}, double(s->runners().count())});
                                   });
  }
  if (onListening) {
    ListenInfo info;
    info.Port = server->port();
    info.Io = server->io();
    info.Stop = [weak = std::weak_ptr<Server>(server)] {
      if (auto s = weak.lock()) s->beginStop();
    };
    onListening(info);
  }

  server->runners().start(server);
  server->runners().end(server->limits().StopTimeout);
  // Connections still open now (a slow client, or a handler that outlasted
  // the stop time-out) are closed; handlers still running finish on their
  // own and close their connection themselves.
  server->closeAllSessions();
  server->stopRing();
  return server->result();
}

}  // namespace

Expected<void> ListenAndServe(std::string_view address, const Router& router, const ServerLimits& limits,
                              std::function<void()> onListening) {
  std::function<void(const ListenInfo&)> adapter;
  if (onListening) adapter = [&onListening](const ListenInfo&) { onListening(); };
  return serve(address, router, limits, adapter);
}

Expected<void> ListenAndServe(std::string_view address, const Router& router, const ServerLimits& limits,
                              std::function<void(const ListenInfo&)> onListening) {
  return serve(address, router, limits, onListening);
}

}  // namespace keel::common::webServer::internal
