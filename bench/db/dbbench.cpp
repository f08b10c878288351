// The cost of the pools over the raw client libraries, call for call, on
// the same servers in one run. Within a round, batches of 100 raw calls and
// 100 pool calls alternate, so that both see the same load on a shared
// machine; the ratio is the median over rounds of each round's pool/raw.
//
// usage: keel_dbbench --mysql user:pw@tcp(host:port)/db --redis host:port [--calls N] [--rounds R]
#include <hiredis.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "baseutil/mysqlUtil/mysqlUtil.h"
#include "baseutil/redisUtil/redisUtil.h"

// g++ 12 warns about designated initializers that leave fields at their
// defaults, which is how these tests write a RedisConfig.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mu = keel::baseutil::mysqlUtil;
namespace ru = keel::baseutil::redisUtil;

namespace {

// Both the table rows and the cache keys are numbered 0 to kRows-1, and every call uses i % kRows,
// so each lookup finds an existing row or key.
constexpr int kRows = 1000;
constexpr const char* kSelect = "SELECT id, name, level FROM bench_player WHERE id = ?";

// Every failure ends the run with exit status 2, so no timing ever includes a failed call.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "keel_dbbench: %s\n", why.c_str());
  std::exit(2);
}

// Takes a copy and sorts it. Example: {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5. Callers
// pass one value per counted round, and there is at least one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Microseconds per call of `raw` and of `pool`, each run `calls` times in
// alternating batches of 100.
std::pair<double, double> timePaired(int calls, const std::function<void(int)>& raw,
                                     const std::function<void(int)>& pool) {
  using Clock = std::chrono::steady_clock;
  // a sums the raw batches and b sums the pool batches.
  Clock::duration a{}, b{};
  for (int start = 0; start < calls; start += 100) {
    // The last batch may be short: with calls = 250 the batches are 0-99, 100-199 and 200-249.
    const int end = std::min(calls, start + 100);
    auto t0 = Clock::now();
    for (int i = start; i < end; ++i) raw(i);
    auto t1 = Clock::now();
    // The pool batch runs right after the raw batch on the same indices, so both sides read the
    // same keys under nearly the same load.
    for (int i = start; i < end; ++i) pool(i);
    auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  // Divides the total by calls, not by batches: 5000 calls taking 1 s in total give 200 us.
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / calls; };
  return {us(a), us(b)};
}

// The same statement on one raw connection: bind, execute, store, fetch.
struct RawMysql {
  MYSQL* my = nullptr;
  MYSQL_STMT* st = nullptr;
  // The parameter and result binds point into these fields, so the object must not be copied or
  // moved once it is constructed.
  long long id = 0, outId = 0, outLevel = 0;
  // Receives at most 64 bytes of the name column; nameLen holds the actual length.
  char name[64];
  unsigned long nameLen = 0;
  MYSQL_BIND param{}, result[3]{};

  // Connected with the options the pool uses (character set, protocol,
  // time-outs), so that only the pool's own work differs.
  explicit RawMysql(const mu::ConnParams& p) {
    my = mysql_init(nullptr);
    auto seconds = [](std::chrono::nanoseconds d) {
      // Rounds up to whole seconds: 1.5 s gives 2, and 0 gives 0, which leaves that option unset
      // below.
      return static_cast<unsigned>((d.count() + 999'999'999) / 1'000'000'000);
    };
    unsigned connectTimeout = seconds(p.Timeout), readTimeout = seconds(p.ReadTimeout),
             writeTimeout = seconds(p.WriteTimeout), protocol = MYSQL_PROTOCOL_TCP;
    if (connectTimeout) mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (readTimeout) mysql_options(my, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (writeTimeout) mysql_options(my, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    mysql_options(my, MYSQL_SET_CHARSET_NAME, p.Charset.c_str());
    mysql_options(my, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(my, p.Host.c_str(), p.User.c_str(), p.Password.c_str(), p.DbName.c_str(), p.Port, nullptr,
                            CLIENT_FOUND_ROWS)) {
      die(std::string("raw connect: ") + mysql_error(my));
    }
    // The statement is prepared once here; get only binds, executes and fetches.
    st = mysql_stmt_init(my);
    if (mysql_stmt_prepare(st, kSelect, std::strlen(kSelect)) != 0) die(mysql_stmt_error(st));
    param.buffer_type = MYSQL_TYPE_LONGLONG;
    param.buffer = &id;
    result[0].buffer_type = MYSQL_TYPE_LONGLONG;
    result[0].buffer = &outId;
    result[1].buffer_type = MYSQL_TYPE_STRING;
    result[1].buffer = name;
    result[1].buffer_length = sizeof name;
    result[1].length = &nameLen;
    result[2].buffer_type = MYSQL_TYPE_LONGLONG;
    result[2].buffer = &outLevel;
  }
  ~RawMysql() {
    mysql_stmt_close(st);
    mysql_close(my);
  }
  long long get(long long key) {
    // Written before binding, because param.buffer points at id.
    id = key;
    // Any non-zero step stops the run. The whole result is stored on the client before the result
    // buffers are bound.
    if (mysql_stmt_bind_param(st, &param) || mysql_stmt_execute(st) || mysql_stmt_store_result(st) ||
        mysql_stmt_bind_result(st, result)) {
      die(mysql_stmt_error(st));
    }
    // Stays -1 when no row matched; otherwise it holds the level of the last row fetched.
    long long level = -1;
    while (mysql_stmt_fetch(st) == 0) level = outLevel;
    // Releases the stored result so the same statement can be executed again on the next call.
    mysql_stmt_free_result(st);
    return level;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mysqlDsn, redisAddr;
  int calls = 5000, rounds = 7;
  // Options are read in pairs. A trailing option with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mysql") mysqlDsn = argv[i + 1];
    else if (a == "--redis") redisAddr = argv[i + 1];
    else if (a == "--calls") calls = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else die("unknown option " + a);
  }
  // Requiring calls and rounds of at least 1 keeps timePaired from dividing by zero and median
  // from getting an empty vector.
  if (mysqlDsn.empty() || redisAddr.empty() || calls < 1 || rounds < 1) die("need --mysql DSN and --redis ADDR");

  auto poolOr = mu::Pool::Open({mysqlDsn, 1, 1});
  if (!poolOr) die(poolOr.error().Message);
  auto pool = *poolOr;
  // Drops any leftover table first, so CREATE cannot fail on a table left by an aborted run.
  if (!pool->Exec("DROP TABLE IF EXISTS bench_player") ||
      !pool->Exec("CREATE TABLE bench_player (id BIGINT PRIMARY KEY, name VARCHAR(32), level BIGINT)")) {
    die("cannot make the table");
  }
  for (int i = 0; i < kRows; ++i) {
    // level is i % 60, so levels run from 0 to 59.
    if (!pool->Exec("INSERT INTO bench_player VALUES (?, ?, ?)", {i, "player" + std::to_string(i), i % 60})) {
      die("insert failed");
    }
  }
  // The raw connection is built from the pool's own parsed parameters, so both sides talk to the
  // same server with the same settings.
  RawMysql raw(pool->Params());

  auto cacheOr = ru::Pool::Open({.ConnectionString = redisAddr, .MaxActive = 1, .MaxIdle = 1});
  if (!cacheOr) die(cacheOr.error().Message);
  auto cache = *cacheOr;
  const std::string value(100, 'v');
  for (int i = 0; i < kRows; ++i) cache->Do({"SET", "bench:" + std::to_string(i), value});
  // Splits at the last colon: "host:6379" gives host "host" and port 6379.
  const auto colon = redisAddr.rfind(':');
  redisContext* rc = redisConnect(redisAddr.substr(0, colon).c_str(), std::atoi(redisAddr.c_str() + colon + 1));
  if (!rc || rc->err) die("raw redis connect failed");
  redisSetTimeout(rc, timeval{static_cast<time_t>(ru::Pool::CommandTimeout.count()), 0});  // as the pool does

  std::vector<std::string> keys;
  for (int i = 0; i < kRows; ++i) keys.push_back("bench:" + std::to_string(i));

  // Every result is added here and printed as the checksum, so neither side's work can be skipped.
  long long sink = 0;
  std::vector<double> mysqlRaw, mysqlPool, redisRaw, redisPool, mysqlRatio, redisRatio;
  for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms up and is not counted
    auto [a, b] = timePaired(
        calls, [&](int i) { sink += raw.get(i % kRows); },
        [&](int i) {
          auto rows = pool->Query(kSelect, {i % kRows});
          // ids are primary keys, so exactly one row is expected.
          if (!rows || rows->Rows.size() != 1) die("pool query failed");
          sink += rows->Rows[0].Get<std::int64_t>(2);
        });
    auto [c, d] = timePaired(
        calls,
        [&](int i) {
          const std::string& k = keys[i % kRows];
          // Explicit lengths send the key as-is, with no format-string parsing.
          const char* argvs[2] = {"GET", k.c_str()};
          const std::size_t lens[2] = {3, k.size()};
          auto* reply = static_cast<redisReply*>(redisCommandArgv(rc, 2, argvs, lens));
          // A missing key returns nil rather than a string, which would also stop the run here.
          if (!reply || reply->type != REDIS_REPLY_STRING) die("raw GET failed");
          sink += static_cast<long long>(reply->len);
          freeReplyObject(reply);
        },
        [&](int i) {
          auto v = cache->Do({"GET", keys[i % kRows]});
          if (!v) die("pool GET failed");
          sink += static_cast<long long>(v->AsString().size());
        });
    // Round 0 is timed like the others but thrown away as warm-up.
    if (r == 0) continue;
    std::printf("round %d  mysql raw %.2f us  pool %.2f us   redis raw %.2f us  pool %.2f us\n", r, a, b, c, d);
    mysqlRaw.push_back(a), mysqlPool.push_back(b), redisRaw.push_back(c), redisPool.push_back(d);
    // A ratio above 1 means the pool is slower: raw 50 us and pool 55 us give 1.1.
    mysqlRatio.push_back(b / a), redisRatio.push_back(d / c);
  }
  redisFree(rc);
  pool->Exec("DROP TABLE bench_player");
  // Each series has its own median here, while the RESULT line uses the median of the per-round
  // ratios. The two need not match: mp/mr can differ from median(mysqlRatio).
  const double mr = median(mysqlRaw), mp = median(mysqlPool), rr = median(redisRaw), rp = median(redisPool);
  std::printf("# medians over %d rounds of %d calls (checksum %lld)\n", rounds, calls, sink);
  std::printf("mysql primary-key SELECT: raw Connector/C %.2f us/call, pool %.2f us/call\n", mr, mp);
  std::printf("redis GET:                raw hiredis     %.2f us/call, pool %.2f us/call\n", rr, rp);
  std::printf("RESULT mysql_pool_vs_raw=%.3f redis_pool_vs_raw=%.3f\n", median(mysqlRatio), median(redisRatio));
  return 0;
}
