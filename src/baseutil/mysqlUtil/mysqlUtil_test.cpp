// Tests of the database settings record, the connection string and the
// pool against a real MariaDB (testing/dbServers.h says where it comes from).
#include "baseutil/mysqlUtil/mysqlUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "testing/dbServers.h"

namespace keel::baseutil::mysqlUtil {
namespace {

using namespace std::chrono_literals;
using keel::testing::DbServers;

// String renders the record as a JSON object with its keys in the order ConnectionString,
// MaxOpenConns, MaxIdleConns. Numbers are written as given, even a negative idle limit.
TEST(DBConfig, StringIsItsJsonObject) {
  EXPECT_EQ(newMysqlConfig().String(), R"({"ConnectionString":"","MaxOpenConns":0,"MaxIdleConns":0})");
  const DBConfig d{"user:p\"w@tcp(db:3306)/game?charset=utf8&x=<1>", 20, -3};
  EXPECT_EQ(
      d.String(),
      R"({"ConnectionString":"user:p\"w@tcp(db:3306)/game?charset=utf8\u0026x=\u003c1\u003e","MaxOpenConns":20,"MaxIdleConns":-3})");
}

TEST(ConnectionString, WellFormed) {
  struct Case {
    std::string text;
    ConnParams want;
  };
  // p starts from the parameters most cases share and applies one edit, so each case names only
  // the fields that differ from that base.
  auto p = [](auto edit) {
    ConnParams c;
    c.User = "keel";
    c.Password = "pw";
    c.Host = "db.local";
    c.Port = 3306;
    c.DbName = "game";
    edit(c);
    return c;
  };
  // An omitted port gives 3306, and "keel@" with no colon gives an empty password. Brackets are
  // stripped from an IPv6 host, and unix() sets Host to "localhost". "@/game" with no network
  // gives Host 127.0.0.1. The last case must equal the base: its percent-escaped charset decodes
  // to ConnParams' default, and the trailing '&' adds nothing.
  const Case cases[] = {
      {"keel:pw@tcp(db.local:3306)/game", p([](ConnParams&) {})},
      {"keel:pw@tcp(db.local:3307)/game?charset=utf8", p([](ConnParams& c) { c.Port = 3307, c.Charset = "utf8"; })},
      {"keel:pw@tcp(db.local)/game", p([](ConnParams&) {})},
      {"keel:@tcp(db.local:3306)/game", p([](ConnParams& c) { c.Password = ""; })},
      {"keel@tcp(db.local:3306)/game", p([](ConnParams& c) { c.Password = ""; })},
      // The password runs to the last '@': it may hold '@', ':' and '/'.
      {"keel:p@ss:w/rd@tcp(db.local:3306)/game", p([](ConnParams& c) { c.Password = "p@ss:w/rd"; })},
      {"keel:pw@tcp([::1]:3310)/game", p([](ConnParams& c) { c.Host = "::1", c.Port = 3310; })},
      {"keel:pw@unix(/run/mysqld/mysqld.sock)/game",
       p([](ConnParams& c) { c.Unix = true, c.Host = "localhost", c.Socket = "/run/mysqld/mysqld.sock"; })},
      {"keel:pw@tcp(db.local:3306)/", p([](ConnParams& c) { c.DbName = ""; })},
      {"keel:pw@/game", p([](ConnParams& c) { c.Host = "127.0.0.1"; })},
      {"keel:pw@tcp(db.local:3306)/game?timeout=1m30s&readTimeout=500ms&writeTimeout=2s&poolTimeout=0",
       p([](ConnParams& c) { c.Timeout = 90s, c.ReadTimeout = 500ms, c.WriteTimeout = 2s, c.PoolTimeout = 0s; })},
      {"keel:pw@tcp(db.local:3306)/game?charset=%75tf8mb4&", p([](ConnParams&) {})},
  };
  // ASSERT_TRUE ends the test at the first text that fails to parse and prints the parser's
  // message, since dereferencing got afterwards would be invalid.
  for (const Case& c : cases) {
    auto got = ParseConnectionString(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each message only has to contain its fragment, so the table pins the wording that matters
// without fixing the rest.
TEST(ConnectionString, MalformedNamesTheProblem) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "empty"},
      {"keel:pw@tcp(db:3306)", "no '/dbname'"},
      {":pw@tcp(db:3306)/game", "no user name"},
      {"keel:pw@tcp(db:3306/game", "must be tcp(host:port) or unix(/path)"},
      {"keel:pw@udp(db:3306)/game", "unknown network \"udp\""},
      {"keel:pw@tcp(db:0)/game", "port \"0\" is not a number from 1 to 65535"},
      {"keel:pw@tcp(db:65536)/game", "port \"65536\""},
      {"keel:pw@tcp(db:x1)/game", "port \"x1\""},
      {"keel:pw@tcp(::1:3306)/game", "IPv6 address must be in brackets"},
      {"keel:pw@unix()/game", "unix() needs the socket's path"},
      {"keel:pw@tcp([[db]:3306)/game", "the host \"[db\" is not a host name or address"},
      {"keel:pw@tcp(db host:3306)/game", "is not a host name or address"},
      {"keel:pw@tcp(db:3306)/game?parseTime=true", "unknown parameter \"parseTime\""},
      {"keel:pw@tcp(db:3306)/game?charset", "has no '=value'"},
      {"keel:pw@tcp(db:3306)/game?charset=utf8;drop", "is not a character set name"},
      {"keel:pw@tcp(db:3306)/game?timeout=5", "timeout: missing unit"},
      {"keel:pw@tcp(db:3306)/game?readTimeout=5d", "readTimeout: unknown unit \"d\""},
      {"keel:pw@tcp(db:3306)/game?writeTimeout=-1s", "writeTimeout: bad duration"},
      {"keel:pw@tcp(db:3306)/game?timeout=%zz", "bad %-escape"},
      {"keel:pw@tcp(db:3306)/ga`me", "is not a plain name"},
  };
  for (const Case& c : cases) {
    auto got = ParseConnectionString(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Message.find(c.message), std::string::npos) << c.text << ": " << got.error().Message;
    // Every case's password is "pw", so "pw@" in a message would mean the parser echoed the
    // credential part of the string.
    EXPECT_EQ(got.error().Message.find("pw@"), std::string::npos) << "the password leaks: " << got.error().Message;
  }
}

// A duration is a number with a unit (ns, us, ms, s, m, h); fractions and sequences are allowed,
// and a bare "0" is the one unitless value accepted.
TEST(ConnectionString, Durations) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } good[] = {{"0", 0ns},      {"5s", 5s},       {"500ms", 500ms}, {"1m30s", 90s},
              {"1.5h", 90min}, {"250us", 250us}, {"7ns", 7ns},     {"2h0m1s", 2h + 1s}};
  for (const Case& c : good) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "3000000h" fails because 3,000,000 h is 1.08e19 ns, beyond the signed 64-bit nanosecond count
  // of about 9.22e18. "1s2" fails on its trailing number with no unit.
  for (std::string bad : {"", "s", "5", "1..5s", "5 s", "3000000h", "1s2"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// As<T> converts between kinds: it trims text and accepts whole doubles. It throws ConversionError
// instead of wrapping or truncating a value that does not fit T.
TEST(Value, LooseConversions) {
  EXPECT_EQ(Value::OfText(" 42 ").As<int>(), 42);
  // "12.0" is no integer for from_chars, so asInt64 falls back to reading it as a double, and 12.0
  // is whole.
  EXPECT_EQ(Value::OfText("12.0").As<std::int64_t>(), 12);
  EXPECT_EQ(Value::OfInt(-7).As<std::string>(), "-7");
  // asText prints doubles in their shortest exact form, so 0.1 gives "0.1".
  EXPECT_EQ(Value::OfDouble(0.1).As<std::string>(), "0.1");
  EXPECT_EQ(Value::OfDouble(3).As<std::uint8_t>(), 3);
  EXPECT_EQ(Value::OfUint(std::numeric_limits<std::uint64_t>::max()).As<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(Value::OfText("1").As<bool>());
  // A NULL value reads as zero or the empty string instead of throwing.
  EXPECT_EQ(Value().As<int>(), 0);
  EXPECT_EQ(Value().As<std::string>(), "");
  EXPECT_THROW(Value::OfText("abc").As<int>(), ConversionError);
  // 300 overflows int8, -1 has no unsigned form, 1.5 is not whole, and the uint64 maximum exceeds
  // int64. Each throws rather than wrapping, truncating or clamping.
  EXPECT_THROW(Value::OfInt(300).As<std::int8_t>(), ConversionError);
  EXPECT_THROW(Value::OfInt(-1).As<std::uint32_t>(), ConversionError);
  EXPECT_THROW(Value::OfDouble(1.5).As<int>(), ConversionError);
  EXPECT_THROW(Value::OfUint(std::numeric_limits<std::uint64_t>::max()).As<std::int64_t>(), ConversionError);
}

// A database of this test program's own on the shared server, dropped at
// the end, and pools on it.
class MysqlTest : public ::testing::Test {
 protected:
  // The database is named after the process id, so test programs running at once on the shared
  // server do not touch each other's tables.
  void SetUp() override {
    std::string why;
    // Shared returns nullptr with the reason in why when no server is available, and the assertion
    // stops the test there.
    servers_ = DbServers::Shared(&why);
    ASSERT_NE(servers_, nullptr) << why;
    // The admin pool names no database, since the test's own does not exist yet; one connection is
    // enough for CREATE and DROP.
    auto admin = Pool::Open({servers_->MysqlConnString(""), 1, 1});
    ASSERT_TRUE(admin) << admin.error().Message;
    db_ = "t_" + std::to_string(getpid());
    // IF NOT EXISTS lets the test reuse a database left behind by an earlier process with the same
    // id.
    auto made = (*admin)->Exec("CREATE DATABASE IF NOT EXISTS " + db_ + " CHARACTER SET utf8mb4");
    ASSERT_TRUE(made) << made.error().Message;
    // admin_ is set only after creation succeeds, so TearDown drops the database only when SetUp
    // got this far.
    admin_ = *admin;
  }
  void TearDown() override {
    if (admin_) {
      EXPECT_TRUE(admin_->Exec("DROP DATABASE IF EXISTS " + db_));
    }
  }

  // Opens a pool on the test's database with the given limits and extra connection-string
  // parameters. On failure, the failure is already recorded and the caller gets nullptr.
  std::shared_ptr<Pool> pool(std::int64_t maxOpen, std::int64_t maxIdle, const std::string& params = "") {
    auto p = Pool::Open({servers_->MysqlConnString(db_, params), maxOpen, maxIdle});
    EXPECT_TRUE(p) << p.error().Message;
    return p ? *p : nullptr;
  }

  DbServers* servers_ = nullptr;
  std::shared_ptr<Pool> admin_;
  std::string db_;
};

TEST_F(MysqlTest, TypedValuesRoundTripAsParameters) {
  auto db = pool(4, 2);
  ASSERT_TRUE(
      db->Exec("CREATE TABLE kinds (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, "
               "d DOUBLE, t TEXT, b BLOB, flag TINYINT)"));
  // Built with an explicit length because a literal would end at the '\0'.
  const std::string nul("a\0b", 3);
  // Pasted into SQL, this text would close the string literal and start a second statement; passed
  // as a parameter, it must arrive unchanged.
  const std::string nasty = "x'; DROP TABLE kinds; --";
  struct Case {
    // Row 0 is all NULL, rows 1 and 2 carry each type's extremes, and row 3 carries the injection
    // text. An empty std::optional<bool> also binds as NULL.
    Param i, u, d, t, b, flag;
  } rows[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -0.1, "😀 gr\u00fc\u00df",
       Bytes{std::string("\0\xff", 2)}, true},
      {std::numeric_limits<std::int64_t>::max(), std::uint64_t{0}, 1e300, nul, Bytes{""}, false},
      {std::int64_t{-1}, std::uint64_t{1}, 0.0, nasty, Bytes{nasty}, std::optional<bool>()},
  };
  std::uint64_t lastId = 0;
  for (const Case& r : rows) {
    auto res = db->Exec("INSERT INTO kinds (i, u, d, t, b, flag) VALUES (?, ?, ?, ?, ?, ?)",
                        {r.i, r.u, r.d, r.t, r.b, r.flag});
    ASSERT_TRUE(res) << res.error().Message;
    EXPECT_EQ(res->RowsAffected, 1u);
    // Auto-increment ids grow with each insert, so each LastInsertId must exceed the one before.
    EXPECT_GT(res->LastInsertId, lastId);
    lastId = res->LastInsertId;
  }
  auto got = db->Query("SELECT i, u, d, t, b, flag FROM kinds ORDER BY id");
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_EQ(got->Rows.size(), 4u);
  const auto& all = got->Rows;
  // The same NULL cells are read by name here and through GetOptional below, which gives nullopt
  // for NULL.
  for (const char* col : {"i", "u", "d", "t", "b", "flag"}) EXPECT_TRUE(all[0].IsNull(col)) << col;
  EXPECT_EQ(all[0].GetOptional<std::int64_t>("i"), std::nullopt);
  EXPECT_EQ(all[1].GetOptional<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(all[1].Get<std::int64_t>("i"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(all[1].Get<std::uint64_t>("u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(all[1].Get<double>("d"), -0.1);
  EXPECT_EQ(all[1].Get<std::string>("t"), "😀 gr\u00fc\u00df");
  EXPECT_EQ(all[1].Get<std::string>("b"), std::string("\0\xff", 2));
  EXPECT_TRUE(all[1].Get<bool>("flag"));
  EXPECT_EQ(all[2].Get<std::int64_t>(0), std::numeric_limits<std::int64_t>::max());
  // The BIGINT UNSIGNED column read as text gives its decimal string.
  EXPECT_EQ(all[2].Get<std::string>(1), "0");  // a number read as text
  EXPECT_EQ(all[2].Get<double>(2), 1e300);
  EXPECT_EQ(all[2].Get<std::string>(3), nul);
  EXPECT_EQ(all[2].Get<std::string>(4), "");
  // An empty BLOB is stored as an empty value, distinct from the NULLs of row 0.
  EXPECT_FALSE(all[2].IsNull(4));  // an empty value is not NULL
  EXPECT_EQ(all[3].Get<std::string>("t"), nasty);
  EXPECT_EQ(all[3].Get<std::string>("b"), nasty);
  EXPECT_TRUE(all[3].IsNull("flag"));
  // A name absent from the result makes Row::indexOf throw std::out_of_range.
  EXPECT_THROW(all[3]["nope"], std::out_of_range);
  // The table is still there, and text arguments compare as data, not SQL.
  auto count = db->Query("SELECT COUNT(*) AS n FROM kinds WHERE t = ?", {nasty});
  ASSERT_TRUE(count) << count.error().Message;
  // A count of 1 means the injection text matched only its own row.
  EXPECT_EQ(count->Rows.at(0).Get<int>("n"), 1);
}

TEST_F(MysqlTest, ServerErrorsAreValues) {
  auto db = pool(2, 1);
  auto missing = db->Query("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  // 1146 is the server's error number for a missing table. A server error comes back as a value
  // carrying that number and the server's message.
  EXPECT_EQ(missing.error().Code, 1146u);
  EXPECT_NE(missing.error().Message.find("no_such_table"), std::string::npos) << missing.error().Message;
  ASSERT_TRUE(db->Exec("CREATE TABLE u (k INT PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES (?)", {1}));
  auto dup = db->Exec("INSERT INTO u VALUES (?)", {1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code, 1062u);
  // Two arguments for one placeholder are rejected with a message naming both counts.
  auto count = db->Exec("INSERT INTO u VALUES (?)", {1, 2});
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().Message.find("1 placeholders but 2 arguments"), std::string::npos);
  // None of these broke the connection.
  EXPECT_EQ(db->Stats().Discarded, 0);
  // All statements ran on one connection in turn, and neither server errors nor argument checks
  // caused it to be discarded.
  EXPECT_EQ(db->Stats().Open, 1);
}

TEST_F(MysqlTest, TransactionsCommitOrRollBack) {
  auto db = pool(2, 2);
  // InnoDB is named because the rollbacks below need a transactional engine.
  ASSERT_TRUE(db->Exec("CREATE TABLE acct (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
  ASSERT_TRUE(db->Exec("INSERT INTO acct VALUES (1, 10)"));
  // value reads outside any transaction, so it sees only committed data.
  auto value = [&] { return db->Query("SELECT v FROM acct WHERE id = 1")->Rows.at(0).Get<int>("v"); };

  auto ok = db->Transaction([](Tx& tx) -> Result<void> {
    if (auto r = tx.Exec("UPDATE acct SET v = v + ? WHERE id = 1", {5}); !r) return r.error();
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(value(), 15);

  // The first UPDATE succeeds; the duplicate INSERT then fails. Returning that error rolls the
  // UPDATE back too, so the balance stays 15 and the error's code reaches the caller.
  auto failed = db->Transaction([](Tx& tx) -> Result<void> {
    if (auto r = tx.Exec("UPDATE acct SET v = 0 WHERE id = 1"); !r) return r.error();
    auto bad = tx.Exec("INSERT INTO acct VALUES (1, 1)");  // duplicate key
    if (!bad) return bad.error();
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, 1062u);
  EXPECT_EQ(value(), 15);

  // An exception from the body propagates out of Transaction after the rollback, and the
  // connection is not left in use.
  EXPECT_THROW(db->Transaction([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.Exec("UPDATE acct SET v = 0 WHERE id = 1"));
    throw std::runtime_error("body failed");
  }),
               std::runtime_error);
  EXPECT_EQ(value(), 15);
  EXPECT_EQ(db->Stats().InUse, 0);
}

// Waits up to 10 s for `ready`; false when it did not come.
template <class F>
bool eventually(F ready) {
  // Polls about every millisecond for at most 10,000 rounds, then checks once more so a condition
  // met during the last sleep still counts.
  for (int i = 0; i < 10000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  return ready();
}

TEST_F(MysqlTest, PoolLimitsAndWaits) {
  // At most two connections, one kept idle, and a wait for a free connection ends after 300 ms.
  auto db = pool(2, 1, "poolTimeout=300ms");
  // Two transactions hold both connections until released (also when an
  // assertion below ends the test early).
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool done = false;
    // A promise's value may be set only once, so done keeps the explicit call and the destructor's
    // call from both setting it.
    void Open() {
      if (!done) open.set_value();
      done = true;
    }
    // Opening in the destructor releases the holders when the test returns early, so the futures
    // do not wait forever.
    ~Gate() { Open(); }
  };
  std::atomic<int> holding{0};
  auto hold = [&](Gate& gate) {
    // Each thread keeps its own copy of the shared_future, so every holder is released by the one
    // promise.
    return std::async(std::launch::async, [&db, &holding, opened = gate.opened] {
      return db->Transaction([&](Tx& tx) -> Result<void> {
        auto r = tx.Query("SELECT 1");
        ++holding;
        // The transaction keeps its connection while the thread waits here; holding counts threads
        // that have reached this point.
        opened.wait();
        if (!r) return r.error();
        return {};
      });
    });
  };
  // t1 and t2 are declared before gate, so gate is destroyed first: its destructor releases the
  // threads before the futures' destructors block on them.
  std::future<Result<void>> t1, t2;
  Gate gate;
  t1 = hold(gate);
  t2 = hold(gate);
  // Both transactions must hold their connection before the third query, or that query could take
  // a free one.
  ASSERT_TRUE(eventually([&] { return holding == 2; }));
  EXPECT_EQ(db->Stats().InUse, 2);

  // With both connections held and the open limit reached, the query waits the 300 ms poolTimeout
  // and fails with code 0, since no server error is involved.
  auto third = db->Query("SELECT 1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Code, 0u);
  EXPECT_NE(third.error().Message.find("all 2 connections (MaxOpenConns) stayed in use"), std::string::npos)
      << third.error().Message;
  PoolStats s = db->Stats();
  EXPECT_EQ(s.Waits, 1);
  EXPECT_EQ(s.WaitTimeouts, 1);
  EXPECT_GE(s.WaitTime, 300ms);

  // A waiting call gets the first connection freed.
  auto waiter = std::async(std::launch::async, [&] { return db->Query("SELECT 2 AS two"); });
  // Waits reaches 2 once the waiter has started waiting, so the gate opens only after it is queued
  // and it must receive a released connection.
  ASSERT_TRUE(eventually([&] { return db->Stats().Waits == 2; }));
  gate.Open();
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Message;
  EXPECT_EQ(got->Rows.at(0).Get<int>("two"), 2);
  EXPECT_TRUE(t1.get());
  EXPECT_TRUE(t2.get());
  // Only MaxIdleConns stay open afterwards.
  s = db->Stats();
  // With MaxIdleConns 1, one of the two released connections stays idle and the other is closed.
  EXPECT_EQ(s.InUse, 0);
  EXPECT_EQ(s.Idle, 1);
  EXPECT_EQ(s.Open, 1);
}

TEST_F(MysqlTest, IdleLimitZeroKeepsNoneAndClampsToMaxOpen) {
  // MaxIdleConns 0 closes the connection after use, so none stays open.
  auto none = pool(0, 0);
  ASSERT_TRUE(none->Query("SELECT 1"));
  EXPECT_EQ(none->Stats().Open, 0);
  // An idle limit of 5 over MaxOpenConns 1 acts as 1: two queries in a row share one connection,
  // which then remains idle.
  auto clamped = pool(1, 5);
  ASSERT_TRUE(clamped->Query("SELECT 1"));
  ASSERT_TRUE(clamped->Query("SELECT 1"));
  EXPECT_EQ(clamped->Stats().Open, 1);
  EXPECT_EQ(clamped->Stats().Idle, 1);
}

TEST_F(MysqlTest, SlowQueryHitsReadTimeoutAndConnectionIsReplaced) {
  // readTimeout 1s is shorter than the 4 s SLEEP, so the client gives up mid-query.
  auto db = pool(2, 2, "readTimeout=1s");
  auto id = db->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(id);
  auto slow = db->Query("SELECT SLEEP(4)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Code / 1000, 2u) << slow.error().Message;  // the client library's own error
  // A connection that hit a client-side error is discarded rather than returned to the pool.
  EXPECT_EQ(db->Stats().Discarded, 1);
  auto next = db->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(next) << next.error().Message;
  // A different CONNECTION_ID shows the next query ran on a new connection.
  EXPECT_NE(next->Rows.at(0).Get<std::int64_t>("id"), id->Rows.at(0).Get<std::int64_t>("id"));
}

TEST_F(MysqlTest, KilledIdleConnectionIsReplacedWithoutAnError) {
  auto db = pool(2, 2);
  auto id = db->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(id);
  // The admin pool kills the idle connection by its server id, so this pool still holds it as idle
  // while the server closes it.
  ASSERT_TRUE(admin_->Exec("KILL " + std::to_string(id->Rows.at(0).Get<std::int64_t>("id"))));
  std::this_thread::sleep_for(100ms);  // the server closes the socket
  auto next = db->Query("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(next) << next.error().Message;
  // Query finds the dead connection, replaces it and still succeeds; the pool counts one discard.
  EXPECT_EQ(db->Stats().Discarded, 1);
}

// A server of its own, stopped and started again while a pool is in use.
TEST(MysqlRecovery, ServerStoppedMidRunFailsFastThenRecovers) {
  std::string why;
  // A private server, so stopping it does not disturb tests on the shared one.
  auto own = DbServers::StartPrivate("mysql", &why);
  ASSERT_NE(own, nullptr) << why;
  // timeout=2s bounds each connect attempt once the server is down.
  auto opened = Pool::Open({own->MysqlConnString(own->MysqlDb, "timeout=2s&readTimeout=5s"), 4, 2});
  ASSERT_TRUE(opened);
  auto db = *opened;
  ASSERT_TRUE(db->Exec("CREATE TABLE r (v INT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO r VALUES (?)", {1}));

  ASSERT_TRUE(own->Stop("mysql", &why)) << why;
  // Each of three queries in a row fails with a connect error naming the address.
  for (int i = 0; i < 3; ++i) {
    auto down = db->Query("SELECT v FROM r");
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().Message.find("cannot connect to the database at tcp(127.0.0.1:"), std::string::npos)
        << down.error().Message;
    EXPECT_GE(down.error().Code, 2000u);  // the client library's "can't connect"
    EXPECT_LT(down.error().Code, 3000u);
  }
  // After the failures, no connection is open or in use.
  EXPECT_EQ(db->Stats().Open, 0);
  EXPECT_EQ(db->Stats().InUse, 0);

  // The same pool reconnects without being reopened, and the row written before the stop is still
  // there.
  ASSERT_TRUE(own->Restart("mysql", &why)) << why;
  auto back = db->Query("SELECT v FROM r");
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(back->Rows.at(0).Get<int>("v"), 1);
}

}  // namespace
}  // namespace keel::baseutil::mysqlUtil
