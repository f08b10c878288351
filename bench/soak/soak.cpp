// keel_soak: a soak run of mixed traffic against a real keel-demo on
// loopback.
//
// It starts keel-demo in a scratch folder and, for --minutes, runs:
//   - mixed clients on keep-alive connections: valid calls, every failure
//     status of the reply table, a handler and a method that raise; and on
//     fresh connections: calls from an address not on the allow-list
//     (127.0.0.2), bodies over the size limit (declared and chunked),
//     malformed requests, and requests cut off mid-body;
//   - slow clients that send their requests one byte at a time;
//   - --conns keep-alive connections (2000) held for the whole run, each
//     making a valid call every few seconds.
// It samples the service's resident memory every 5 s, checks every reply
// (status line, Content-Length, JSON body, code of its kind), then stops the
// service with SIGTERM and counts the entries of the error log files by
// kind against the requests that must log one.
//
// Prints a table and, last, one line "RESULT ..."; exit status 0 when every
// check held, 1 otherwise, 2 on bad usage or when the service cannot start.
//
// usage: keel_soak --demo PATH [--minutes N] [--conns N] [--mixed N]
//                  [--slow N] [--keep]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
constexpr auto kOpTimeout = 30s;                // one read or write
constexpr std::size_t kMaxBodyBytes = 1 << 20;  // the service's default limit

// ---------------------------------------------------------------- kinds

enum Kind {
  kValid,
  kParamInValid,
  kParamNotMatch,
  kOnlySupportPost,
  kApiDataError,
  kIpForbid,
  kNotSpecificMethod,
  kHandlerRaises,
  kMethodRaises,
  kOversizedLength,
  kOversizedChunked,
  kMalformed,
  kCutMidBody,
  kSlow,
  kHeld,
  kKindCount
};

// What a kind sends and what its reply must be.
struct KindDef {
  const char* Name;
  std::string Request;       // the bytes sent (for kMalformed: one of several)
  int HttpStatus;            // 0: no reply expected
  std::optional<long> Code;  // JSON Code; nullopt: an empty body (a raise) or not JSON
  const char* Message;       // the status name in the reply
  const char* LogMarker;     // text of the kind's error entry; nullptr: logs none
};

const std::string kValidBody = R"({"Code":0,"Status":0,"Message":"","Value":["abc",5]})";

const std::array<std::string, 5> kMalformedRequests = {
    std::string("BL\x01H / HTTP/1.1\r\nHost: x\r\n\r\n"),
    std::string("POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
    std::string("POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n"),
    std::string("POST /Api/Kinds/Pair HTTP/1.1\r\nHost x\r\nContent-Length: 2\r\n\r\n[]"),
    std::string("POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n"),
};

std::vector<KindDef> MakeKinds() {
  std::vector<KindDef> k(kKindCount);
  k[kValid] = {"valid call", Post("/Api/Kinds/Pair", R"(["abc",5])"), 200, 0, "", nullptr};
  k[kParamInValid] = {"ParamInValid", Post("/Api/Kinds/Int64", "[123]"),   200, -4,
                      "ParamInValid", "方法Kinds_Int64传入的参数[123]无效"};
  k[kParamNotMatch] = {"ParamNotMatch",
                       Post("/Api/Kinds/Pair", "[1]"),
                       200,
                       -5,
                       "ParamNotMatch",
                       "本地方法Kinds_Pair的参数数量：2，传入的参数数量为：1"};
  k[kOnlySupportPost] = {"OnlySupportPOST",
                         "GET /Api/Kinds/Pair HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                         200,
                         -7,
                         "OnlySupportPOST",
                         nullptr};
  k[kApiDataError] = {"APIDataError",         Post("/Api/Kinds/Pair", R"({"soak":"apidata"})"), 200, -9, "APIDataError",
                      R"({"soak":"apidata"})"};
  k[kIpForbid] = {"IPForbid (127.0.0.2)",   Post("/Api/Kinds/Pair", R"(["abc",5])", true), 200, -11, "IPForbid",
                  "请求的IP：127.0.0.2无效"};
  k[kNotSpecificMethod] = {"NotSpecificMethod", Post("/Api/Kinds/SoakNope", "[]"), 200, -16,
                           "NotSpecificMethod", "找不到指定的方法：Kinds_SoakNope"};
  k[kHandlerRaises] = {
      "handler raises", Post("/Api/Boom", "[]"), 200, std::nullopt, "", "Api.Boom: failing on purpose"};
  k[kMethodRaises] = {
      "method raises", Post("/Api/Kinds/Fail", "[]"), 200, std::nullopt, "", "Kinds.Fail: failing on purpose"};
  k[kOversizedLength] = {"body over limit (length)",
                         "POST /Api/Kinds/SoakBig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(2 * kMaxBodyBytes) + "\r\n\r\n",
                         200,
                         -9,
                         "APIDataError",
                         "url:/Api/Kinds/SoakBig,"};
  k[kOversizedChunked] = {"body over limit (chunked)",
                          "POST /Api/Kinds/SoakChunked HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n200000\r\n",
                          200,
                          -9,
                          "APIDataError",
                          "url:/Api/Kinds/SoakChunked,"};
  k[kMalformed] = {"malformed HTTP", "", 400, std::nullopt, "", nullptr};
  k[kCutMidBody] = {
      "cut mid-body",
      "POST /Api/Kinds/SoakCut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'),
      0,
      std::nullopt,
      "",
      "/Api/Kinds/SoakCut"};
  k[kSlow] = {"slow client (1 byte/5 ms)", Post("/Api/Kinds/Pair", R"(["abc",5])"), 200, 0, "", nullptr};
  k[kHeld] = {"held connections", Post("/Api/Kinds/Pair", R"(["abc",5])"), 200, 0, "", nullptr};
  return k;
}

struct KindStats {
  std::uint64_t Sent = 0;
  std::uint64_t Replied = 0;    // a reply that passed every check
  std::uint64_t Bad = 0;        // a reply that failed a check
  std::uint64_t Transport = 0;  // no reply where one was due (error, time-out)
  std::uint64_t Logged = 0;     // error entries found
  std::string FirstProblem;
};

// ---------------------------------------------------------------- state

struct Options {
  std::string Demo;
  double Minutes = 10;
  int Conns = 2000;
  int Mixed = 8;
  int Slow = 4;
  bool Keep = false;
};

struct Run : soak::Service {
  Run() { Program = "keel_soak"; }
  Options Opt;
  std::vector<KindDef> Kinds;
  std::array<KindStats, kKindCount> Stats{};
  bool Stopping = false;
  Clock::time_point Start;
  std::vector<std::pair<double, long>> Rss;  // (seconds since start, KiB)
  int HeldOpen = 0;                          // held connections open now
  int HeldPeak = 0;
  int Active = 0;  // running client coroutines

  void problem(Kind k, bool transport, const std::string& what) {
    KindStats& s = Stats[k];
    (transport ? s.Transport : s.Bad)++;
    if (s.FirstProblem.empty()) s.FirstProblem = what;
  }
};

Run* gRun = nullptr;

// ---------------------------------------------------------------- I/O

// A connection whose every read and write has a time limit: when it
// passes, the socket is closed and the operation ends with an error.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : Sock(ex), Timer(ex) {}
  tcp::socket Sock;
  asio::steady_timer Timer;
  std::string In;

  void arm() {
    Timer.expires_after(kOpTimeout);
    Timer.async_wait([s = &Sock](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }
  void disarm() { Timer.cancel(); }
};

awaitable<std::string> Connect(Conn& c, int port, const char* from = nullptr) {
  boost::system::error_code ec;
  c.Sock.open(tcp::v4(), ec);
  if (!ec && from) c.Sock.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (ec) co_return "socket: " + ec.message();
  c.arm();
  auto [cec] = co_await c.Sock.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), kUseTuple);
  c.disarm();
  if (cec) co_return "connect: " + cec.message();
  c.Sock.set_option(tcp::no_delay(true), ec);
  co_return "";
}

awaitable<std::string> Send(Conn& c, std::string_view data) {
  c.arm();
  auto [ec, n] = co_await asio::async_write(c.Sock, asio::buffer(data.data(), data.size()), kUseTuple);
  c.disarm();
  if (ec) co_return "write: " + ec.message();
  co_return "";
}

// Reads more bytes into c.In; false at the end of the stream or on error.
awaitable<bool> Fill(Conn& c, std::string* err) {
  char buf[16384];
  c.arm();
  auto [ec, n] = co_await c.Sock.async_read_some(asio::buffer(buf), kUseTuple);
  c.disarm();
  if (ec) {
    if (err && ec != asio::error::eof) *err = "read: " + ec.message();
    co_return false;
  }
  c.In.append(buf, n);
  co_return true;
}

struct Reply {
  std::string Err;        // transport failure: no complete reply
  std::string Malformed;  // a reply arrived but is not well-formed HTTP
  int Status = 0;
  bool Close = false;
  std::string Body;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// Reads one reply: the status line, the headers, a body of exactly
// Content-Length bytes. With `toEnd` (or "Connection: close") the stream
// must end right after the body.
awaitable<Reply> ReadReply(Conn& c, bool toEnd) {
  Reply r;
  std::size_t headEnd;
  while ((headEnd = c.In.find("\r\n\r\n")) == std::string::npos) {
    if (c.In.size() > (1 << 20)) {
      r.Malformed = "head over 1 MiB";
      co_return r;
    }
    std::string err;
    if (!co_await Fill(c, &err)) {
      r.Err = c.In.empty() ? (err.empty() ? "closed before a reply" : err) : "closed inside the head";
      co_return r;
    }
  }
  const std::string head = c.In.substr(0, headEnd);
  if (head.size() < 12 || head.compare(0, 9, "HTTP/1.1 ") != 0 || !std::isdigit(head[9]) || !std::isdigit(head[10]) ||
      !std::isdigit(head[11]) || (head.size() > 12 && head[12] != ' ')) {
    r.Malformed = "bad status line: " + head.substr(0, head.find("\r\n"));
    co_return r;
  }
  r.Status = std::atoi(head.substr(9, 3).c_str());
  std::optional<std::size_t> length;
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      r.Malformed = "bad header line: " + line;
      co_return r;
    }
    const std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") {
      if (length || value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 12) {
        r.Malformed = "bad Content-Length: " + value;
        co_return r;
      }
      length = std::stoull(value);
    } else if (name == "connection" && Lower(value) == "close") {
      r.Close = true;
    } else if (name == "transfer-encoding") {
      r.Malformed = "Transfer-Encoding in a reply";
      co_return r;
    }
    pos = next;
  }
  if (!length) {
    r.Malformed = "no Content-Length";
    co_return r;
  }
  const std::size_t need = headEnd + 4 + *length;
  while (c.In.size() < need) {
    std::string err;
    if (!co_await Fill(c, &err)) {
      r.Malformed = "body shorter than its Content-Length " + std::to_string(*length);
      co_return r;
    }
  }
  r.Body = c.In.substr(headEnd + 4, *length);
  c.In.erase(0, need);
  if (toEnd || r.Close) {
    for (int i = 0; i < 1000 && co_await Fill(c, nullptr); ++i) {
    }
    if (!c.In.empty()) {
      r.Malformed = "bytes after the body: Content-Length does not match";
      c.In.clear();
    }
  }
  co_return r;
}

// Checks a reply against its kind; an empty text means it passed.
std::string Check(const KindDef& k, const Reply& r) {
  if (!r.Malformed.empty()) return r.Malformed;
  if (k.HttpStatus == 400) {  // malformed requests: any 4xx refusal
    return r.Status >= 400 && r.Status < 500 ? "" : "status " + std::to_string(r.Status);
  }
  if (r.Status != k.HttpStatus) return "status " + std::to_string(r.Status);
  if (!k.Code) return r.Body.empty() ? "" : "body of a raising request not empty: " + r.Body;
  if (*k.Code == 0) return r.Body == kValidBody ? "" : "body " + r.Body;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.Body, ec);
  if (ec || !v.is_object()) return "body is not a JSON object: " + r.Body;
  const boost::json::object& o = v.as_object();
  static const std::array<const char*, 4> keys = {"Code", "Status", "Message", "Value"};
  if (o.size() != keys.size()) return "keys: " + r.Body;
  std::size_t i = 0;
  for (const auto& kv : o) {
    if (kv.key() != keys[i++]) return "key order: " + r.Body;
  }
  if (!o.at("Code").is_int64() || o.at("Code").as_int64() != *k.Code) return "code: " + r.Body;
  if (!o.at("Status").is_int64() || o.at("Status").as_int64() != 0) return "status field: " + r.Body;
  if (!o.at("Message").is_string() || o.at("Message").as_string() != k.Message) return "message: " + r.Body;
  if (!o.at("Value").is_null()) return "value: " + r.Body;
  return "";
}

// Sends `request` on `c` and checks the reply as kind `k`. Returns whether
// the connection can be used again.
awaitable<bool> Exchange(Conn& c, Kind k, std::string_view request, bool toEnd) {
  Run& run = *gRun;
  ++run.Stats[k].Sent;
  if (std::string err = co_await Send(c, request); !err.empty()) {
    run.problem(k, true, err);
    co_return false;
  }
  const Reply r = co_await ReadReply(c, toEnd);
  if (!r.Err.empty()) {
    run.problem(k, true, r.Err);
    co_return false;
  }
  if (std::string bad = Check(run.Kinds[k], r); !bad.empty()) {
    run.problem(k, false, bad);
    co_return false;
  }
  ++run.Stats[k].Replied;
  co_return !r.Close && !toEnd;
}

// One request of kind `k` on a fresh connection.
awaitable<void> OneShot(Kind k, int variant) {
  Run& run = *gRun;
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex);
  if (std::string err = co_await Connect(c, run.Port, k == kIpForbid ? "127.0.0.2" : nullptr); !err.empty()) {
    ++run.Stats[k].Sent;
    run.problem(k, true, err);
    co_return;
  }
  const KindDef& def = run.Kinds[k];
  if (k == kCutMidBody) {
    ++run.Stats[k].Sent;
    if (std::string err = co_await Send(c, def.Request); !err.empty()) run.problem(k, true, err);
    else ++run.Stats[k].Replied;  // nothing to wait for: the client goes away
    co_return;
  }
  const std::string& req = k == kMalformed ? kMalformedRequests[variant % kMalformedRequests.size()] : def.Request;
  co_await Exchange(c, k, req, true);
}

// A client of mixed traffic: keep-alive calls on one connection, the
// per-connection kinds on fresh ones.
awaitable<void> Mixed(int id) {
  Run& run = *gRun;
  ++run.Active;
  auto ex = co_await asio::this_coro::executor;
  // One cycle: mostly valid calls, then one of each failure kind.
  static const Kind cycle[] = {kValid, kParamInValid,     kValid, kParamNotMatch,     kValid, kOnlySupportPost,
                               kValid, kApiDataError,     kValid, kNotSpecificMethod, kValid, kHandlerRaises,
                               kValid, kMethodRaises,     kValid, kIpForbid,          kValid, kOversizedLength,
                               kValid, kOversizedChunked, kValid, kMalformed,         kValid, kCutMidBody};
  constexpr std::size_t n = sizeof cycle / sizeof cycle[0];
  std::unique_ptr<Conn> keep;
  asio::steady_timer pause(ex);
  for (std::size_t i = static_cast<std::size_t>(id) * 5; !run.Stopping; ++i) {
    const Kind k = cycle[i % n];
    const bool oneShot =
        k == kIpForbid || k == kOversizedLength || k == kOversizedChunked || k == kMalformed || k == kCutMidBody;
    if (oneShot) {
      co_await OneShot(k, static_cast<int>(i / n));
    } else {
      if (!keep) {
        keep = std::make_unique<Conn>(ex);
        if (std::string err = co_await Connect(*keep, run.Port); !err.empty()) {
          ++run.Stats[k].Sent;
          run.problem(k, true, err);
          keep.reset();
          pause.expires_after(100ms);
          co_await pause.async_wait(kUseTuple);
          continue;
        }
      }
      if (!co_await Exchange(*keep, k, run.Kinds[k].Request, false)) keep.reset();
    }
    pause.expires_after(1ms);
    co_await pause.async_wait(kUseTuple);
  }
  --run.Active;
}

// A client that sends each request one byte at a time.
awaitable<void> Slow() {
  Run& run = *gRun;
  ++run.Active;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer gap(ex);
  const std::string& req = run.Kinds[kSlow].Request;
  while (!run.Stopping) {
    Conn c(ex);
    ++run.Stats[kSlow].Sent;
    std::string err = co_await Connect(c, run.Port);
    for (std::size_t i = 0; err.empty() && i < req.size(); ++i) {
      err = co_await Send(c, std::string_view(req).substr(i, 1));
      gap.expires_after(5ms);
      co_await gap.async_wait(kUseTuple);
    }
    if (!err.empty()) {
      run.problem(kSlow, true, err);
      continue;
    }
    const Reply r = co_await ReadReply(c, false);
    if (!r.Err.empty()) run.problem(kSlow, true, r.Err);
    else if (std::string bad = Check(run.Kinds[kSlow], r); !bad.empty()) run.problem(kSlow, false, bad);
    else ++run.Stats[kSlow].Replied;
  }
  --run.Active;
}

// One of the held connections: open for the whole run, a valid call every
// 2 to 8 seconds.
awaitable<void> Held(int id) {
  Run& run = *gRun;
  ++run.Active;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wait(ex);
  wait.expires_after(std::chrono::milliseconds(2 * id));  // ramp up over a few seconds
  co_await wait.async_wait(kUseTuple);
  std::unique_ptr<Conn> c;
  unsigned seed = static_cast<unsigned>(id) * 2654435761u;
  while (!run.Stopping) {
    if (!c) {
      c = std::make_unique<Conn>(ex);
      if (std::string err = co_await Connect(*c, run.Port); !err.empty()) {
        ++run.Stats[kHeld].Sent;
        run.problem(kHeld, true, err);
        c.reset();
        wait.expires_after(1s);
        co_await wait.async_wait(kUseTuple);
        continue;
      }
      run.HeldPeak = std::max(run.HeldPeak, ++run.HeldOpen);
    }
    if (!co_await Exchange(*c, kHeld, run.Kinds[kHeld].Request, false)) {
      c.reset();
      --run.HeldOpen;
    }
    seed = seed * 1103515245u + 12345u;
    const auto until = Clock::now() + std::chrono::milliseconds(2000 + (seed >> 8) % 6000);
    for (int i = 0; i < 100 && !run.Stopping && Clock::now() < until; ++i) {  // wakes every 100 ms
      wait.expires_after(std::min<Clock::duration>(100ms, until - Clock::now()));
      co_await wait.async_wait(kUseTuple);
    }
  }
  if (c) --run.HeldOpen;
  --run.Active;
}

// ---------------------------------------------------------------- service

// Samples the resident memory every 5 s and ends the run after --minutes.
awaitable<void> Monitor() {
  Run& run = *gRun;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  const auto end = run.Start + std::chrono::milliseconds(static_cast<long>(run.Opt.Minutes * 60000));
  auto next = run.Start;
  while (Clock::now() < end && soak::Alive(run)) {
    const double at = std::chrono::duration<double>(Clock::now() - run.Start).count();
    run.Rss.emplace_back(at, soak::RssKiB(run.Pid));
    next += 5s;
    t.expires_at(std::min(next, end));
    co_await t.async_wait(kUseTuple);
  }
  run.Stopping = true;
}

// Counts the entries of the error files below LOG by the kind whose
// marker they hold; returns the number of entries of no kind.
std::uint64_t CountErrorEntries(Run& run, const fs::path& logRoot, std::uint64_t& total) {
  std::uint64_t other = 0;
  total = 0;
  const std::string closing = "\n" + std::string(54, '-') + "\n";
  std::error_code ec;
  if (!fs::is_directory(logRoot, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(logRoot)) {
    if (!e.is_regular_file() || e.path().filename().string().find(".error.txt") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find(closing, pos);
      if (end == std::string::npos) end = text.size();
      const std::string_view entry(text.data() + pos, end - pos);
      ++total;
      bool matched = false;
      for (int k = 0; k < kKindCount && !matched; ++k) {
        const char* marker = run.Kinds[k].LogMarker;
        if (marker && entry.find(marker) != std::string_view::npos) {
          ++run.Stats[k].Logged;
          matched = true;
        }
      }
      if (!matched) {
        ++other;
        if (other <= 3)
          std::fprintf(stderr, "keel_soak: error entry of no kind: %.*s\n",
                       static_cast<int>(std::min<std::size_t>(entry.size(), 300)), entry.data());
      }
      pos = end + closing.size();
    }
  }
  return other;
}

double Median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void Usage() {
  std::fprintf(stderr, "usage: keel_soak --demo PATH [--minutes N] [--conns N] [--mixed N] [--slow N] [--keep]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  gRun = &run;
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
      if (a == "--demo") run.Opt.Demo = value();
      else if (a == "--minutes") run.Opt.Minutes = std::stod(value());
      else if (a == "--conns") run.Opt.Conns = std::stoi(value());
      else if (a == "--mixed") run.Opt.Mixed = std::stoi(value());
      else if (a == "--slow") run.Opt.Slow = std::stoi(value());
      else if (a == "--keep") run.Opt.Keep = true;
      else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      Usage();
      return 2;
    }
  }
  if (run.Opt.Demo.empty() || run.Opt.Minutes <= 0 || run.Opt.Conns < 0 || run.Opt.Mixed < 1) {
    Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < static_cast<rlim_t>(run.Opt.Conns + 200)) {
      std::fprintf(stderr, "keel_soak: the file-descriptor limit %llu is too low for %d connections\n",
                   static_cast<unsigned long long>(nofile.rlim_cur), run.Opt.Conns);
      return 2;
    }
  }
  run.Kinds = MakeKinds();

  char tmpl[] = "/tmp/keel-soak.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("keel_soak: mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  run.Port = soak::FreePort();
  soak::StartService(run, run.Opt.Demo, dir);
  if (run.Pid < 0 || !soak::WaitListening(run)) {
    std::fprintf(stderr, "keel_soak: keel-demo did not start listening (folder %s)\n", dir.c_str());
    return 2;
  }
  const std::string loadBefore = soak::LoadAvg();
  std::printf(
      "# keel_soak: keel-demo pid %d on 127.0.0.1:%d, %.1f min, %d held connections, %d mixed clients, "
      "%d slow clients; folder %s\n",
      run.Pid, run.Port, run.Opt.Minutes, run.Opt.Conns, run.Opt.Mixed, run.Opt.Slow, dir.c_str());
  std::fflush(stdout);

  asio::io_context io(1);
  run.Start = Clock::now();
  asio::co_spawn(io, Monitor(), asio::detached);
  for (int i = 0; i < run.Opt.Mixed; ++i) asio::co_spawn(io, Mixed(i), asio::detached);
  for (int i = 0; i < run.Opt.Slow; ++i) asio::co_spawn(io, Slow(), asio::detached);
  for (int i = 0; i < run.Opt.Conns; ++i) asio::co_spawn(io, Held(i), asio::detached);
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - run.Start).count();
  const std::string loadAfter = soak::LoadAvg();

  const bool upAtEnd = soak::Alive(run);
  const int exitStatus = soak::StopService(run);
  std::uint64_t totalEntries = 0;
  const std::uint64_t otherEntries = CountErrorEntries(run, dir / "LOG", totalEntries);

  // Memory: medians of the first and of the last minute.
  std::vector<long> first, last;
  const double lastFrom = std::max(0.0, seconds - 60);
  for (const auto& [at, kib] : run.Rss) {
    if (kib < 0) continue;
    if (at < 60) first.push_back(kib);
    if (at >= lastFrom) last.push_back(kib);
  }
  const double firstMiB = Median(first) / 1024, lastMiB = Median(last) / 1024;
  const bool flat = !first.empty() && !last.empty() && lastMiB <= firstMiB * 1.2 + 8;

  std::uint64_t sent = 0, replied = 0, bad = 0, transport = 0, mustLog = 0, logged = 0;
  bool logsMatch = otherEntries == 0;
  std::printf("\n%-28s %10s %10s %6s %9s %9s %9s\n", "kind", "sent", "replied", "bad", "no-reply", "must-log",
              "logged");
  for (int k = 0; k < kKindCount; ++k) {
    const KindStats& s = run.Stats[k];
    const KindDef& d = run.Kinds[k];
    // A request that must log: one the service answered (for the cut
    // requests: every one, the service logs the failed read).
    const std::uint64_t must = d.LogMarker ? s.Replied : 0;
    // With no reply the service may or may not have handled the request.
    const bool ok =
        d.LogMarker ? (s.Logged >= must && s.Logged <= s.Sent) && (s.Transport > 0 || s.Logged == must) : s.Logged == 0;
    logsMatch = logsMatch && ok;
    std::printf("%-28s %10llu %10llu %6llu %9llu %9s %9s%s\n", d.Name, static_cast<unsigned long long>(s.Sent),
                static_cast<unsigned long long>(s.Replied), static_cast<unsigned long long>(s.Bad),
                static_cast<unsigned long long>(s.Transport), d.LogMarker ? std::to_string(must).c_str() : "-",
                d.LogMarker ? std::to_string(s.Logged).c_str() : "-", ok ? "" : "  <- log count differs");
    if (!s.FirstProblem.empty()) std::printf("    first problem: %s\n", s.FirstProblem.c_str());
    sent += s.Sent;
    replied += s.Replied;
    bad += s.Bad;
    transport += s.Transport;
    mustLog += must;
    logged += s.Logged;
  }
  std::printf("%-28s %10llu %10llu %6llu %9llu %9llu %9llu\n", "total", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(replied), static_cast<unsigned long long>(bad),
              static_cast<unsigned long long>(transport), static_cast<unsigned long long>(mustLog),
              static_cast<unsigned long long>(logged));
  std::printf("error entries in the files: %llu (%llu of no kind)\n", static_cast<unsigned long long>(totalEntries),
              static_cast<unsigned long long>(otherEntries));
  std::printf("resident memory: first minute median %.1f MiB, last minute median %.1f MiB (%zu samples), %s\n",
              firstMiB, lastMiB, run.Rss.size(), flat ? "flat" : "GROWING");
  std::printf("resident memory by minute (median MiB):");
  for (int m = 0; m * 60.0 < seconds; ++m) {
    std::vector<long> in;
    for (const auto& [at, kib] : run.Rss) {
      if (kib >= 0 && at >= m * 60.0 && at < (m + 1) * 60.0) in.push_back(kib);
    }
    if (!in.empty()) std::printf(" %.0f", Median(in) / 1024);
  }
  std::printf("\n");
  std::printf("held connections open at once: %d; load average before %s, after %s\n", run.HeldPeak, loadBefore.c_str(),
              loadAfter.c_str());
  std::printf("service: %s during the run, exit status %d after SIGTERM\n", upAtEnd ? "up" : "DOWN", exitStatus);

  const bool pass =
      upAtEnd && exitStatus == 0 && bad == 0 && transport == 0 && flat && logsMatch && run.HeldPeak == run.Opt.Conns;
  std::printf(
      "RESULT soak=%s minutes=%.1f requests=%llu rps=%.0f bad=%llu no_reply=%llu conns=%d "
      "rss_first_mib=%.1f rss_last_mib=%.1f rss_flat=%s must_log=%llu logged=%llu logs_match=%s "
      "up=%s exit=%d load=\"%s\"\n",
      pass ? "pass" : "FAIL", seconds / 60, static_cast<unsigned long long>(sent), sent / seconds,
      static_cast<unsigned long long>(bad), static_cast<unsigned long long>(transport), run.HeldPeak, firstMiB, lastMiB,
      flat ? "yes" : "no", static_cast<unsigned long long>(mustLog), static_cast<unsigned long long>(logged),
      logsMatch ? "yes" : "no", upAtEnd ? "yes" : "no", exitStatus, loadAfter.c_str());
  if (!run.Opt.Keep && pass) fs::remove_all(dir);
  else std::printf("# folder kept: %s\n", dir.c_str());
  return pass ? 0 : 1;
}
