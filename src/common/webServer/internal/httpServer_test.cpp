/*
 * Exercises the HTTP/1.1 server end to end over loopback sockets, and also calls its profiling
 * handlers and its connection code directly. Each server test starts ListenAndServe on a thread
 * through TestServer, which waits for the bound port and later calls the ListenInfo stop function
 * and joins the thread. Client writes raw request bytes and parses the replies itself, so framing,
 * headers and closes are checked byte by byte. EchoRoute records every Request it is given and
 * answers with the method, target and body (or the body error), which is how tests see what
 * reached the route. The last tests feed bytes to the connection code in memory through
 * ServeBytesForTesting instead of a socket.
 */
#include "common/webServer/internal/httpServer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/webServer/internal/requestSpans.h"
#include "testing/httpServer/serveBytes.h"
#include "testing/testing.h"

namespace keel::common::webServer::internal {
namespace {

using namespace std::chrono_literals;

// Small limits so that refusals and time-outs show quickly.
ServerLimits testLimits() {
  // With 1 s header, body and idle time-outs, the time-out tests end well inside their 4 s bounds.
  // MaxBodyBytes of 1000 is the edge that the body tests probe with 1000 and 1001 bytes.
  ServerLimits l;
  l.ReadHeaderTimeout = 1s;
  l.ReadTimeout = 1s;
  l.WriteTimeout = 2s;
  l.IdleTimeout = 1s;
  l.MaxHeaderBytes = 4096;
  l.MaxBodyBytes = 1000;
  l.MaxConnections = 100;
  l.Threads = 4;
  return l;
}

// Runs ListenAndServe on a thread for the life of the object.
class TestServer {
 public:
  explicit TestServer(Router router, ServerLimits limits = testLimits(), std::string address = "127.0.0.1:0")
      : router_(std::move(router)) {
    std::promise<ListenInfo> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([&, limits, address] {
      result_ = ListenAndServe(
          address, router_, limits,
          std::function<void(const ListenInfo&)>([&](const ListenInfo& info) { listening.set_value(info); }));
      // A failure before the socket is bound never reaches onListening, so an empty ListenInfo
      // (Port 0, no Stop) is set instead to release the waiting constructor.
      if (!result_) listening.set_value(ListenInfo{});
    });
    // Waits at most 10 s. Past that, info_ stays empty and Port() reads 0, which tests check
    // before connecting.
    if (ready.wait_for(10s) == std::future_status::ready) info_ = ready.get();
  }
  // Destruction stops the server, so a test leaves no listener or thread behind even after a
  // failed assertion.
  ~TestServer() { Stop(); }

  std::uint16_t Port() const { return info_.Port; }
  const std::string& Io() const { return info_.Io; }
  /// Stops the server and returns ListenAndServe's result.
  Expected<void> Stop() {
    // joinable makes a second call harmless: after the first join, Stop only returns the stored
    // result. Without a Stop function the server never bound, and its thread has already ended
    // with its error.
    if (thread_.joinable()) {
      if (info_.Stop) info_.Stop();
      thread_.join();
    }
    return result_;
  }

 private:
  // Kept as a member so that the router passed to ListenAndServe on the thread stays valid after
  // the constructor returns.
  Router router_;
  ListenInfo info_;
  Expected<void> result_;
  std::thread thread_;
};

// One parsed reply. Headers keep the order and the name spelling in which they were received.
struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
      if (ResponseWriter::SameHeaderName(n, name)) return v;
    }
    return "<none>";
  }
};

// A raw-socket HTTP client; every wait is bounded by a 5 s receive time-out.
class Client {
 public:
  /// `from`: the local IPv4 address to connect from (another loopback
  /// address stands for another client); `receiveBuffer`: a small socket
  /// receive buffer for a client that reads slowly or never.
  explicit Client(std::uint16_t port, bool v6 = false, const char* from = nullptr, int receiveBuffer = 0) {
    // Each receive waits at most 5 s (SO_RCVTIMEO), so a test that expects data the server never
    // sends fails instead of hanging.
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A small receive buffer makes the kernel stop taking reply bytes early, so a large reply
    // stays queued on the server side.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Binding to another loopback address before connecting gives the server a different peer
    // address. The per-address limit and the admission check both key on that address.
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A refused connect is recorded, not raised: the SIGTERM test expects one once the listener
    // has closed.
    connected_ = rc == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // Loops until every byte is out. MSG_NOSIGNAL keeps a write to a connection the server has
  // closed from raising SIGPIPE and ending the test process, and a failing send just stops the
  // loop.
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes the socket: the server sees EOF on its read side while its reply can still come
  // back.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  /// Reads exactly `n` bytes (fewer on EOF or time-out).
  std::string ReadBytes(std::size_t n) {
    // Bytes left over in buf_ from an earlier Read are used first, so pipelined replies split
    // correctly.
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  /// Reads one response; none on EOF, time-out or garbage.
  std::optional<Response> Read(bool head = false) {
    std::size_t end;
    // Waits for the blank line that ends the head. The status is the three characters after
    // "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; a status line of another version, or shorter
    // than 12 bytes, counts as garbage.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    std::string_view head_text = std::string_view(buf_).substr(0, end);
    const auto lineEnd = head_text.find("\r\n");
    const std::string_view statusLine = head_text.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) return std::nullopt;
    r.Status = std::stoi(std::string(statusLine.substr(9, 3)));
    // Each remaining line splits at its first colon, with the spaces after the colon dropped. The
    // head and its four terminating bytes are then removed from the buffer.
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head_text.substr(lineEnd + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.Headers.emplace_back(line.substr(0, colon), value);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    }
    buf_.erase(0, end + 4);
    // An interim 100 reply has no body and no Content-Length, so it is returned before the length
    // check.
    if (r.Status == 100) return r;
    const std::string length = r.Header("Content-Length");
    if (length == "<none>") return std::nullopt;  // we always send one
    // For HEAD the length describes the body a GET would get, but no body follows; reading it
    // would swallow the next reply.
    if (!head) {
      r.Body = ReadBytes(std::stoul(length));
      // A body cut short by EOF or by the time-out makes the whole reply count as missing.
      if (r.Body.size() != std::stoul(length)) return std::nullopt;
    }
    return r;
  }

  /// Whether the server ends the connection (EOF or reset) within 5 s;
  /// anything it still sends before is dropped.
  bool ClosedByServer() {
    // Reads and discards up to 100 chunks. A receive time-out, or any error other than reset or
    // broken pipe, counts as still open.
    for (int i = 0; i < 100; ++i) {
      char c[4096];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
    return false;
  }

 private:
  // Appends one recv's worth of bytes. It returns false on EOF, on error or on the 5 s time-out,
  // which ends every reading loop above.
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A route that echoes what it saw: method, target, body error or body.
struct EchoRoute {
  // Counted atomically because handlers run on the server's threads while the test reads the
  // count.
  std::atomic<int> calls{0};
  std::mutex mutex;
  // Holds a copy of each request, guarded by mutex. Tests lock it before reading so they do not
  // race a handler that is still running.
  std::vector<Request> seen;

  HandlerFunc Handler() {
    return [this](ResponseWriter& w, const Request& r) {
      ++calls;
      {
        std::lock_guard lock(mutex);
        seen.push_back(r);
      }
      // An empty body still leaves the trailing space, as in "GET /two?q=1 ". A body error
      // replaces the body with "error:" and its message.
      w.Write(r.Method + " " + r.Target + " " + (r.BodyError ? "error:" + r.BodyError->Message : r.Body));
    };
  }
};

Router echoRouter(EchoRoute& echo) {
  Router r;
  // The "/" pattern takes every path that no other route takes, so every test target reaches the
  // echo.
  r.Handle("/", echo.Handler());
  return r;
}

TEST(HttpServer, KeepAlivePipeliningAndDefaultHeaders) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  ASSERT_NE(server.Port(), 0);
  Client c(server.Port());
  ASSERT_TRUE(c.Connected());

  // Three requests in one write: replies come in order on one connection.
  // Empty lines before a request line are skipped.
  c.Send(
      "\r\nPOST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "GET /two?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "post /three HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // The empty bodies of the second and third requests leave a trailing space. The lowercase "post"
  // reaches the route as sent, and the CR LF after the first body is skipped as an empty line
  // before the next request line.
  const char* expected[] = {"POST /one abc", "GET /two?q=1 ", "post /three "};
  for (const char* body : expected) {
    auto r = c.Read();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, body);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    // Content-Length equals the body size, for example 13 for "POST /one abc", and no chunked
    // encoding is used.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(std::strlen(body)));
    EXPECT_EQ(r->Header("Transfer-Encoding"), "<none>");
    EXPECT_TRUE(r->Header("Date").ends_with(" GMT")) << r->Header("Date");
  }
  // Still open after a pause shorter than the idle time-out.
  std::this_thread::sleep_for(100ms);
  c.Send("POST /four HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST /four z");

  std::lock_guard lock(echo.mutex);
  ASSERT_EQ(echo.seen.size(), 4u);
  // RemoteAddr carries the peer as address and port.
  EXPECT_EQ(echo.seen[0].RemoteAddr.rfind("127.0.0.1:", 0), 0u) << echo.seen[0].RemoteAddr;
  // The first request had Host and Content-Length, and both are kept in the order sent.
  ASSERT_EQ(echo.seen[0].Headers.size(), 2u);
  EXPECT_EQ(echo.seen[0].Headers[0], (std::pair<std::string, std::string>{"Host", "x"}));
}

TEST(HttpServer, ConnectionCloseAndHttp10) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  {
    Client c(server.Port());
    // A client's Connection: close is repeated in the reply, and the server then closes the
    // connection.
    c.Send("POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Client c(server.Port());
    // HTTP/1.0 closes by default. An explicit keep-alive keeps the connection open for a second
    // request, and that request, sent without the header, is the last one.
    c.Send("POST /a HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    c.Send("POST /b HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /b ");
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST(HttpServer, ChunkedBodyAndContinue) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  Client c(server.Port());
  c.Send(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST /c hello world");

  // The interim reply comes before we send the body.
  c.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // Exactly 25 bytes: the interim status line and the empty line, read before the body is sent,
  // which shows that the server asked for the body.
  EXPECT_EQ(c.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "POST /e body");
}

TEST(HttpServer, BadFramingIsRefusedWithoutReachingTheRoute) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  struct Case {
    const char* Name;
    std::string Request;
    int Status;
  };
  // Each case breaks the framing in a different way. Every case gets its status, Connection: close
  // and a closed connection, and the final count of 0 shows that none reached the route.
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
      {"HTTP/2 on the request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"TE and CL", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"CL then TE", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"TE not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"TE list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"TE on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"long chunk line",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(20000, 'e') +
           "\r\na\r\n0\r\n\r\n",
       400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\na", 417},
      // Chunk lines ended by a bare LF are refused at once, not after the
      // body time-out.
      {"bare LF chunk lines", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\n[]\n0\n\n", 400},
      {"bare LF after chunk data", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\n0\r\n\r\n",
       400},
      {"no Host on HTTP/1.1", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"two Hosts", "POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n", 400},
  };
  // A fresh client is needed for each case, since every refusal ends its connection.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.Name);
    Client c(server.Port());
    c.Send(tc.Request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, tc.Status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(echo.calls.load(), 0);
}

TEST(HttpServer, BodyOverTheLimitReachesTheRouteAsAnError) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  {
    // Declared too large: not read, no 100 Continue.
    Client c(server.Port());
    // 1001 declared bytes is one over the 1000 of testLimits, so the body is neither asked for nor
    // read. The route gets the error and the echo still answers 200.
    c.Send("POST /big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "POST /big error:http: request body too large");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // Chunked, found out while reading.
    Client c(server.Port());
    c.Send("POST /bigc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Three chunks of 0x200 = 512 bytes, 1536 in all, pass the 1000 limit part-way through the
    // body.
    const std::string chunk = "200\r\n" + std::string(512, 'x') + "\r\n";
    c.Send(chunk + chunk + chunk);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /bigc error:http: request body too large");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // Exactly at the limit is fine.
    Client c(server.Port());
    c.Send("POST /fit HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'y'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /fit " + std::string(1000, 'y'));
  }
  {
    // The client stops sending half-way.
    Client c(server.Port());
    // Three of ten declared bytes are sent, then EOF. The route sees an unexpected-EOF body error
    // rather than a time-out.
    c.Send("POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    c.ShutdownWrite();
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "POST /short error:unexpected EOF");
  }
  std::lock_guard lock(echo.mutex);
  ASSERT_FALSE(echo.seen.empty());
  // With a body error the route gets an empty body, not the part that was read.
  EXPECT_EQ(echo.seen[0].Body, "");
}

// Refuses io_uring_setup with EPERM in this process, as a container's
// seccomp profile does.
bool refuseIoUring() {
  // The filter loads the system-call number. For io_uring_setup it falls through to the EPERM
  // errno return; for any other call it jumps one instruction ahead to the allow return.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS must be set first for an unprivileged process to install a filter. Because
  // a filter stays for the life of the process, it is only installed in the EXPECT_EXIT child,
  // which exits 3 when installing fails, 0 when the server fell back and served, and 1 otherwise.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// True when one GET is answered 200 with the echo body, whichever I/O path serves it.
bool servesOneRequest(const TestServer& server) {
  Client c(server.Port());
  c.Send("GET /io HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  return r && r->Status == 200 && r->Body == "GET /io ";
}

// Connections go through io_uring where the kernel allows it and through
// epoll otherwise, and the server says which (and why not io_uring).
TEST(HttpServer, ServesThroughIoUringOrFallsBackToEpoll) {
  EchoRoute echo;
  {
    TestServer server(echoRouter(echo));
    // KEEL_HTTP_IO=epoll in the test's environment forces the fallback, and the Io string then
    // names that reason.
    const bool forced = std::getenv("KEEL_HTTP_IO") != nullptr && std::string(std::getenv("KEEL_HTTP_IO")) == "epoll";
    if (forced) {
      EXPECT_EQ(server.Io(), "epoll (io_uring turned off)");
    } else if (server.Io() != "io_uring") {
      EXPECT_TRUE(server.Io().starts_with("epoll (io_uring unavailable: ")) << server.Io();
    }
    EXPECT_TRUE(servesOneRequest(server));
  }
  {
    // IoUring=false reports the same reason as the environment variable.
    ServerLimits limits = testLimits();
    limits.IoUring = false;
    TestServer server(echoRouter(echo), limits);
    EXPECT_EQ(server.Io(), "epoll (io_uring turned off)");
    EXPECT_TRUE(servesOneRequest(server));
  }
  // Refused by a filter: the server finds out on its own and serves on.
  EXPECT_EXIT(
      {
        if (!refuseIoUring()) std::_Exit(3);
        EchoRoute childEcho;
        ServerLimits limits = testLimits();
        TestServer server(echoRouter(childEcho), limits);
        const bool fellBack = server.Io() == "epoll (io_uring unavailable: io_uring_setup: Operation not permitted)" ||
                              server.Io() == "epoll (io_uring turned off)";
        const bool served = servesOneRequest(server);
        (void)server.Stop();
        std::_Exit(fellBack && served ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServer, TimeOutsCloseTheConnection) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  // Four connections stall at different steps: a header never finished, a body 7 bytes short,
  // nothing sent at all, and one served request followed by silence. Each must hit its own 1 s
  // time-out from testLimits.
  Client header(server.Port());
  header.Send("POST / HTTP/1.1\r\nHost: x\r\n");  // never finished
  Client body(server.Port());
  body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Client silent(server.Port());
  Client idle(server.Port());  // one request, then nothing
  idle.Send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  // Closes are timed from here. 4 s leaves room over the 1 s time-outs, but a connection that only
  // ended through the client's 5 s receive limit would fail the check.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(header.ClosedByServer());
  EXPECT_TRUE(body.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Only idle's request reached the route; the stalled body never did.
  EXPECT_EQ(echo.calls.load(), 1);
}

// One timer per connection serves every step: a step with a shorter
// time-out than the wait already armed must still end on time, and a busy
// connection must outlive the time-out that its first wait armed.
TEST(HttpServer, EachStepKeepsItsOwnTimeOut) {
  EchoRoute echo;
  ServerLimits limits = testLimits();
  limits.IdleTimeout = 30s;       // armed after the first reply ...
  limits.ReadHeaderTimeout = 1s;  // ... and then a header that never ends
  TestServer server(echoRouter(echo), limits);
  Client slow(server.Port());
  slow.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(slow.Read());
  // The header begun after the first reply must end at its own 1 s, although the idle wait armed
  // before it was 30 s.
  slow.Send("GET /second HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // Idle time-out 1 s, a request every 0.3 s for 2.1 s: never idle for long.
  TestServer busyServer(echoRouter(echo));
  Client busy(busyServer.Port());
  // Seven rounds 300 ms apart span 2.1 s, more than twice the 1 s idle time-out, so each request
  // must re-arm the timer.
  for (int i = 0; i < 7; ++i) {
    busy.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = busy.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->Body, "GET /again ");
    std::this_thread::sleep_for(300ms);
  }
}

TEST(HttpServer, HeadRepliesCarryTheLengthButNoBody) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, const Request&) {
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Content-Length", "7");  // equal to the body: kept
    // A value holding CR LF must not start a new header line. The reply shows each of the two
    // characters replaced by a space.
    w.SetHeader("X-Bad", "a\r\nInjected: yes");
    w.SetStatus(201);
    w.Write("{\"a\":1}");
  });
  TestServer server(std::move(router));
  Client c(server.Port());
  // HEAD and GET are pipelined. The HEAD reply has status 201 and length 7 but no body, or else
  // the GET reply would not parse right after it.
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 201);
  EXPECT_EQ(head->Header("Content-Length"), "7");
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Body, "{\"a\":1}");
  EXPECT_EQ(get->Header("Content-Type"), "application/json");
  EXPECT_EQ(get->Header("Injected"), "<none>");
  EXPECT_EQ(get->Header("X-Bad"), "a  Injected: yes");
}

TEST(HttpServer, FailingHandlerGetsA500) {
  Router router;
  // A handler that throws yields a 500, and the connection is closed after it.
  router.Handle("/", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
  TestServer server(std::move(router));
  Client c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, RedirectsNeverReachTheApplicationRoute) {
  EchoRoute echo;
  TestServer server(echoRouter(echo));
  Client c(server.Port());
  // /a/../b/c cleans to /b/c. The body is never handed to a route, so the echo's call count stays
  // 0.
  c.Send("POST /a/../b/c HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 301);
  EXPECT_EQ(r->Header("Location"), "/b/c");
  EXPECT_EQ(echo.calls.load(), 0);
}

TEST(HttpServer, BlockedHandlerDoesNotStallOtherConnections) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  Router router;
  // Waits up to 5 s for release while holding one handler thread.
  router.Handle("/block", [&](ResponseWriter& w, const Request&) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return release; });
    w.Write("released");
  });
  router.Handle("/fast", [](ResponseWriter& w, const Request&) { w.Write("fast"); });
  ServerLimits limits = testLimits();
  // With Threads at 2, three fast requests in a row must still be served while /block waits.
  limits.Threads = 2;
  TestServer server(std::move(router), limits);

  Client blocked(server.Port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the blocked request time to reach its handler before the fast ones arrive.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    Client fast(server.Port());
    fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = fast.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "fast");
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto r = blocked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "released");
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  EchoRoute echo;
  ServerLimits limits = testLimits();
  // Two open connections fill the limit, so the third is closed without a reply.
  limits.MaxConnections = 2;
  TestServer server(echoRouter(echo), limits);
  Client a(server.Port());
  Client b(server.Port());
  // Each of the first two is served before the third connects, so both are counted when it
  // arrives.
  for (Client* c : {&a, &b}) {
    c->Send("GET /in HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->Read());
  }
  Client refused(server.Port());
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_EQ(echo.calls.load(), 2);
}

// Proxies send the absolute form; the route sees the path and query. An
// HTTP/1.0 request needs no Host.
TEST(HttpServer, AbsoluteFormTargetsReachTheRouteAsPaths) {
  EchoRoute echo;
  const Router router = echoRouter(echo);
  struct Case {
    const char* Request;
    const char* Seen;
  };
  // Absolute-form targets are cut to path and query. An authority with no path gives "/", a query
  // right after the authority gives "/?q", and the scheme matches whatever its case, as "HTTPS"
  // shows.
  const Case cases[] = {
      {"POST http://example.com:8080/Api/Kinds/Pair?x=1 HTTP/1.1\r\nHost: example.com:8080\r\nContent-Length: "
       "2\r\n\r\nab",
       "POST /Api/Kinds/Pair?x=1 ab"},
      {"GET HTTPS://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET / "},
      {"GET http://example.com?q HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET /?q "},
      {"POST /plain HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "POST /plain "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    // Served in memory, so no socket or thread is needed. The echo body must follow right after
    // the blank line that ends the head.
    const std::string out = ServeBytesForTesting(router, testLimits(), c.Request);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string("\r\n\r\n") + c.Seen), std::string::npos) << out;
  }
}

TEST(HttpServer, ConnectionsPerAddressAreLimited) {
  EchoRoute echo;
  ServerLimits limits = testLimits();
  limits.MaxConnectionsPerIP = 2;
  TestServer server(echoRouter(echo), limits);
  auto served = [](Client& c) {
    c.Send("GET /in HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.Read().has_value();
  };
  // Held by pointer so it can be closed mid-test to give back its place.
  auto a = std::make_unique<Client>(server.Port());
  Client b(server.Port());
  ASSERT_TRUE(served(*a));
  ASSERT_TRUE(served(b));
  Client third(server.Port());
  EXPECT_TRUE(third.ClosedByServer());
  Client other(server.Port(), false, "127.0.0.2");
  EXPECT_TRUE(served(other));
  // A closed connection gives its place back.
  a.reset();
  // The server notices the close asynchronously, so a new connection is tried up to 50 times, 20
  // ms apart, about 1 s in all.
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    Client c(server.Port());
    again = served(c);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// A request the router's check refuses is answered from its header: the
// route runs with no body (none was read), the connection ends after the
// reply, and the trace has no span of it.
TEST(HttpServer, RequestRefusedAtItsHeaderHasItsBodyLeftUnread) {
  EchoRoute echo;
  Router router = echoRouter(echo);
  router.SetAdmission([](const Request&, std::string_view host) { return host != "127.0.0.2"; });
  TestServer server(std::move(router));
  // Span recording starts here, so the trace holds only the requests below.
  ASSERT_TRUE(BeginSpans());
  Client refused(server.Port(), false, "127.0.0.2");
  refused.Send("POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");  // the body never comes
  auto r = refused.Read();
  ASSERT_TRUE(r);
  // Answered from the header alone: the route runs with an empty body although the client never
  // sent the 1000 bytes.
  EXPECT_EQ(r->Body, "POST /refused ");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(refused.ClosedByServer());

  Client allowed(server.Port());
  allowed.Send("POST /allowed HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  r = allowed.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST /allowed abc");
  // An admitted request keeps the connection open, so no Connection header is sent.
  EXPECT_EQ(r->Header("Connection"), "<none>");
  std::size_t dropped = 0;
  const auto spans = EndSpans(dropped);
  // Only /allowed has a span; the refused request left none.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Name, "/allowed");
  std::lock_guard lock(echo.mutex);
  ASSERT_EQ(echo.seen.size(), 2u);
  // A refused request is served unmarked, and an admitted one is marked PeerAdmitted.
  EXPECT_FALSE(echo.seen[0].PeerAdmitted);
  EXPECT_TRUE(echo.seen[1].PeerAdmitted);
}

// The trace ring is bounded in bytes: a long target keeps its first
// kMaxSpanNameBytes, cut before a character that would not fit whole.
TEST(HttpServer, TraceSpansKeepTheStartOfLongTargets) {
  ASSERT_TRUE(BeginSpans());
  const auto now = std::chrono::steady_clock::now();
  // The target starts with kMaxSpanNameBytes-1 bytes of "/" and "a", then two bytes that straddle
  // the limit, then 60000 more. A cut exactly at the limit would split those two bytes, so the
  // kept name is kMaxSpanNameBytes-1 bytes long.
  const std::string longTarget = "/" + std::string(kMaxSpanNameBytes - 2, 'a') + "\xc3\xa9" + std::string(60000, 'b');
  // Ten records more than the ring holds: kMaxSpans are kept and 10 are counted as dropped.
  for (std::size_t i = 0; i < kMaxSpans + 10; ++i) RecordSpan(longTarget, now, now);
  std::size_t dropped = 0;
  const auto spans = EndSpans(dropped);
  EXPECT_EQ(spans.size(), kMaxSpans);
  EXPECT_EQ(dropped, 10u);
  for (const auto& span : spans) ASSERT_EQ(span.Name, longTarget.substr(0, kMaxSpanNameBytes - 1));
}

// Bodies (as declared) and replies that wait for their client count in one
// budget; past it new requests get 503 with Retry-After and their
// connection closed, small ones only past an eighth more.
TEST(HttpServer, MemoryBudgetRefusesNewRequestsWith503) {
  EchoRoute echo;
  Router router = echoRouter(echo);
  router.Handle("/large-reply", [](ResponseWriter& w, const Request&) { w.Write(std::string(8 << 20, 'r')); });
  ServerLimits limits = testLimits();
  limits.MaxBodyBytes = 300000;
  // The budget is 400000. The stalled request's 300000 declared bytes plus a new 200000 make
  // 500000, which is over it, so the big request is refused. A 3-byte request makes 300003, under
  // the eighth more (450000), so it is served.
  limits.MaxInFlightBytes = 400000;
  limits.ReadTimeout = 10s;
  limits.WriteTimeout = 10s;
  TestServer server(std::move(router), limits);
  const std::string big = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  // Sends only the head of a 200000-byte request. Returns true when the reply is a 503 with
  // Retry-After 1 and the connection is then closed.
  auto overloaded = [&] {
    Client c(server.Port());
    c.Send(big);
    auto r = c.Read();
    if (!r || r->Status != 503) return false;
    EXPECT_EQ(r->Header("Retry-After"), "1");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
    return true;
  };
  auto admittedNow = [&] {  // a large request taken and answered, after the budget has room again
    for (int i = 0; i < 100; ++i) {
      Client c(server.Port());
      c.Send(big + std::string(200000, 'x'));
      auto r = c.Read();
      if (r && r->Status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  // A stalled body holds what it declared.
  auto stalled = std::make_unique<Client>(server.Port());
  // Declares 300000 bytes but sends only one. The declared size is held for as long as the body
  // stalls.
  stalled->Send("POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\nx");
  // Gives the server time to read the stalled head and book its bytes.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(overloaded());
  Client small(server.Port());
  small.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "POST /small abc");
  // Closing the stalled client frees its 300000, after which a full 200000-byte request must fit
  // again.
  stalled.reset();
  EXPECT_TRUE(admittedNow());

  // A reply that its client does not read is held, and counted, until it
  // is written.
  Client reader(server.Port(), false, nullptr, 4096);
  reader.Send("GET /large-reply HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reply is held once the handler has made it, which takes a while
  // under a sanitizer: ask until the server is full (an ask that finds room
  // sends its whole body, is answered and gives the room back).
  bool full = false;
  for (int i = 0; i < 100 && !full; ++i) {
    Client c(server.Port());
    c.Send(big + std::string(200000, 'x'));
    auto answer = c.Read();
    full = answer && answer->Status == 503;
    if (full) {
      EXPECT_EQ(answer->Header("Retry-After"), "1");
      EXPECT_EQ(answer->Header("Connection"), "close");
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(full);
  r = reader.Read();
  ASSERT_TRUE(r);
  // 8 << 20 is 8388608 bytes, the whole reply once the client reads it. After that the budget must
  // have room again.
  EXPECT_EQ(r->Body.size(), std::size_t{8} << 20);
  EXPECT_TRUE(admittedNow());
}

TEST(HttpServer, ListenAddresses) {
  EchoRoute echo;
  const Router router = echoRouter(echo);

  // Occupied port: the bind error comes back.
  TestServer first(router);
  // The port that first already holds makes bind fail. ListenAndServe then returns the error at
  // once, so no thread is needed.
  auto busy = ListenAndServe("127.0.0.1:" + std::to_string(first.Port()), router, testLimits());
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message.find("bind: Address already in use"), std::string::npos) << busy.error().Message;

  // Bad addresses: no port, extra colons, an unclosed bracket, text after a bracket, a port over
  // 65535 and an unknown service name. Each must fail with a message.
  for (const char* bad : {"localhost", "1:2:3", "[::1", "[::1]x", "127.0.0.1:99999", "127.0.0.1:nosuchservice"}) {
    SCOPED_TRACE(bad);
    auto r = ListenAndServe(bad, router, testLimits());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Message.empty());
  }

  // Empty host: every interface (IPv4 clients shown without the v6 prefix).
  {
    TestServer any(router, testLimits(), ":0");
    ASSERT_NE(any.Port(), 0);
    Client c(any.Port());
    c.Send("GET /any HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
  }
  // IPv6 peers are shown in brackets.
  {
    // [::1] may not be usable on the host. A Port of 0 then means it did not bind, and the check
    // is skipped.
    TestServer v6(router, testLimits(), "[::1]:0");
    if (v6.Port() != 0) {
      Client c(v6.Port(), /*v6=*/true);
      c.Send("GET /v6 HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.Read());
    }
  }
  std::lock_guard lock(echo.mutex);
  ASSERT_GE(echo.seen.size(), 1u);
  // seen[0] is the request to the any-interface server, made over IPv4.
  EXPECT_EQ(echo.seen[0].RemoteAddr.rfind("127.0.0.1:", 0), 0u) << echo.seen[0].RemoteAddr;
  // seen[1] exists only if the IPv6 server started.
  if (echo.seen.size() > 1) {
    EXPECT_EQ(echo.seen[1].RemoteAddr.rfind("[::1]:", 0), 0u) << echo.seen[1].RemoteAddr;
  }
}

TEST(HttpServer, SigtermLetsInFlightRequestsFinish) {
  std::atomic<bool> entered{false};
  Router router;
  router.Handle("/", [&](ResponseWriter& w, const Request&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    w.Write("finished");
  });
  TestServer server(std::move(router));
  Client busy(server.Port());
  Client idle(server.Port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits up to 1 s for the handler to start, so that SIGTERM arrives mid-request.
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  ::kill(::getpid(), SIGTERM);

  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "finished");
  // The in-flight request finishes with Connection: close, and the idle connection is closed.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedByServer());
  // The server has already ended by signal, so its stop function does nothing, and join returns
  // the success that the SIGTERM path reports.
  EXPECT_TRUE(server.Stop());
  Client late(server.Port());
  // The listener is gone, so connecting fails.
  EXPECT_FALSE(late.Connected());
}

// A route whose handler holds on until the test lets it go (10 s at most).
struct HeldRoute {
  std::mutex m;
  std::condition_variable cv;
  // entered, release and finished are all guarded by m, and cv signals each change in both
  // directions.
  bool entered = false, release = false, finished = false;

  Router router() {
    Router r;
    r.Handle("/", [this](ResponseWriter& w, const Request&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      // Waits at most 10 s, longer than the stop time-outs below, so a stop must give up on it.
      cv.wait_for(lock, 10s, [&] { return release; });
      w.Write("late");
      finished = true;
      cv.notify_all();
    });
    return r;
  }
  bool WaitEntered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  /// Lets the handler go; true once it has returned.
  bool ReleaseAndWaitFinished() {
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    // True when the handler returned within 5 s of being released.
    return cv.wait_for(lock, 5s, [&] { return finished; });
  }
};

TEST(HttpServer, StopGivesUpOnAHandlerThatOutlastsTheStopTimeout) {
  HeldRoute held;
  ServerLimits limits = testLimits();
  // With StopTimeout at 1 s, Stop must return within 3 s even though the handler keeps waiting.
  limits.StopTimeout = 1s;
  TestServer server(held.router(), limits);
  Client c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held.WaitEntered());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(c.ClosedByServer());
  // The handler ends later, on its own; what it writes goes nowhere.
  EXPECT_TRUE(held.ReleaseAndWaitFinished());
}

// A second SIGTERM while the stop waits for a handler ends the wait at once.
TEST(HttpServer, SecondSigtermStopsAtOnce) {
  HeldRoute held;
  ServerLimits limits = testLimits();
  // With a 10 s grace period, only the second signal can make Stop return within 3 s.
  limits.StopTimeout = 10s;
  TestServer server(held.router(), limits);
  Client c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held.WaitEntered());
  ::kill(::getpid(), SIGTERM);
  // Lets the first signal start the stop before the second one arrives.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(server.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(held.ReleaseAndWaitFinished());
}

//------------------------------------------------------------------------------
// Profiling handlers.

ResponseWriter call(void (*handler)(ResponseWriter&, const Request&), std::string target, std::string method = "GET",
                    std::string body = "") {
  // Runs a handler directly on a fresh ResponseWriter, with no server, and returns what it wrote.
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Body = std::move(body);
  ResponseWriter w;
  handler(w, r);
  return w;
}

TEST(Pprof, IndexCmdlineAndSymbol) {
  const ResponseWriter index = call(ProfIndex, "/debug/pprof/");
  EXPECT_EQ(index.Status(), 200);
  EXPECT_EQ(index.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The index must link each of the four profiles.
  for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
    EXPECT_NE(index.Body().find(std::string("href='") + name + "'"), std::string::npos) << name;
  }
  // A name below /debug/pprof/ other than those four is refused with 404.
  const ResponseWriter unknown = call(ProfIndex, "/debug/pprof/heap");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "Unknown profile\n");

  const ResponseWriter cmdline = call(ProfCmdline, "/debug/pprof/cmdline");
  // /proc/self/cmdline ends with a NUL after the last argument, which the handler's body lacks;
  // hence the appended NUL.
  const std::string self = keel::testing::ReadFile("/proc/self/cmdline");
  EXPECT_EQ(cmdline.Body() + '\0', self);
  EXPECT_NE(cmdline.Body().find("httpServer_test"), std::string::npos);

  // A GET answers with the symbol-count line alone.
  EXPECT_EQ(call(ProfSymbol, "/debug/pprof/symbol").Body(), "num_symbols: 1\n");
  void* fn = ::dlsym(RTLD_DEFAULT, "ProfilerStart");
  ASSERT_NE(fn, nullptr);
  char hex[32];
  // %#zx prints the address as 0x-prefixed hex, the form that the handler repeats back.
  std::snprintf(hex, sizeof hex, "%#zx", reinterpret_cast<std::size_t>(fn));
  // Addresses are joined by '+'. Only the one that resolves to a symbol gets a line in the reply.
  const ResponseWriter sym = call(ProfSymbol, "/debug/pprof/symbol", "POST", std::string(hex) + "+0x1+nonsense");
  EXPECT_EQ(sym.Body(), std::string("num_symbols: 1\n") + hex + "\tProfilerStart\n");
}

TEST(Pprof, CpuProfileHasTheProfilerHeaderAndRunsOneAtATime) {
  std::optional<ResponseWriter> second;
  // The second profile request starts 200 ms into the first one's 1 s, while the profiler is in
  // use.
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    second = call(ProfProfile, "/debug/pprof/profile?seconds=1");
  });
  const ResponseWriter w = call(ProfProfile, "/debug/pprof/profile?seconds=1");
  other.join();
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header("Content-Type").value_or(""), "application/octet-stream");
  // A gperftools CPU profile starts with the words 0, 3, 0 (header size and version).
  ASSERT_GE(w.Body().size(), 3 * sizeof(std::uintptr_t));
  std::uintptr_t words[3];
  std::memcpy(words, w.Body().data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status(), 500);
  EXPECT_EQ(second->Body(), "Could not enable CPU profiling: cpu profiling already in use\n");

  // 121 is one over the 120 s cap.
  const ResponseWriter tooLong = call(ProfProfile, "/debug/pprof/profile?seconds=121");
  EXPECT_EQ(tooLong.Status(), 400);
}

// However long the number, a duration over the cap is refused at once (a
// number too large for a long used to run the default duration).
TEST(Pprof, DurationsOverTheCapsAreRefusedHoweverLong) {
  // Values up to and beyond the largest long all get the same cap message.
  for (const char* seconds : {"121", "9223372036854775807", "99999999999999999999"}) {
    SCOPED_TRACE(seconds);
    const ResponseWriter p = call(ProfProfile, std::string("/debug/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(p.Status(), 400);
    EXPECT_EQ(p.Body(), "profile duration exceeds the limit of 120 seconds\n");
  }
  // 11 is one over the trace's 10 s cap.
  for (const char* seconds : {"11", "99999999999999999999"}) {
    SCOPED_TRACE(seconds);
    const ResponseWriter t = call(ProfTrace, std::string("/debug/pprof/trace?seconds=") + seconds);
    EXPECT_EQ(t.Status(), 400);
    EXPECT_EQ(t.Body(), "trace duration exceeds the limit of 10 seconds\n");
  }
}

TEST(Pprof, TraceHoldsTheRequestsServedMeanwhile) {
  EchoRoute echo;
  Router router = echoRouter(echo);
  router.Handle("/debug/pprof/trace", ProfTrace);
  TestServer server(std::move(router));

  Client tracer(server.Port());
  // A 1 s trace; the request sent 200 ms later falls inside it.
  tracer.Send("GET /debug/pprof/trace?seconds=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  Client c(server.Port());
  c.Send("POST /traced?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.Read());
  auto r = tracer.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  // The first event is that request, named by its target including the query.
  EXPECT_EQ(r->Body.rfind("{\"traceEvents\":[{\"name\":\"/traced?x=1\",\"cat\":\"request\",\"ph\":\"X\",", 0), 0u)
      << r->Body;

  const ResponseWriter tooLong = call(ProfTrace, "/debug/pprof/trace?seconds=11");
  EXPECT_EQ(tooLong.Status(), 400);
}

//------------------------------------------------------------------------------
// The connection code over an in-memory stream (what the fuzz target drives).

// The replies without their Date lines, which change with the second.
std::string withoutDates(std::string s) {
  // Each Date line found is erased up to and including its CR LF, and the search resumes at the
  // same place.
  for (auto at = s.find("Date: "); at != std::string::npos; at = s.find("Date: ", at)) {
    s.erase(at, s.find("\r\n", at) + 2 - at);
  }
  return s;
}

TEST(HttpServer, InMemoryConnectionFramesRequestsAlikeWhateverTheReadSize) {
  EchoRoute echo;
  const Router router = echoRouter(echo);
  // The fourth request carries both Transfer-Encoding and Content-Length, so it gets 400 and ends
  // the connection; the fifth is never read.
  const std::string input =
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /two HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nde\r\n1\r\nf\r\n0\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\ngh"
      "POST /four HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"
      "GET /never HTTP/1.1\r\nHost: x\r\n\r\n";
  // The 200 replies here carry no Connection header, and the 100 Continue comes just before the
  // reply to /three.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nPOST /one abc"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nPOST /two def"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\nPOST /three gh"
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
      "Connection: close\r\n\r\n400 Bad Request\n";
  // The same input must give the same output for each of these read sizes.
  for (std::size_t readSize : {0, 1, 2, 7, 64}) {
    EXPECT_EQ(withoutDates(ServeBytesForTesting(router, testLimits(), input, readSize)), expected)
        << "read size " << readSize;
  }
  // Three routed requests for each of the five read sizes give 15 calls.
  EXPECT_EQ(echo.calls.load(), 15);
}

TEST(HttpServer, InMemoryConnectionEndsOnATruncatedRequest) {
  EchoRoute echo;
  const Router router = echoRouter(echo);
  // A header cut short: nothing is answered and no handler runs.
  EXPECT_EQ(ServeBytesForTesting(router, testLimits(), "POST /a HTTP/1.1\r\nHost: x\r\nContent-Le"), "");
  EXPECT_EQ(echo.calls.load(), 0);
  // A body cut short reaches the route with the reason, and the connection ends.
  const std::string out =
      ServeBytesForTesting(router, testLimits(), "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  EXPECT_NE(out.find("POST /a error:unexpected EOF"), std::string::npos) << out;
}

}  // namespace
}  // namespace keel::common::webServer::internal
