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
// A connection serves its requests one after another: it reads a request
// (header, then body), runs the handler, writes the reply and only then
// reads the next request. Pipelined requests therefore keep their order,
// and the bytes a client sends ahead wait in the session's bounded buffer
// (or in the socket) until their turn.
//
// The common road of a small request costs two system calls: one read
// brings the whole request, which is parsed straight from the buffer (no
// read operation is started while the buffer holds what the parser
// needs), and one write sends the reply head and body together, at once
// when the socket takes them. The read for the next request is posted
// behind the work already queued rather than tried at once, when it
// would nearly always find nothing yet.
//
// Stop: SIGTERM/SIGINT (or ListenInfo::Stop) closes the listener and the
// idle connections, lets busy ones finish their reply, and stops the
// io_context when none is left or the grace period ends. Runners outside a
// handler then return at once and are joined, and the connections still
// open are closed; a runner still inside a handler is left to finish on its
// own (it keeps the server alive) and then leaves its closed connection
// alone.
#include "common/webServer/internal/httpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>

#include "common/webServer/internal/admission.h"
#include "common/webServer/internal/requestSpans.h"

namespace keel::common::webServer::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// A connection's socket runs its handlers on the connection's strand. The
// executor type is spelled out (not the type-erased any_io_executor): each
// handler of every read and write copies, moves and destroys it.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;

// Texts of the server's own replies and errors.
constexpr std::string_view kBodyTooLarge = "http: request body too large";
constexpr std::string_view kBodyIncomplete = "unexpected EOF";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kExpectationFailed = "417 Expectation Failed";
constexpr std::string_view kVersionNotSupported = "505 HTTP Version Not Supported";
constexpr std::string_view kInternalError = "500 Internal Server Error";
constexpr std::string_view kOverloaded = "503 Service Unavailable";
constexpr std::string_view kRetryAfterSeconds = "1";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// After a reply that ends a connection, what the client still sends is
// read and dropped for a short while, so that closing with unread data
// does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Room in the read buffer beyond the header limit: a chunk-size line with
// its extensions, or the start of a pipelined request, must fit in it.
constexpr std::size_t kBufferSlack = 8 * 1024;
// Per-connection buffers up to this size are kept from one request to the
// next; larger ones are given back.
constexpr std::size_t kKeptBuffer = 16 * 1024;

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A server with many keep-alive clients needs many descriptors.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

ServerLimits withDefaults(ServerLimits l) {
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

// The address part of a peer text ("10.1.2.3:5000" -> "10.1.2.3",
// "[::1]:80" -> "::1").
std::string hostOf(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) peer = peer.substr(0, colon);
  else if (peer.starts_with('[') && colon != std::string_view::npos) peer = peer.substr(1, peer.rfind(']') - 1);
  return std::string(peer);
}

// Sets `out` to the origin form (path and query) of an absolute-form
// request target ("http://host:port/path?query", as proxies send it; an
// empty path is "/"), or to any other target as it is.
void assignOriginForm(std::string& out, std::string_view target) {
  std::size_t schemeEnd = 0;
  if (target.size() > 7 && beast::iequals(target.substr(0, 7), "http://")) schemeEnd = 7;
  else if (target.size() > 8 && beast::iequals(target.substr(0, 8), "https://")) schemeEnd = 8;
  if (schemeEnd == 0) return (void)out.assign(target);
  const std::size_t pathStart = target.find_first_of("/?", schemeEnd);
  if (pathStart == std::string_view::npos) return (void)out.assign("/");
  if (target[pathStart] == '?') return (void)out.assign("/").append(target.substr(pathStart));
  out.assign(target.substr(pathStart));
}

// The Date header value (RFC 7231 IMF-fixdate), made once a second per
// I/O thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  return text;
}

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

//------------------------------------------------------------------------------
// Runner threads: all of them run the one io_context, and handlers run
// inline on them. A monitor adds a runner when every runner is stuck in a
// handler (see the top of the file).

constexpr auto kMonitorTick = std::chrono::milliseconds(5);

// What the monitor sees of one runner. The atomics are written by the
// runner only; relaxed order is enough for a look that is a heuristic.
struct alignas(64) RunnerSlot {
  std::atomic<std::uint64_t> handlers{0};  // handlers entered so far
  std::atomic<bool> inHandler{false};
  bool done = false;       // returned from the io_context; guarded by Runners::mutex_
  std::uint64_t seen = 0;  // `handlers` at the monitor's last look; monitor only
  std::thread thread;      // guarded by Runners::mutex_
};

thread_local RunnerSlot* tlsRunner = nullptr;

// Marks the calling runner as inside a handler while it lives.
class HandlerScope {
 public:
  HandlerScope() : slot_(tlsRunner) {
    if (slot_ == nullptr) return;
    slot_->handlers.store(slot_->handlers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slot_->inHandler.store(true, std::memory_order_relaxed);
  }
  ~HandlerScope() {
    if (slot_ != nullptr) slot_->inHandler.store(false, std::memory_order_relaxed);
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  RunnerSlot* slot_;
};

class Runners {
 public:
  Runners(net::io_context& ioc, std::size_t first, std::size_t max) : ioc_(ioc), first_(first), max_(max) {}
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;
  ~Runners() {
    // Every thread has been joined or detached by end(); a runner left
    // inside a handler may be the one destroying us (it owns `keep`).
    for (auto& slot : slots_) {
      if (slot.thread.joinable()) slot.thread.detach();
    }
  }

  /// Starts the first runners and the monitor. `keep` keeps the owner alive
  /// for a runner that outlives end().
  void start(const std::shared_ptr<void>& keep) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < first_; ++i) addRunner(keep);
    monitor_ = std::thread([this, keep] { monitor(keep); });
  }

  /// The grace period of a stop, as steady-clock nanoseconds; past it the
  /// monitor stops the io_context even if no runner is free to do it.
  void setDeadline(Clock::time_point deadline) {
    deadlineNs_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  }

  /// Waits until the io_context has stopped and every runner has returned
  /// from it, except runners still inside a handler at the deadline (the
  /// one set, or `grace` after the io_context was seen stopped), which are
  /// left to finish on their own. Then ends the monitor.
  void end(Clock::duration grace) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> until;
    for (;;) {
      bool allDone = true;
      bool onlyHandlersLeft = true;
      for (auto& slot : slots_) {
        if (slot.done) continue;
        allDone = false;
        if (!slot.inHandler.load(std::memory_order_relaxed)) onlyHandlersLeft = false;
      }
      if (allDone) break;
      if (ioc_.stopped()) {
        if (!until) {
          const auto set = deadlineNs_.load(std::memory_order_acquire);
          until = set != 0 ? Clock::time_point(Clock::duration(set)) : Clock::now() + grace;
        }
        if (onlyHandlersLeft && Clock::now() >= *until) break;
      }
      // Runners wake us when they return, the monitor every tick once the
      // io_context has stopped.
      changed_.wait(lock);
    }
    stopMonitor_ = true;
    lock.unlock();
    monitorWake_.notify_all();
    monitor_.join();
    lock.lock();
    for (auto& slot : slots_) {
      if (slot.done) {
        slot.thread.join();
      } else {
        slot.thread.detach();
      }
    }
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  void addRunner(const std::shared_ptr<void>& keep) {  // mutex_ held
    RunnerSlot& slot = slots_.emplace_back();
    try {
      slot.thread = std::thread([this, &slot, keep] {
        tlsRunner = &slot;
        ioc_.run();
        tlsRunner = nullptr;
        {
          std::lock_guard lock(mutex_);
          slot.done = true;
        }
        changed_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had now: the monitor tries again on a later tick.
      slots_.pop_back();
    }
  }

  void monitor(const std::shared_ptr<void>& keep) {
    std::unique_lock lock(mutex_);
    while (!monitorWake_.wait_for(lock, kMonitorTick, [&] { return stopMonitor_; })) {
      if (ioc_.stopped()) {
        changed_.notify_all();
        continue;
      }
      const auto deadline = deadlineNs_.load(std::memory_order_acquire);
      if (deadline != 0 && Clock::now().time_since_epoch().count() >= deadline) {
        ioc_.stop();  // the grace period is over, whether or not a runner was free to notice
        continue;
      }
      bool allStuck = true;
      for (auto& slot : slots_) {
        const auto handlers = slot.handlers.load(std::memory_order_relaxed);
        const bool inHandler = slot.inHandler.load(std::memory_order_relaxed);
        // In a handler now and no new handler entered since the last look:
        // the same handler has been running for at least a tick.
        if (!inHandler || handlers != slot.seen) allStuck = false;
        slot.seen = handlers;
      }
      if (allStuck && slots_.size() < max_) addRunner(keep);
    }
  }

  net::io_context& ioc_;
  const std::size_t first_;
  const std::size_t max_;
  std::atomic<Clock::rep> deadlineNs_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable monitorWake_;
  std::deque<RunnerSlot> slots_;  // guarded by mutex_ (deque: slots never move)
  bool stopMonitor_ = false;      // guarded by mutex_
  std::thread monitor_;
};

//------------------------------------------------------------------------------

// Storage for the header fields of the request being read: the parser
// allocates one block per field, and a connection's requests mostly have
// a handful of small ones. Blocks come from a buffer the connection keeps,
// which starts over once every block is given back (the parser of each
// request is destroyed before the next one is made); what does not fit
// comes from the heap.
class HeaderArena {
 public:
  HeaderArena() = default;
  HeaderArena(const HeaderArena&) = delete;
  HeaderArena& operator=(const HeaderArena&) = delete;

  void* allocate(std::size_t n, std::size_t align) {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= sizeof storage_ && n <= sizeof storage_ - at) {
      used_ = at + n;
      ++live_;
      return storage_ + at;
    }
    return ::operator new(n, std::align_val_t(align));
  }
  void deallocate(void* p, std::size_t /*n*/, std::size_t align) noexcept {
    const auto* c = static_cast<const unsigned char*>(p);
    if (c >= storage_ && c < storage_ + sizeof storage_) {
      if (--live_ == 0) used_ = 0;
      return;
    }
    ::operator delete(p, std::align_val_t(align));  // the unsized form: clang declares no sized one by default
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[1024];
  std::size_t used_ = 0;
  std::size_t live_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  HeaderArena* arena;
  explicit ArenaAllocator(HeaderArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena->deallocate(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept { return arena == other.arena; }
};

using RequestParser = http::request_parser<http::string_body, ArenaAllocator<char>>;

// What the server's registry of connections needs of a session.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  /// Graceful stop, posted to the session's strand.
  virtual void postStop() = 0;
  /// See Session::forceClose.
  virtual void forceClose() = 0;
};

// Everything one ListenAndServe call owns. Sessions refer to it; every
// runner holds a shared_ptr so that a handler outliving the call still finds
// it. Members that sessions touch when they are destroyed come before the
// io_context, which destroys the sessions still queued in it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Router& router, const ServerLimits& limits)
      : router_(router), limits_(withDefaults(limits)) {}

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
  void startAccepting();
  void beginStop();  // on the io_context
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
  std::optional<Error> failure_;           // guarded by sessionsMutex_
  std::atomic<std::size_t> connections_{0};
  PeerCounts peers_{limits_.MaxConnectionsPerIP};
  MemoryBudget budget_{limits_.MaxInFlightBytes};
  std::atomic<bool> stopRequested_{false};
  std::string address_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;  // on the io_context only
  Clock::time_point stopDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds acceptBackoff_{0};

  net::io_context ioc_;
  // Below: objects on ioc_, destroyed before it.
  Runners runners_{ioc_, usableCores(), usableCores() + limits_.Threads};
  tcp::acceptor acceptor_{net::make_strand(ioc_)};
  net::signal_set signals_{acceptor_.get_executor()};  // SIGINT, SIGTERM once serving
  net::steady_timer timer_{acceptor_.get_executor()};

  template <class Stream>
  friend class Session;
};

//------------------------------------------------------------------------------

// One connection over a stream: a TCP socket for the listener, an
// in-memory stream for ServeBytesForTesting.
//
// Time-outs. A connection has one deadline, set before every step that may
// wait for the client (idle, header, body, write, linger) and cleared while
// the handler runs. Setting it is a store: the timer is armed only when the
// new deadline is earlier than the wait already pending, and a timer that
// fires before the deadline re-arms itself for it. So a keep-alive client
// costs about one timer wait per idle time-out, not several per request.
template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTcp = std::is_same_v<Stream, Socket>;
  using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, typename Stream::executor_type>;

 public:
  // `host`: the peer's address without its port, counted per address by
  // the server (empty for a connection it does not count).
  Session(Server& server, Stream&& stream, std::string peer, std::string host = {})
      : server_(server),
        host_(std::move(host)),
        peerHost_(host_.empty() ? hostOf(peer) : host_),
        limits_(server.limits()),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(limits_.MaxHeaderBytes + kBufferSlack) {
    req_.RemoteAddr = std::move(peer);
    if constexpr (kTcp) {
      error_code ignored;
      stream_.non_blocking(true, ignored);  // replies are first written without waiting
    }
  }
  ~Session() {
    releaseBudget();
    server_.removeSession(this, host_);
  }

  void start() {
    server_.addSession(this);
    // The header time-out of the first request runs from the accept.
    net::dispatch(stream_.get_executor(), [self = self()] {
      self->expire(self->limits_.ReadHeaderTimeout);
      self->awaitRequest(/*headerTimerSet=*/true);
    });
  }

  /// Graceful stop: an idle connection closes now, a busy one after its
  /// reply. Runs on the strand.
  void stop() {
    stopping_ = true;
    if (!busy_) close();
  }

  void postStop() override {
    net::post(stream_.get_executor(), [self = self()] { self->stop(); });
  }

  /// Closes the socket whatever the session is doing. Only once every
  /// runner outside a handler has ended: a runner still inside a handler
  /// leaves the socket alone when the handler returns.
  void forceClose() override {
    std::lock_guard lock(handlerMutex_);
    if (forceClosed_) return;
    forceClosed_ = true;
    close();
  }

 private:
  // Keep-alive: wait for the first byte of the next request under the idle
  // time-out, then give the header its own time-out.
  void waitForRequest() {
    if (stopping_) return close();
    expire(limits_.IdleTimeout);
    // Posted, not called: the client sends its next request only once it
    // has read this reply, so a read tried now nearly always finds nothing
    // and costs a failed system call; behind the work already queued, the
    // request has usually arrived. (A pipelined request already in the
    // buffer is served from the posted call too, so that a long pipeline
    // never nests one request's reply inside another's on the stack.)
    net::post(stream_.get_executor(), [self = self()] { self->awaitRequest(/*headerTimerSet=*/false); });
  }

  // Empty lines before a request line are skipped (as robust servers do;
  // some clients send CRLF after a body). The first other byte starts the
  // request and, unless it already runs, the header time-out.
  void awaitRequest(bool headerTimerSet) {
    for (;;) {
      const auto data = static_cast<const char*>(buffer_.data().data());
      const std::size_t size = buffer_.size();
      if (size >= 1 && data[0] == '\n') {
        buffer_.consume(1);
      } else if (size >= 2 && data[0] == '\r' && data[1] == '\n') {
        buffer_.consume(2);
      } else {
        break;
      }
    }
    const std::size_t size = buffer_.size();
    if (size > 1 || (size == 1 && static_cast<const char*>(buffer_.data().data())[0] != '\r')) {
      // A header that is all there already needs no time-out of its own.
      if (!headerTimerSet && !headerComplete()) expire(limits_.ReadHeaderTimeout);
      return readHeader();
    }
    stream_.async_read_some(buffer_.prepare(4096), [self = self(), headerTimerSet](error_code ec,
                                                                                             std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->awaitRequest(headerTimerSet);
    });
  }

  bool headerComplete() const {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    return data.find("\r\n\r\n") != std::string_view::npos;
  }

  void readHeader() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(&arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.MaxHeaderBytes, UINT32_MAX)));
    // The body limit is applied after the header is checked (below).
    parser_->body_limit(boost::none);
    // A header that is all in the buffer is parsed here and now, with no
    // read and no completion to schedule; the parser stops after it.
    if (buffer_.size() != 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) return onHeader(ec);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return replyError(431, kHeaderTooLarge);
      }
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
          !isHttpError(ec)) {
        return close();  // client gone, timed out or socket error
      }
      return replyError(400, kBadRequest);
    }
    busy_ = true;
    const auto& h = parser_->get();
    if (h.version() / 10 != 1) return replyError(505, kVersionNotSupported);
    if (!framingIsSafe(h)) return replyError(400, kBadRequest);

    req_.Method.assign(h.method_string());
    assignOriginForm(req_.Target, h.target());
    // The header strings of the previous request are reused. HTTP/1.1
    // requires exactly one Host field; a second one (in any version) leaves
    // the authority in doubt.
    std::size_t fields = 0;
    std::size_t hosts = 0;
    for (const auto& f : h) {
      if (f.name() == http::field::host) ++hosts;
      if (fields < req_.Headers.size()) {
        req_.Headers[fields].first.assign(f.name_string());
        req_.Headers[fields].second.assign(f.value());
      } else {
        req_.Headers.emplace_back(f.name_string(), f.value());
      }
      ++fields;
    }
    req_.Headers.resize(fields);
    req_.Body.clear();
    req_.BodyError.reset();
    keepAlive_ = h.keep_alive();
    version10_ = h.version() == 10;
    isHead_ = h.method() == http::verb::head;

    if (hosts != 1 && !(hosts == 0 && version10_)) return replyError(400, kBadRequest);

    // A client the route will refuse by its address costs nothing more: its
    // body is never read, and its connection ends after the reply.
    admitted_ = true;
    req_.PeerAdmitted = false;
    if (const auto& admit = server_.router().admission()) {
      admitted_ = admit(req_, peerHost_);
      req_.PeerAdmitted = admitted_;
      if (!admitted_) {
        closeAfterReply_ = true;
        return dispatch();
      }
    }

    // A declared body beyond the limit is not read at all: the route hears
    // why, and the connection ends after the reply.
    const auto length = parser_->content_length();
    const bool tooLarge = !parser_->is_done() && length && *length > limits_.MaxBodyBytes;
    std::size_t bodyBytes = 0;
    if (!parser_->is_done() && !tooLarge) bodyBytes = length ? static_cast<std::size_t>(*length) : limits_.MaxBodyBytes;
    if (!server_.budget().TryTake(bodyBytes)) return replyError(503, kOverloaded, /*retryAfter=*/true);
    held_ = bodyBytes;

    if (parser_->is_done()) return dispatch();
    if (tooLarge) return dispatchWithBodyError(kBodyTooLarge);

    if (auto expect = h.find(http::field::expect); expect != h.end() && h.version() >= 11) {
      if (!beast::iequals(trimSpaces(expect->value()), "100-continue")) {
        return replyError(417, kExpectationFailed);
      }
      expire(limits_.WriteTimeout);
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = self()](error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  // Request framing the parser lets through but that would let a request
  // be read differently by a proxy in front of us.
  static bool framingIsSafe(const RequestParser::value_type& h) {
    std::size_t transferEncodings = 0;
    std::size_t contentLengths = 0;
    bool chunkedOnly = true;
    for (const auto& f : h) {
      if (f.name() == http::field::transfer_encoding) {
        ++transferEncodings;
        if (!beast::iequals(trimSpaces(f.value()), "chunked")) chunkedOnly = false;
      } else if (f.name() == http::field::content_length) {
        ++contentLengths;
      }
    }
    if (transferEncodings == 0) return true;  // repeated equal lengths are fine
    return transferEncodings == 1 && chunkedOnly && contentLengths == 0 && h.version() == 11;
  }

  void readBody() {
    parser_->body_limit(limits_.MaxBodyBytes);
    // What of the body is in the buffer already is parsed at once; a body
    // that is all there needs no read.
    if (buffer_.size() != 0) {
      parser_->eager(true);
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more && (ec || parser_->is_done())) return onBody(ec);
    }
    expire(limits_.ReadTimeout);
    if (parser_->chunked()) return readChunks();
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  // A chunked body is read and parsed here piece by piece rather than by
  // the library's read, which waits for a CRLF as long as the client
  // likes: a chunk line ended by a bare LF is answered 400 at once, like
  // every other malformed chunk.
  void readChunks() {
    if (buffer_.size() != 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more && (ec || parser_->is_done())) return onBody(ec);
      // What is left begins at a line (chunk size, the CRLF after a
      // chunk's data, or a trailer): none of them may end in a bare LF.
      if (holdsBareLineFeed()) return replyError(400, kBadRequest);
      if (buffer_.size() >= buffer_.max_size()) return onBody(http::error::buffer_overflow);
    }
    const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room), [self = self()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec == net::error::eof) return self->onBody(http::error::partial_message);
      if (ec) return self->onBody(ec);
      self->readChunks();
    });
  }

  bool holdsBareLineFeed() const {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    for (std::size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
      if (at == 0 || data[at - 1] != '\r') return true;
    }
    return false;
  }

  void onBody(error_code ec) {
    if (!ec) {
      req_.Body = std::move(parser_->get().body());
      return dispatch();
    }
    if (ec == http::error::body_limit) return dispatchWithBodyError(kBodyTooLarge);
    if (ec == beast::error::timeout) return close();  // the stream has closed the socket
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return dispatchWithBodyError(kBodyIncomplete);  // the client may still read
    }
    if (isHttpError(ec)) return replyError(400, kBadRequest);  // bad chunk framing
    close();
  }

  void dispatchWithBodyError(std::string_view text) {
    req_.Body.clear();
    req_.BodyError = Error{std::string(text)};
    closeAfterReply_ = true;
    dispatch();
  }

  // The handler runs here, inline on the runner that read the request.
  void dispatch() {
    parser_.reset();
    clearDeadline();
    {
      std::lock_guard lock(handlerMutex_);
      if (forceClosed_) return;  // the stopping thread closed the connection
    }
    handlerFailed_ = false;
    const bool spans = SpansActive();
    const auto start = spans ? Clock::now() : Clock::time_point();
    {
      HandlerScope scope;
      try {
        server_.router().Serve(writer_, req_);
      } catch (...) {
        // The application route catches its own failures; anything that
        // still escapes ends the connection with a 500.
        handlerFailed_ = true;
      }
    }
    if (spans && admitted_) RecordSpan(req_.Target, start, Clock::now());
    // The handler may have outlasted the stop, and the stopping thread
    // closed the connection meanwhile.
    std::lock_guard lock(handlerMutex_);
    if (forceClosed_) return;
    writeReply();
  }

  void writeReply() {
    if (handlerFailed_) return replyError(500, kInternalError);
    const int status = writer_.Status();
    const unsigned code = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u;
    bool close = closeAfterReply_ || !keepAlive_ || stopping_ || server_.stopRequested();
    bool hasContentType = false;
    bool hasDate = false;
    head_.clear();
    appendStatusLine(code);
    for (const auto& [name, value] : writer_.Headers()) {
      if (!validHeaderName(name)) continue;
      // We frame the reply ourselves: always a Content-Length, never chunked.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(trimSpaces(value), "close")) close = true;
        continue;
      }
      if (beast::iequals(name, "Content-Type")) hasContentType = true;
      if (beast::iequals(name, "Date")) hasDate = true;
      appendHeader(name, value);
    }
    if (!hasContentType) appendHeader("Content-Type", kTextPlain);
    if (!hasDate) appendHeader("Date", httpDate());
    appendContentLength(writer_.Body().size());
    if (close) {
      appendHeader("Connection", "close");
    } else if (version10_) {
      appendHeader("Connection", "keep-alive");
    }
    head_ += "\r\n";
    closeAfterReply_ = close;
    send(isHead_ ? std::string_view() : std::string_view(writer_.Body()));
  }

  // The reply head is written by hand into a buffer the connection keeps:
  // no header container and no allocation per reply.
  void appendStatusLine(unsigned code) {
    head_ += "HTTP/1.1 ";
    appendNumber(code);
    head_ += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(code));
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
  }
  void appendHeader(std::string_view name, std::string_view value) {
    head_ += name;
    head_ += ": ";
    const std::size_t at = head_.size();
    head_ += value;
    // A value is one line: CR, LF and NUL become spaces.
    for (std::size_t i = at; i < head_.size(); ++i) {
      const char c = head_[i];
      if (c == '\r' || c == '\n' || c == '\0') head_[i] = ' ';
    }
    head_ += "\r\n";
  }
  void appendContentLength(std::size_t n) {
    head_ += "Content-Length: ";
    appendNumber(n);
    head_ += "\r\n";
  }
  void appendNumber(std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    head_.append(digits, end);
  }

  void send(std::string_view body) {
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), head_.size()),
                                                    net::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    if constexpr (kTcp) {
      // Most replies fit in the socket's send buffer: written at once, with
      // no wait and no completion to schedule.
      error_code ec;
      const std::size_t n = stream_.write_some(buffers, ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) return onWrite(ec);
      if (!ec && n == head_.size() + body.size()) return onWrite(ec);
      if (!ec) rest.consume(n);
    }
    // A reply the client does not take at once is held until it is written
    // or the write time-out ends the connection: it counts in the budget.
    const std::size_t replyBytes = head_.size() + body.size();
    server_.budget().Take(replyBytes);
    held_ += replyBytes;
    expire(limits_.WriteTimeout);
    net::async_write(stream_, rest, [self = self()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  static bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      if (c <= ' ' || c == ':' || c == 0x7f) return false;
    }
    return true;
  }
  void onWrite(error_code ec) {
    busy_ = false;
    releaseBudget();
    if (ec) return close();
    if (closeAfterReply_ || stopping_) return lingerClose();
    // Buffers are kept for the next request unless a large request or reply
    // made them big (a thousand idle connections must stay small).
    if (req_.Body.capacity() > kKeptBuffer) {
      req_.Body = std::string();
    } else {
      req_.Body.clear();
    }
    if (writer_.Body().capacity() > kKeptBuffer) {
      writer_ = ResponseWriter{};
    } else {
      writer_.Reset();
    }
    if (head_.capacity() > kKeptBuffer) head_ = std::string();
    waitForRequest();
  }

  void releaseBudget() {
    server_.budget().Give(held_);
    held_ = 0;
  }

  // A reply of the server itself (malformed request, header too large,
  // overload ...); the connection ends after it.
  void replyError(unsigned status, std::string_view text, bool retryAfter = false) {
    busy_ = true;
    parser_.reset();
    errorBody_.assign(text);
    errorBody_.push_back('\n');
    head_.clear();
    appendStatusLine(status);
    appendHeader("Content-Type", kTextPlain);
    appendHeader("Date", httpDate());
    if (retryAfter) appendHeader("Retry-After", kRetryAfterSeconds);
    appendContentLength(errorBody_.size());
    appendHeader("Connection", "close");
    head_ += "\r\n";
    closeAfterReply_ = true;
    send(errorBody_);
  }

  void lingerClose() {
    shutdownSend();
    expire(kLingerTime);
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(drainBuffer_), [self = self()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    if constexpr (kTcp) {
      error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close(ignored);
      deadline_ = Clock::time_point::max();
      timer_.cancel();
    } else {
      stream_.close();
    }
  }

  // Sets the deadline of the step about to wait (see the class comment). An
  // in-memory stream has no time-outs.
  void expire(Clock::duration d) {
    if constexpr (kTcp) {
      deadline_ = Clock::now() + d;
      if (deadline_ < armedAt_) armTimer();
    }
  }
  // No deadline while the handler runs: a slow handler is not cut short.
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void armTimer() {
    armedAt_ = deadline_;
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(deadline_);  // cancels the wait pending, if any
    timer_.async_wait([self = self(), generation](error_code) { self->onTimer(generation); });
  }
  void onTimer(std::uint64_t generation) {
    if (generation != timerGeneration_) return;  // replaced by a later wait
    armedAt_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;  // nothing is waiting
    if (Clock::now() < deadline_) return armTimer();    // the deadline moved on
    // Time is up: closing the socket ends the pending read or write, whose
    // handler then ends the connection.
    error_code ignored;
    stream_.close(ignored);
  }

  void shutdownSend() {
    if constexpr (kTcp) {
      error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
    }  // in memory, the client has all that was written already
  }

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  Server& server_;
  const std::string host_;      // the client's address, counted per address (empty: not counted)
  const std::string peerHost_;  // the client's address, for the router's admission check
  const ServerLimits& limits_;
  Stream stream_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the step waiting now
  Clock::time_point armedAt_ = Clock::time_point::max();   // expiry of the pending timer wait
  std::uint64_t timerGeneration_ = 0;
  beast::flat_buffer buffer_;
  HeaderArena arena_;  // before parser_, which gives its blocks back when destroyed
  std::optional<RequestParser> parser_;
  Request req_;
  ResponseWriter writer_;
  std::string head_;  // the reply's status line and headers
  std::string errorBody_;
  std::array<char, 4096> drainBuffer_{};
  std::size_t drained_ = 0;
  bool keepAlive_ = true;
  bool version10_ = false;
  bool isHead_ = false;
  bool busy_ = false;  // a request is being served (header read .. reply written)
  bool closeAfterReply_ = false;
  bool stopping_ = false;
  bool handlerFailed_ = false;
  bool admitted_ = true;       // the request passed the router's header check
  std::size_t held_ = 0;       // bytes this connection holds in the server's budget
  // Hand-over with the stopping thread when a handler outlasts a stop.
  std::mutex handlerMutex_;
  bool forceClosed_ = false;  // guarded by handlerMutex_
};

//------------------------------------------------------------------------------

struct HostPort {
  std::string Host;
  std::string Port;
};

Expected<HostPort> splitHostPort(std::string_view address) {
  if (address.empty()) return HostPort{"", "80"};
  const std::string quoted = "address " + std::string(address) + ": ";
  HostPort out;
  std::string_view rest;
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return Fail(quoted + "missing ']' in address");
    out.Host.assign(address.substr(1, end - 1));
    rest = address.substr(end + 1);
    if (rest.empty()) return Fail(quoted + std::string(kMissingPort));
    if (rest.front() != ':') return Fail(quoted + "unexpected characters after ']'");
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(quoted + std::string(kMissingPort));
    out.Host.assign(address.substr(0, colon));
    if (out.Host.find(':') != std::string::npos) return Fail(quoted + std::string(kTooManyColons));
    rest = address.substr(colon + 1);
  }
  out.Port = rest.empty() ? "80" : std::string(rest);
  return out;
}

// A port number (0-65535) or a service name such as "http".
Expected<std::uint16_t> parsePort(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 5 || std::stoul(text) > 65535) return Fail("invalid port " + text);
    return static_cast<std::uint16_t>(std::stoul(text));
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    return Fail("unknown port " + text);
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

Expected<void> Server::listen(std::string_view address) {
  address_.assign(address);
  auto hp = splitHostPort(address);
  if (!hp) return Fail("listen tcp " + address_ + ": " + hp.error().Message);

  auto port = parsePort(hp->Port);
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
    auto results = resolver.resolve(hp->Host, std::to_string(*port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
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
  error_code ignored;
  signals_.add(SIGINT, ignored);
  signals_.add(SIGTERM, ignored);
  waitForSignal();
  net::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
}

// The first SIGTERM or SIGINT starts the graceful stop; a second one, while
// that stop still waits for requests in flight, ends the wait at once.
void Server::waitForSignal() {
  signals_.async_wait([this](error_code ec, int) {
    if (ec) return;
    if (stopping_) return stopNow();
    beginStop();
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
  acceptor_.async_accept(peer, [this, socket = std::move(socket)](error_code ec) mutable {
    onAccept(ec, std::move(*socket));
  });
}

void Server::onAccept(error_code ec, Socket socket) {
  if (stopping_) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors or memory, or a connection reset while queued:
    // wait a little and go on, as the condition may pass.
    const bool temporary = ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
                           ec == net::error::no_buffer_space || ec == net::error::no_memory ||
                           ec == net::error::interrupted || ec == net::error::try_again ||
                           ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
    if (!temporary) {
      {
        std::lock_guard lock(sessionsMutex_);
        failure_ = Error{"accept tcp " + address_ + ": " + ec.message()};
      }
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
  ++connections_;
  std::string shown = formatPeer(host, peer);
  std::make_shared<Session<Socket>>(*this, std::move(socket), std::move(shown), std::move(host))->start();
  doAccept();
}

void Server::beginStop() {
  net::dispatch(acceptor_.get_executor(), [this] {
    if (stopping_) return;
    stopping_ = true;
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

Expected<void> serve(std::string_view address, const Router& router, const ServerLimits& limits,
                     const std::function<void(const ListenInfo&)>& onListening) {
  raiseFileLimit();
  auto server = std::make_shared<Server>(router, limits);
  if (auto bound = server->listen(address); !bound) return bound;
  server->startAccepting();
  if (onListening) {
    ListenInfo info;
    info.Port = server->port();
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
  return server->result();
}

}  // namespace

std::string ServeBytesForTesting(const Router& router, const ServerLimits& limits, std::string_view input,
                                 std::size_t readSize, std::string_view peer) {
  using MemoryStream = beast::test::stream;
  auto server = std::make_shared<Server>(router, limits);
  MemoryStream client(server->ioc());
  MemoryStream serverEnd(server->ioc());
  client.connect(serverEnd);
  serverEnd.append(input);
  if (readSize != 0) serverEnd.read_size(readSize);
  serverEnd.close_remote();  // the server reads the end of the input after it
  server->countConnection();
  std::make_shared<Session<MemoryStream>>(*server, std::move(serverEnd), std::string(peer))->start();
  server->ioc().run();
  return client.str();
}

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
