// keel_hostile: a soak run of hostile traffic against a real keel-demo on
// loopback.
//
// It starts keel-demo in a scratch folder with a memory budget for bodies
// and replies in flight (--budget-mib) and, for --minutes, runs all at once:
//   - a good client on an allowed address (127.0.0.1), on a thread of its
//     own with blocking sockets, calling every 5 ms on one keep-alive
//     connection and timing each call; every other call names a method
//     that does not exist, so that it leaves an error entry with its number;
//   - slowloris clients (a header one byte a second) and slow bodies (a
//     byte every half second), from an allowed and a refused address;
//   - stalled 1 MiB bodies (all but the last byte sent, then nothing), from
//     an allowed and a refused address;
//   - replies that are never read: 1 MiB bodies of "<" echoed by
//     /Api/Special, which the JSON escape makes six times larger, from an
//     allowed and a refused address;
//   - a connection flood from a refused address (127.0.0.4) up to --flood
//     connections held open (above the per-address limit);
//   - malformed framing (bare LF chunk lines, bad chunk sizes, both
//     Content-Length and Transfer-Encoding, no Host), each of which must be
//     refused at once (a 4xx, or 503 while the memory budget is spent);
//   - an operator sending SIGHUP (a reload of config.xml) and scraping GET
//     /metrics from the allowed address every 5 s, each scrape answered 200.
// It samples the service's resident memory every second.
//
// It passes when the good client saw no error and a p99 under 20 ms, the
// resident memory never went above the budget plus --margin-mib, every
// answered logging call of the good client has its entry in the error log,
// every malformed request got its 4xx, every metrics scrape its 200, and
// keel-demo exits 0 on SIGTERM.
// Prints a table and, last, one line "RESULT hostile=pass|FAIL ...".
//
// usage: keel_hostile --demo PATH [--minutes N] [--budget-mib N]
//                     [--margin-mib N] [--flood N] [--stalled N]
//                     [--unread N] [--slow N] [--keep]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "soakSupport.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using soak::Post;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kAllowed = "127.0.0.1";
constexpr const char* kRefused = "127.0.0.3";
constexpr const char* kFlooder = "127.0.0.4";
constexpr std::size_t kMiB = 1 << 20;

struct Options {
  std::string Demo;
  double Minutes = 10;
  long BudgetMiB = 64;
  long MarginMiB = 96;
  int Flood = 3000;
  int Stalled = 40;
  int Unread = 12;
  int Slow = 40;
  bool Keep = false;
};

// What happened to the attempts of one kind of attacker.
struct Outcomes {
  std::map<std::string, std::uint64_t> By;  // outcome -> count
  void add(const std::string& what) { ++By[what]; }
};

struct Run : soak::Service {
  Run() { Program = "keel_hostile"; }
  Options Opt;
  std::atomic<bool> Stopping{false};
  std::map<std::string, Outcomes> Attack;  // io thread only
  std::uint64_t MalformedBad = 0;          // io thread only
  std::string MalformedFirst;
  std::uint64_t ScrapeBad = 0;  // io thread only
  std::string ScrapeFirst;
  int FloodOpen = 0, FloodPeak = 0;
  // Good client (its own thread; read after it is joined).
  std::vector<double> LatencyMs;
  std::uint64_t GoodCalls = 0, GoodErrors = 0;
  std::string GoodFirstError;
  std::vector<std::string> LoggedIds;  // answered calls that must have an entry
  // Memory samples (monitor).
  long RssMaxKiB = 0;
  std::vector<long> RssKiB;
};

Run* gRun = nullptr;

// ---------------------------------------------------------------- good client

// A blocking keep-alive client; every failure is an error of the run.
class GoodClient {
 public:
  explicit GoodClient(Run& run) : run_(run) {}
  ~GoodClient() { closeFd(); }

  void Loop() {
    std::uint64_t n = 0;
    auto next = Clock::now();
    while (!run_.Stopping.load()) {
      next += 5ms;
      std::this_thread::sleep_until(next);
      const bool logs = n % 2 == 1;
      const std::string id = std::to_string(n++);
      const std::string body = logs ? "[]" : R"(["abc",5])";
      const std::string target = logs ? "/Api/Kinds/Hostile" + id : "/Api/Kinds/Pair";
      const std::string want = logs ? R"({"Code":-16,"Status":0,"Message":"NotSpecificMethod","Value":null})"
                                    : R"({"Code":0,"Status":0,"Message":"","Value":["abc",5]})";
      const auto start = Clock::now();
      std::string got;
      const std::string err = call(Post(target, body), got);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ++run_.GoodCalls;
      if (err.empty() && got == want) {
        run_.LatencyMs.push_back(ms);
        if (logs) run_.LoggedIds.push_back(id);
        continue;
      }
      ++run_.GoodErrors;
      if (run_.GoodFirstError.empty()) run_.GoodFirstError = err.empty() ? "reply " + got : err;
      closeFd();
    }
  }

 private:
  std::string call(const std::string& req, std::string& body) {
    if (fd_ < 0) {
      if (std::string err = connectFd(); !err.empty()) return err;
    }
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::string("send: ") + std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    std::size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (std::string err = fill(); !err.empty()) return err;
    }
    const std::string head = in_.substr(0, headEnd);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return "status line " + head.substr(0, head.find("\r\n"));
    const auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return "no Content-Length";
    const std::size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (in_.size() < headEnd + 4 + len) {
      if (std::string err = fill(); !err.empty()) return err;
    }
    body = in_.substr(headEnd + 4, len);
    in_.erase(0, headEnd + 4 + len);
    if (head.find("Connection: close") != std::string::npos) closeFd();
    return "";
  }
  std::string fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::string("recv: ") + std::strerror(errno);
    if (n == 0) return "closed by the service";
    in_.append(buf, static_cast<std::size_t>(n));
    return "";
  }
  std::string connectFd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{2, 0};  // a call that takes this long has failed
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(run_.Port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const std::string err = std::string("connect: ") + std::strerror(errno);
      closeFd();
      return err;
    }
    return "";
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

  Run& run_;
  int fd_ = -1;
  std::string in_;
};

// ---------------------------------------------------------------- attackers

awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(kUseTuple);
}

// Waits up to `d` in short steps, ending early when the run stops.
awaitable<void> Hold(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (!gRun->Stopping.load() && Clock::now() < until)
    co_await Sleep(std::min<Clock::duration>(200ms, until - Clock::now()));
}

awaitable<boost::system::error_code> Open(tcp::socket& s, const char* from) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(gRun->Port)), kUseTuple);
  co_return cec;
}

// What the service did with a connection, read for up to `wait`: "reply
// <status>" (and ", closed" when it closed afterwards), "closed", or
// "open" when nothing came.
awaitable<std::string> Outcome(tcp::socket& s, Clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(wait);
  // The wait may have fired already when the read ends: the flag keeps
  // its handler off the socket, which may be gone by the time it runs.
  auto done = std::make_shared<bool>(false);
  t.async_wait([&s, done](boost::system::error_code ec) {
    if (!ec && !*done) {
      boost::system::error_code ignored;
      s.cancel(ignored);
    }
  });
  std::string in;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
    in.append(buf, n);
    if (in.size() > 64 * 1024) in.erase(64, std::string::npos);  // only the status line matters
    if (ec) {
      *done = true;
      t.cancel();
      std::string status = in.size() >= 12 && in.compare(0, 5, "HTTP/") == 0 ? "reply " + in.substr(9, 3) : "";
      if (ec == asio::error::operation_aborted) co_return status.empty() ? "open" : status;
      co_return status.empty() ? "closed" : status + ", closed";
    }
  }
}

// Sends `data` a piece at a time with a pause between pieces, until all
// is sent, the service closes or the run stops.
awaitable<bool> Trickle(tcp::socket& s, std::string_view data, std::size_t piece, Clock::duration pause) {
  for (std::size_t at = 0; at < data.size() && !gRun->Stopping.load(); at += piece) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.substr(at, piece)), kUseTuple);
    if (ec) co_return false;
    co_await Sleep(pause);
  }
  co_return true;
}

// A header one byte a second (slowloris), or a whole header with a body
// of 100 bytes sent one byte every half second.
awaitable<void> SlowClient(const char* from, bool body) {
  Run& run = *gRun;
  const std::string name = std::string(body ? "slow body from " : "slowloris from ") + from;
  const std::string header = "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
  while (!run.Stopping.load()) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await Open(s, from)) {
      run.Attack[name].add("connect failed");
      co_await Hold(1s);
      continue;
    }
    bool sent = true;
    if (body) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(header + "\r\n"), kUseTuple);
      sent = false;
      if (!ec) sent = co_await Trickle(s, std::string(100, 'x'), 1, 500ms);
    } else {
      sent = co_await Trickle(s, header + "X-Slow: " + std::string(200, 'a') + "\r\n\r\n", 1, 1s);
    }
    if (run.Stopping.load()) break;
    std::string what = "closed while sending";
    if (sent) what = co_await Outcome(s, 5s);
    run.Attack[name].add(what);
  }
}

// A 1 MiB body sent but for its last byte, then nothing.
awaitable<void> Stalled(const char* from) {
  Run& run = *gRun;
  const std::string name = std::string("stalled 1 MiB body from ") + from;
  const std::string req =
      "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" +
      std::string(kMiB - 1, '[');
  while (!run.Stopping.load()) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await Open(s, from)) {
      run.Attack[name].add("connect failed");
      co_await Hold(1s);
      continue;
    }
    const auto start = Clock::now();
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kUseTuple);
    // (No co_await inside a conditional expression: g++ 12 destroys its
    // temporaries twice.)
    std::string what = "closed while sending";
    if (!ec) what = co_await Outcome(s, 45s);
    if (run.Stopping.load()) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    run.Attack[name].add(what + (secs >= 5 ? " after >= 5 s" : " within 5 s"));
  }
}

// A 1 MiB body of "<" to the echo handler, whose reply is never read.
awaitable<void> Unread(const char* from) {
  Run& run = *gRun;
  const std::string name = std::string("never-read 6 MiB reply from ") + from;
  const std::string req = Post("/Api/Special", std::string(kMiB, '<'));
  while (!run.Stopping.load()) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await Open(s, from)) {
      run.Attack[name].add("connect failed");
      co_await Hold(1s);
      continue;
    }
    asio::socket_base::receive_buffer_size small(4096);
    boost::system::error_code ignored;
    s.set_option(small, ignored);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kUseTuple);
    if (ec) {
      run.Attack[name].add("closed while sending");
      continue;
    }
    co_await Hold(40s);  // beyond the write time-out
    if (run.Stopping.load()) break;
    run.Attack[name].add("held 40 s");
  }
}

// Connections from one refused address, opened as fast as the service
// takes them and held without a byte sent.
awaitable<void> FloodOne(int id) {
  Run& run = *gRun;
  co_await Sleep(std::chrono::milliseconds(id / 10));
  while (!run.Stopping.load()) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await Open(s, kFlooder)) {
      run.Attack["connection flood from 127.0.0.4"].add("connect failed");
      co_await Hold(1s);
      continue;
    }
    run.FloodPeak = std::max(run.FloodPeak, ++run.FloodOpen);
    const auto start = Clock::now();
    std::string what = co_await Outcome(s, 30s);
    --run.FloodOpen;
    if (run.Stopping.load()) break;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    run.Attack["connection flood from 127.0.0.4"].add(what + (ms < 1000 ? " at once" : " later"));
    co_await Sleep(50ms);
  }
}

const std::vector<std::pair<const char*, std::string>>& MalformedRequests() {
  static const std::vector<std::pair<const char*, std::string>> r = {
      {"bare LF chunk lines",
       "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\n[]\n0\n\n"},
      {"bad chunk size", "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"length and chunked",
       "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n"},
      {"no Host", "POST /Api/Kinds/Pair HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]"},
      {"two Hosts", "POST /Api/Kinds/Pair HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n[]"},
      {"bad request line", std::string("BL\x01H / HTTP/1.1\r\nHost: x\r\n\r\n")},
  };
  return r;
}

// Each malformed request must get a 4xx reply at once.
awaitable<void> Malformed(int id) {
  Run& run = *gRun;
  for (std::size_t i = static_cast<std::size_t>(id); !run.Stopping.load(); ++i) {
    const auto& [name, req] = MalformedRequests()[i % MalformedRequests().size()];
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await Open(s, kAllowed)) {
      run.Attack["malformed framing"].add("connect failed");
      co_await Hold(1s);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), kUseTuple);
    std::string what = "closed while sending";
    if (!ec) what = co_await Outcome(s, 5s);
    if (run.Stopping.load()) break;
    run.Attack["malformed framing"].add(what);
    // Refused at once: a 4xx, or the overload answer when the memory
    // budget is spent (a chunked body counts as the largest allowed).
    if (what.rfind("reply 4", 0) != 0 && what.rfind("reply 503", 0) != 0) {
      ++run.MalformedBad;
      if (run.MalformedFirst.empty()) run.MalformedFirst = std::string(name) + ": " + what;
    }
    co_await Sleep(20ms);
  }
}

// ---------------------------------------------------------------- service

// The operator: every 5 s a SIGHUP (the service reloads config.xml) and a
// scrape of /metrics from the allowed address, which must get 200.
awaitable<void> Operator() {
  Run& run = *gRun;
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  while (!run.Stopping.load()) {
    co_await Hold(5s);
    if (run.Stopping.load()) break;
    kill(run.Pid, SIGHUP);
    run.Attack["operator: SIGHUP"].add("sent");
    tcp::socket s(co_await asio::this_coro::executor);
    std::string what;
    if (auto ec = co_await Open(s, kAllowed)) {
      what = "connect: " + ec.message();
    } else {
      // (co_await kept out of a conditional expression: g++ 12 destroys
      // the temporaries of such an expression twice.)
      auto [wec, n] = co_await asio::async_write(s, asio::buffer(scrape), kUseTuple);
      if (wec) {
        what = "write: " + wec.message();
      } else {
        what = co_await Outcome(s, 5s);
      }
    }
    run.Attack["operator: GET /metrics"].add(what);
    if (!what.starts_with("reply 200")) {
      if (run.ScrapeFirst.empty()) run.ScrapeFirst = what;
      ++run.ScrapeBad;
    }
  }
}

// Samples the resident memory every second and ends the run at `end`.
awaitable<void> Monitor(Clock::time_point end, asio::io_context* io) {
  Run& run = *gRun;
  while (Clock::now() < end && soak::Alive(run)) {
    const long kib = soak::RssKiB(run.Pid);
    run.RssKiB.push_back(kib);
    run.RssMaxKiB = std::max(run.RssMaxKiB, kib);
    co_await Sleep(1s);
  }
  run.Stopping = true;
  co_await Sleep(300ms);
  io->stop();  // the attackers' sockets close with their coroutines
}

// The good client's answered logging calls that have no entry in the
// error files.
std::size_t MissingEntries(const Run& run, const fs::path& logRoot) {
  std::string all;
  std::error_code ec;
  if (fs::is_directory(logRoot, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(logRoot)) {
      if (!e.is_regular_file() || e.path().filename().string().find(".error.txt") == std::string::npos) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
  }
  // One pass over the files: the numbers of the logged calls.
  std::unordered_set<std::string> logged;
  const std::string head = "找不到指定的方法：Kinds_Hostile";
  for (std::size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + head.size())) {
    const std::size_t start = at + head.size();
    logged.insert(all.substr(start, all.find('\n', start) - start));
  }
  std::size_t missing = 0;
  for (const std::string& id : run.LoggedIds) missing += logged.count(id) == 0;
  return missing;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void Usage() {
  std::fprintf(stderr,
               "usage: keel_hostile --demo PATH [--minutes N] [--budget-mib N] [--margin-mib N] [--flood N]\n"
               "                    [--stalled N] [--unread N] [--slow N] [--keep]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  gRun = &run;
  Options& o = run.Opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--demo") o.Demo = value();
      else if (a == "--minutes") o.Minutes = std::stod(value());
      else if (a == "--budget-mib") o.BudgetMiB = std::stol(value());
      else if (a == "--margin-mib") o.MarginMiB = std::stol(value());
      else if (a == "--flood") o.Flood = std::stoi(value());
      else if (a == "--stalled") o.Stalled = std::stoi(value());
      else if (a == "--unread") o.Unread = std::stoi(value());
      else if (a == "--slow") o.Slow = std::stoi(value());
      else if (a == "--keep") o.Keep = true;
      else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      Usage();
      return 2;
    }
  }
  if (o.Demo.empty() || o.Minutes <= 0 || o.BudgetMiB <= 0 || o.Flood < 0 || o.Stalled < 0 || o.Unread < 0 ||
      o.Slow < 0) {
    Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t need = static_cast<rlim_t>(o.Flood + 2 * (o.Stalled + o.Unread + o.Slow) + 200);
    if (nofile.rlim_cur < need) {
      std::fprintf(stderr, "keel_hostile: the file-descriptor limit %llu is too low (%llu needed)\n",
                   static_cast<unsigned long long>(nofile.rlim_cur), static_cast<unsigned long long>(need));
      return 2;
    }
  }
  char tmpl[] = "/tmp/keel-hostile.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("keel_hostile: mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  run.Port = soak::FreePort();
  soak::StartService(run, o.Demo, dir,
                     "<WebServer><MaxInFlightBytes>" + std::to_string(o.BudgetMiB * static_cast<long>(kMiB)) +
                         "</MaxInFlightBytes></WebServer>");
  if (run.Pid < 0 || !soak::WaitListening(run)) {
    std::fprintf(stderr, "keel_hostile: keel-demo did not start listening (folder %s)\n", dir.c_str());
    return 2;
  }
  const std::string loadBefore = soak::LoadAvg();
  std::printf(
      "# keel_hostile: keel-demo pid %d on 127.0.0.1:%d, %.1f min, budget %ld MiB (+%ld MiB margin); "
      "folder %s\n",
      run.Pid, run.Port, o.Minutes, o.BudgetMiB, o.MarginMiB, dir.c_str());
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<long>(o.Minutes * 60000));
  std::thread good([&run] { GoodClient(run).Loop(); });

  asio::io_context io(1);
  for (const char* from : {kAllowed, kRefused}) {
    for (int i = 0; i < o.Slow / 4; ++i) {
      asio::co_spawn(io, SlowClient(from, false), asio::detached);
      asio::co_spawn(io, SlowClient(from, true), asio::detached);
    }
    for (int i = 0; i < o.Stalled / 2; ++i) asio::co_spawn(io, Stalled(from), asio::detached);
    for (int i = 0; i < o.Unread / 2; ++i) asio::co_spawn(io, Unread(from), asio::detached);
  }
  for (int i = 0; i < o.Flood; ++i) asio::co_spawn(io, FloodOne(i), asio::detached);
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, Malformed(i), asio::detached);
  asio::co_spawn(io, Operator(), asio::detached);
  asio::co_spawn(io, Monitor(end, &io), asio::detached);
  io.run();
  good.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string loadAfter = soak::LoadAvg();

  const bool upAtEnd = soak::Alive(run);
  const int exitStatus = soak::StopService(run);
  const std::size_t missing = MissingEntries(run, dir / "LOG");

  const double p50 = Percentile(run.LatencyMs, 0.50), p99 = Percentile(run.LatencyMs, 0.99);
  const double pMax = Percentile(run.LatencyMs, 1.0);
  const double rssMaxMiB = static_cast<double>(run.RssMaxKiB) / 1024;
  const bool memoryOk = rssMaxMiB <= static_cast<double>(o.BudgetMiB + o.MarginMiB);

  std::printf("\n%-44s %s\n", "attacker", "outcomes (count)");
  for (const auto& [name, out] : run.Attack) {
    std::printf("%-44s", name.c_str());
    for (const auto& [what, n] : out.By) std::printf(" [%s: %llu]", what.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n");
  }
  std::printf("flood connections open at once (client side): %d\n", run.FloodPeak);
  std::printf("good client: %llu calls, %llu errors, latency p50 %.2f ms, p99 %.2f ms, max %.2f ms%s%s\n",
              static_cast<unsigned long long>(run.GoodCalls), static_cast<unsigned long long>(run.GoodErrors), p50, p99,
              pMax, run.GoodFirstError.empty() ? "" : "; first error: ", run.GoodFirstError.c_str());
  std::printf("malformed requests without a 4xx: %llu%s%s\n", static_cast<unsigned long long>(run.MalformedBad),
              run.MalformedFirst.empty() ? "" : "; first: ", run.MalformedFirst.c_str());
  std::printf("metrics scrapes without a 200: %llu%s%s\n", static_cast<unsigned long long>(run.ScrapeBad),
              run.ScrapeFirst.empty() ? "" : "; first: ", run.ScrapeFirst.c_str());
  std::printf("resident memory: max %.1f MiB (budget %ld + margin %ld MiB), by minute (max MiB):", rssMaxMiB,
              o.BudgetMiB, o.MarginMiB);
  for (std::size_t m = 0; m * 60 < run.RssKiB.size(); ++m) {
    long mx = 0;
    for (std::size_t i = m * 60; i < std::min(run.RssKiB.size(), (m + 1) * 60); ++i) mx = std::max(mx, run.RssKiB[i]);
    std::printf(" %ld", mx / 1024);
  }
  std::printf("\n");
  std::printf("log entries of answered logging calls: %zu of %zu missing\n", missing, run.LoggedIds.size());
  std::printf("service: %s during the run, exit status %d after SIGTERM; load before %s, after %s\n",
              upAtEnd ? "up" : "DOWN", exitStatus, loadBefore.c_str(), loadAfter.c_str());

  const bool pass = upAtEnd && exitStatus == 0 && run.GoodErrors == 0 && !run.LatencyMs.empty() && p99 < 20.0 &&
                    memoryOk && missing == 0 && run.MalformedBad == 0 && run.ScrapeBad == 0;
  std::printf(
      "RESULT hostile=%s minutes=%.1f good_calls=%llu good_errors=%llu p50_ms=%.2f p99_ms=%.2f "
      "rss_max_mib=%.1f budget_mib=%ld margin_mib=%ld missing_entries=%zu malformed_bad=%llu scrape_bad=%llu "
      "up=%s exit=%d "
      "load=\"%s\"\n",
      pass ? "pass" : "FAIL", seconds / 60, static_cast<unsigned long long>(run.GoodCalls),
      static_cast<unsigned long long>(run.GoodErrors), p50, p99, rssMaxMiB, o.BudgetMiB, o.MarginMiB, missing,
      static_cast<unsigned long long>(run.MalformedBad), static_cast<unsigned long long>(run.ScrapeBad),
      upAtEnd ? "yes" : "no", exitStatus, loadAfter.c_str());
  if (!o.Keep && pass) fs::remove_all(dir);
  else std::printf("# folder kept: %s\n", dir.c_str());
  return pass ? 0 : 1;
}
