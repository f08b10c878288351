// One connection of the server: reading a request (header, then body),
// running the route's handler inline, writing the reply, time-outs and the
// linger after a closing reply. A template over the stream: a TCP socket
// for the listener, an in-memory stream for tests and fuzzing.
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
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/webServer/internal/admission.h"
#include "common/webServer/internal/requestSpans.h"
#include "common/webServer/internal/server.h"
#include "common/webServer/internal/uring.h"

namespace keel::common::webServer::internal {

namespace beast = boost::beast;
namespace http = beast::http;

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

// The address part of a peer text ("10.1.2.3:5000" -> "10.1.2.3",
// "[::1]:80" -> "::1").
inline std::string hostOf(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) peer = peer.substr(0, colon);
  else if (peer.starts_with('[') && colon != std::string_view::npos) peer = peer.substr(1, peer.rfind(']') - 1);
  return std::string(peer);
}

// Sets `out` to the origin form (path and query) of an absolute-form
// request target ("http://host:port/path?query", as proxies send it; an
// empty path is "/"), or to any other target as it is.
inline void assignOriginForm(std::string& out, std::string_view target) {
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
inline std::string_view httpDate() {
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

inline bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

inline std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
};

using RequestParser = http::request_parser<http::string_body, ArenaAllocator<char>>;

// One connection over a stream: a TCP socket for the listener, an
// in-memory stream for tests and fuzzing (ServeBytesForTesting).
//
// Time-outs. A connection has one deadline, set before every step that may
// wait for the client (idle, header, body, write, linger) and cleared while
// the handler runs. Setting it is a store: the timer is armed only when the
// new deadline is earlier than the wait already pending, and a timer that
// fires before the deadline re-arms itself for it. So a keep-alive client
// costs about one timer wait per idle time-out, not several per request.
template <class Stream>
class Session final : public SessionBase {
  // Over io_uring, reads and writes are queued and go to the kernel in
  // batches (uring.h); over an Asio socket, each is a system call.
  static constexpr bool kUring = std::is_same_v<Stream, UringSocket>;
  static constexpr bool kTcp = std::is_same_v<Stream, Socket> || kUring;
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
    if constexpr (kUring) {
      // A queued read costs no failed system call when nothing is there
      // yet; it waits in the kernel.
      if (buffer_.size() == 0) stream_.expectIdle();
      awaitRequest(/*headerTimerSet=*/false);
    } else {
      net::post(stream_.get_executor(), [self = self()] { self->awaitRequest(/*headerTimerSet=*/false); });
    }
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
    stream_.async_read_some(buffer_.prepare(4096), [self = self(), headerTimerSet](error_code ec, std::size_t n) {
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
                              [self = self()](error_code writeError, std::size_t) {
                                if (writeError) return self->close();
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
    http::async_read(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  // A chunked body is read and parsed here piece by piece rather than by
  // the library's read, which waits for a CRLF as long as the client
  // likes: a chunk line ended by a bare LF is answered 400 at once, like
  // every other malformed chunk.
  void readChunks() {
    // The parser takes a chunk at a time: it is given what the buffer
    // holds until it needs more bytes (a read with bytes still unparsed in
    // the buffer would wait for a client that has sent everything).
    while (buffer_.size() != 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && !parser_->is_done() && used == 0)) break;
      if (ec || parser_->is_done()) return onBody(ec);
    }
    if (buffer_.size() != 0) {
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
    sentBody_ = body;
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), head_.size()),
                                                   net::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    if constexpr (kUring) {
      // Sent with the round's batch, without waiting: what the socket does
      // not take at once is written under the write time-out below.
      return stream_.async_send_now(buffers, [self = self()](error_code ec, std::size_t n) {
        if (ec == net::error::would_block) ec = {};
        self->sendRest(ec, n);
      });
    } else if constexpr (kTcp) {
      // Most replies fit in the socket's send buffer: written at once, with
      // no wait and no completion to schedule.
      error_code ec;
      const std::size_t n = stream_.write_some(buffers, ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) return onWrite(ec);
      if (!ec && n == head_.size() + body.size()) return onWrite(ec);
      if (!ec) rest.consume(n);
    }
    holdAndWrite(rest);
  }

  // The part of the reply after the `sent` bytes the socket took at once.
  void sendRest(error_code ec, std::size_t sent) {
    const std::size_t total = head_.size() + sentBody_.size();
    if (ec || sent == total) return onWrite(ec);
    const std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), head_.size()),
                                                   net::buffer(sentBody_.data(), sentBody_.size())};
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(sent);
    holdAndWrite(rest);
  }

  void holdAndWrite(const beast::buffers_suffix<std::array<net::const_buffer, 2>>& rest) {
    const std::size_t size = net::buffer_size(rest);
    // A reply the client does not take at once is held until it is written
    // or the write time-out ends the connection: it counts in the budget.
    const std::size_t replyBytes = size;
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
  std::string_view sentBody_;  // the body of the reply being sent (in writer_ or errorBody_)
  std::array<char, 4096> drainBuffer_{};
  std::size_t drained_ = 0;
  bool keepAlive_ = true;
  bool version10_ = false;
  bool isHead_ = false;
  bool busy_ = false;  // a request is being served (header read .. reply written)
  bool closeAfterReply_ = false;
  bool stopping_ = false;
  bool handlerFailed_ = false;
  bool admitted_ = true;  // the request passed the router's header check
  std::size_t held_ = 0;  // bytes this connection holds in the server's budget
  // Hand-over with the stopping thread when a handler outlasts a stop.
  std::mutex handlerMutex_;
  bool forceClosed_ = false;  // guarded by handlerMutex_
};

}  // namespace keel::common::webServer::internal
