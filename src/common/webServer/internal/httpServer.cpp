// The HTTP/1.1 server: listener, connections (sessions), worker pool,
// limits, time-outs and graceful stop.
//
// Shape: Beast's asynchronous server. Socket I/O runs on one io_context
// thread per usable core; each connection is a session on its own strand.
// A connection serves its requests one after another: it reads a request
// (header, then body), posts the handler to the worker pool, gets the reply
// posted back to its strand, writes it, and only then reads the next
// request. Pipelined requests therefore keep their order, and the bytes a
// client sends ahead wait in the session's bounded buffer (or in the
// socket) until their turn.
#include "common/webServer/internal/httpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/webServer/internal/requestSpans.h"

namespace keel::common::webServer::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using BodySpan = http::span_body<const char>::value_type;

// Texts of the server's own replies and errors.
constexpr std::string_view kBodyTooLarge = "http: request body too large";
constexpr std::string_view kBodyIncomplete = "unexpected EOF";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kExpectationFailed = "417 Expectation Failed";
constexpr std::string_view kVersionNotSupported = "505 HTTP Version Not Supported";
constexpr std::string_view kInternalError = "500 Internal Server Error";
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
  if (l.Threads == 0) l.Threads = d.Threads;
  if (l.StopTimeout.count() <= 0) l.StopTimeout = d.StopTimeout;
  return l;
}

std::string formatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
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
// Worker pool: handlers run here, never on an I/O thread, so that a blocked
// handler stalls only its own connection.

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    shared_->alive = threads;
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([s = shared_] { run(*s); });
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    for (auto& t : threads_) {
      if (t.joinable()) t.detach();  // only after Stop gave up on them
    }
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->tasks.push_back(std::move(task));
    }
    shared_->wake.notify_one();
  }

  /// Runs what is queued, then ends the threads. Threads still busy at
  /// `deadline` are left to finish on their own (their tasks keep what they
  /// use alive).
  void Stop(Clock::time_point deadline) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
    std::unique_lock lock(shared_->mutex);
    const bool allDone = shared_->ended.wait_until(lock, deadline, [&] { return shared_->alive == 0; });
    lock.unlock();
    for (auto& t : threads_) {
      if (allDone) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> tasks;  // guarded by mutex
    bool stopping = false;                    // guarded by mutex
    std::size_t alive = 0;                    // guarded by mutex
  };

  static void run(Shared& s) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
        if (s.tasks.empty()) break;  // stopping and nothing left
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
      }
      task();
    }
    std::lock_guard lock(s.mutex);
    if (--s.alive == 0) s.ended.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

//------------------------------------------------------------------------------

class Session;

// Everything one ListenAndServe call owns. Sessions refer to it; work on the
// pool holds a shared_ptr so that a handler outliving the call still finds
// it. Members that sessions touch when they are destroyed come before the
// io_context, which destroys the sessions still queued in it.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Router& router, const ServerLimits& limits)
      : router_(router), limits_(withDefaults(limits)), pool_(limits_.Threads) {}

  const Router& router() const { return router_; }
  const ServerLimits& limits() const { return limits_; }
  WorkerPool& pool() { return pool_; }
  net::io_context& ioc() { return ioc_; }

  void addSession(Session* s) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.insert(s);
  }
  void removeSession(Session* s) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(s);
    --connections_;
  }

  Expected<void> listen(std::string_view address);
  std::uint16_t port() const { return port_; }
  void startAccepting();
  void beginStop();  // on the io_context
  void closeAllSessions();  // after the io_context has stopped
  Expected<void> result() {
    std::lock_guard lock(sessionsMutex_);
    return failure_ ? Expected<void>(Fail(failure_->Message)) : Expected<void>();
  }
  Clock::time_point stopDeadline() const { return stopDeadline_; }

 private:
  void doAccept();
  void onAccept(error_code ec, tcp::socket socket);
  void waitForDrain();
  void stopSessions();
  std::vector<std::shared_ptr<Session>> liveSessions();

  Router router_;
  ServerLimits limits_;
  std::mutex sessionsMutex_;
  std::unordered_set<Session*> sessions_;  // guarded by sessionsMutex_
  std::optional<Error> failure_;           // guarded by sessionsMutex_
  std::atomic<std::size_t> connections_{0};
  WorkerPool pool_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;  // on the io_context only
  Clock::time_point stopDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds acceptBackoff_{0};

  net::io_context ioc_;
  // Below: objects on ioc_, destroyed before it.
  tcp::acceptor acceptor_{net::make_strand(ioc_)};
  net::signal_set signals_{acceptor_.get_executor(), SIGINT, SIGTERM};
  net::steady_timer timer_{acceptor_.get_executor()};

  friend class Session;
};

//------------------------------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket&& socket, std::string peer)
      : server_(server),
        limits_(server.limits()),
        stream_(std::move(socket)),
        buffer_(limits_.MaxHeaderBytes + kBufferSlack) {
    req_.RemoteAddr = std::move(peer);
  }
  ~Session() { server_.removeSession(this); }

  void start() {
    server_.addSession(this);
    // The header time-out of the first request runs from the accept.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->stream_.expires_after(self->limits_.ReadHeaderTimeout);
      self->awaitRequest(/*headerTimerSet=*/true);
    });
  }

  /// Graceful stop: an idle connection closes now, a busy one after its
  /// reply. Runs on the strand.
  void stop() {
    stopping_ = true;
    if (!busy_) close();
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  /// Closes the socket whatever the session is doing. Only while no thread
  /// runs the io_context (the handler on the pool never touches the socket).
  void forceClose() { close(); }

 private:
  // Keep-alive: wait for the first byte of the next request under the idle
  // time-out, then give the header its own time-out.
  void waitForRequest() {
    if (stopping_) return close();
    stream_.expires_after(limits_.IdleTimeout);
    awaitRequest(/*headerTimerSet=*/false);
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
      if (!headerTimerSet) stream_.expires_after(limits_.ReadHeaderTimeout);
      return readHeader();
    }
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this(), headerTimerSet](error_code ec,
                                                                                             std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->awaitRequest(headerTimerSet);
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.MaxHeaderBytes, UINT32_MAX)));
    // The body limit is applied after the header is checked (below).
    parser_->body_limit(boost::none);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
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
    req_.Target.assign(h.target());
    req_.Headers.clear();
    for (const auto& f : h) req_.Headers.emplace_back(f.name_string(), f.value());
    req_.Body.clear();
    req_.BodyError.reset();
    keepAlive_ = h.keep_alive();
    version10_ = h.version() == 10;
    isHead_ = h.method() == http::verb::head;

    if (parser_->is_done()) return dispatch();

    // A declared body beyond the limit is not read at all: the route hears
    // why, and the connection ends after the reply.
    if (const auto length = parser_->content_length(); length && *length > limits_.MaxBodyBytes) {
      return dispatchWithBodyError(kBodyTooLarge);
    }

    if (auto expect = h.find(http::field::expect); expect != h.end() && h.version() >= 11) {
      if (!beast::iequals(trimSpaces(expect->value()), "100-continue")) {
        return replyError(417, kExpectationFailed);
      }
      stream_.expires_after(limits_.WriteTimeout);
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  // Request framing the parser lets through but that would let a request
  // be read differently by a proxy in front of us.
  static bool framingIsSafe(const http::request_parser<http::string_body>::value_type& h) {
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
    stream_.expires_after(limits_.ReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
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

  // One post to the pool; the reply comes back with one post to the strand.
  void dispatch() {
    parser_.reset();
    server_.pool().Post(HandlerTask{server_.shared_from_this(), shared_from_this()});
  }

  // The task keeps the server alive for a handler that outlives the serving
  // call; the session is released first (members go in reverse order), as
  // its destructor still uses the server.
  struct HandlerTask {
    std::shared_ptr<Server> Keep;
    std::shared_ptr<Session> Self;
    void operator()() const { Self->runHandler(); }
  };

  void runHandler() {
    writer_ = ResponseWriter{};
    handlerFailed_ = false;
    const auto start = Clock::now();
    try {
      server_.router().Serve(writer_, req_);
    } catch (...) {
      // The application route catches its own failures; anything that
      // still escapes ends the connection with a 500.
      handlerFailed_ = true;
    }
    if (SpansActive()) RecordSpan(req_.Target, start, Clock::now());
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->writeReply(); });
  }

  void writeReply() {
    if (handlerFailed_) return replyError(500, kInternalError);
    res_ = {};
    res_.version(11);
    const int status = writer_.Status();
    res_.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
    bool close = closeAfterReply_ || !keepAlive_ || stopping_;
    bool hasContentType = false;
    for (const auto& [name, value] : writer_.Headers()) {
      if (!validHeaderName(name)) continue;
      // We frame the reply ourselves: always a Content-Length, never chunked.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(trimSpaces(value), "close")) close = true;
        continue;
      }
      if (beast::iequals(name, "Content-Type")) hasContentType = true;
      res_.insert(name, safeHeaderValue(value));
    }
    if (!hasContentType) res_.set(http::field::content_type, kTextPlain);
    if (res_.find(http::field::date) == res_.end()) res_.set(http::field::date, httpDate());
    res_.set(http::field::content_length, std::to_string(writer_.Body().size()));
    if (close) {
      res_.set(http::field::connection, "close");
    } else if (version10_) {
      res_.set(http::field::connection, "keep-alive");
    }
    closeAfterReply_ = close;
    if (!isHead_) res_.body() = BodySpan(writer_.Body().data(), writer_.Body().size());
    stream_.expires_after(limits_.WriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  static bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      if (c <= ' ' || c == ':' || c == 0x7f) return false;
    }
    return true;
  }
  // A value is one line: CR, LF and NUL become spaces.
  static std::string safeHeaderValue(std::string_view v) {
    std::string out(v);
    for (char& c : out) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
  }

  void onWrite(error_code ec) {
    busy_ = false;
    if (ec) return close();
    if (closeAfterReply_ || stopping_) return lingerClose();
    req_.Body.clear();
    req_.Body.shrink_to_fit();
    writer_ = ResponseWriter{};
    waitForRequest();
  }

  // A reply of the server itself (malformed request, header too large ...);
  // the connection ends after it.
  void replyError(unsigned status, std::string_view text) {
    busy_ = true;
    parser_.reset();
    errorBody_.assign(text);
    errorBody_.push_back('\n');
    res_ = {};
    res_.version(11);
    res_.result(status);
    res_.set(http::field::content_type, kTextPlain);
    res_.set(http::field::date, httpDate());
    res_.set(http::field::content_length, std::to_string(errorBody_.size()));
    res_.set(http::field::connection, "close");
    res_.body() = BodySpan(errorBody_.data(), errorBody_.size());
    closeAfterReply_ = true;
    stream_.expires_after(limits_.WriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void lingerClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(drainBuffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server& server_;
  const ServerLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  ResponseWriter writer_;
  http::response<http::span_body<const char>> res_;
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
  signals_.async_wait([this](error_code ec, int) {
    if (!ec) beginStop();
  });
  net::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
}

void Server::doAccept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(error_code ec, tcp::socket socket) {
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
  ++connections_;
  std::make_shared<Session>(*this, std::move(socket), formatPeer(peer))->start();
  doAccept();
}

void Server::beginStop() {
  net::dispatch(acceptor_.get_executor(), [this] {
    if (stopping_) return;
    stopping_ = true;
    stopDeadline_ = Clock::now() + limits_.StopTimeout;
    error_code ignored;
    acceptor_.close(ignored);
    signals_.cancel(ignored);
    timer_.cancel();
    stopSessions();
    waitForDrain();
  });
}

void Server::stopSessions() {
  for (const auto& s : liveSessions()) {
    net::post(s->executor(), [s] { s->stop(); });
  }
}

void Server::closeAllSessions() {
  for (const auto& s : liveSessions()) s->forceClose();
}

// The sessions not yet being destroyed. The references are dropped outside
// the lock, as dropping the last one unregisters the session.
std::vector<std::shared_ptr<Session>> Server::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(sessionsMutex_);
  out.reserve(sessions_.size());
  for (Session* s : sessions_) {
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
  if (auto bound = server->listen(address); !bound) {
    server->pool().Stop(Clock::now() + std::chrono::seconds(1));  // idle threads end at once
    return bound;
  }
  server->startAccepting();
  if (onListening) {
    ListenInfo info;
    info.Port = server->port();
    info.Stop = [weak = std::weak_ptr<Server>(server)] {
      if (auto s = weak.lock()) s->beginStop();
    };
    onListening(info);
  }

  const std::size_t ioThreads = usableCores();
  std::vector<std::thread> threads;
  threads.reserve(ioThreads);
  for (std::size_t i = 0; i < ioThreads; ++i) {
    threads.emplace_back([&server] { server->ioc().run(); });
  }
  for (auto& t : threads) t.join();
  // Connections still open now (a handler outlasted the stop time-out) are
  // closed; their handlers finish on their own.
  server->closeAllSessions();

  const auto deadline = server->stopDeadline() == Clock::time_point::max()
                            ? Clock::now() + server->limits().StopTimeout
                            : server->stopDeadline();
  server->pool().Stop(deadline);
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
