// The settings record of a database and the connection pool on MariaDB
// Connector/C.
#include "baseutil/mysqlUtil/mysqlUtil.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "baseutil/jsonUtil/jsonUtil.h"
#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::mysqlUtil {

// Wraps the three settings in a typeUtil::Record tagged with TypeName and hands it to
// jsonUtil::Marshal as an AnyValue. The two limits go in as integers.
std::string DBConfig::String() const {
  using typeUtil::AnyValue;
  const typeUtil::Record r{std::string(TypeName),
                           {{"ConnectionString", AnyValue(ConnectionString)},
                            {"MaxOpenConns", AnyValue(MaxOpenConns)},
                            {"MaxIdleConns", AnyValue(MaxIdleConns)}}};
  // Only finite floats can fail to encode; this record has none.
  return jsonUtil::Marshal(AnyValue(r)).value_or("{}");
}

// Value-initialises every field: an empty ConnectionString and both limits 0. Pool::Open reads
// those limits as no cap on open connections and no idle connection kept.
DBConfig newMysqlConfig() { return DBConfig{}; }

// ---------------------------------------------------------------------------
// Connections

namespace {

// This caps the statements cached per connection. Once the cache holds 256, prepare() clears it
// whole rather than evicting one, so the 257th distinct SQL text starts from an empty cache.
constexpr std::size_t kMaxCachedStatements = 256;

// A prepared statement of one connection, kept for the next call with the
// same SQL text.
struct Stmt {
  // Owned by this Stmt and closed by its destructor. A Stmt whose handle could not be created is
  // never stored.
  MYSQL_STMT* handle = nullptr;
  // The number of `?` placeholders the server reported when preparing. execute() refuses any
  // argument list of a different length.
  unsigned paramCount = 0;
  Columns names;  // of the last result, reused while they stay the same

  ~Stmt() {
    if (handle) mysql_stmt_close(handle);
  }
};

// Errors after which a connection is not used again: the client library's
// own (lost connection, time-outs, protocol trouble) and the server's
// goodbyes.
bool isConnectionError(unsigned code) {
  // Any client-library code in the CR range counts, for example CR_SERVER_GONE_ERROR. A server
  // error such as a bad column name does not, and that connection can go back to the idle list.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code >= 5000 || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED || (code >= ER_NET_PACKET_TOO_LARGE && code <= ER_NET_WRITE_INTERRUPTED) ||
         code == 4031 /* client idle too long */;
}

// For example, code 1062 with state 23000 gives "database error 1062 (23000): <message>". A
// missing or empty state, or "00000", is left out of the text.
std::string describe(unsigned code, const char* sqlState, const char* message) {
  std::string out = "database error " + std::to_string(code);
  if (sqlState && *sqlState && std::strcmp(sqlState, "00000") != 0) out += std::string(" (") + sqlState + ")";
  return out + ": " + message;
}

// Reads the number, state and text the statement handle holds from its last call, so it must run
// before anything else is done with that statement.
DbError stmtError(MYSQL_STMT* s) {
  return DbError{mysql_stmt_errno(s), describe(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s))};
}

DbError connError(MYSQL* m) {
  return DbError{mysql_errno(m), describe(mysql_errno(m), mysql_sqlstate(m), mysql_error(m))};
}

// A write to a connection the server has closed raises SIGPIPE, which would
// end the process (the client libraries write with plain write(2)). A
// process that opens a pool has it ignored, as servers usually do, unless a
// handler of its own is installed.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    // The current disposition is read first, so a handler the process installed, or an explicit
    // ignore, is left alone.
    if (sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

// Rounds up to whole seconds and caps the result at 1,000,000. So 1.2 s gives 2, 1 ns gives 1, and
// zero or negative gives 0, which dial() takes as "leave the option unset".
unsigned wholeSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto s = (d.count() + 999'999'999) / 1'000'000'000;
  return static_cast<unsigned>(std::min<std::int64_t>(s, 1'000'000));
}

}  // namespace

// Looks statements up by SQL text without copying it.
struct TextHash {
  using is_transparent = void;
  // Stored std::string keys and looked-up string_views both hash through string_view, so they hash
  // alike. Together with std::equal_to<>, this lets stmts.find take the caller's text without
  // building a std::string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What one result column is read into.
enum class As : unsigned char { Int, Uint, Double, Text };
// Receive buffer of one result column. mysql_stmt_fetch writes the null flag, error flag, length
// and value straight into these fields, so the vector holding them must not reallocate between
// bind_result and the last fetch.
struct Column {
  As as = As::Text;
  my_bool null = 0, error = 0;
  unsigned long length = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
};

// One MySQL session with its statement cache and bind scratch space. It is held as a unique_ptr,
// either on Pool::Core's idle list or by the single call using it.
struct Conn {
  MYSQL* my = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, TextHash, std::equal_to<>> stmts;
  // Scratch space of the calls, kept between them (a connection serves one
  // call at a time).
  std::vector<MYSQL_BIND> paramBinds, resultBinds;
  // Holds bool arguments as one-byte integers for MYSQL_TYPE_TINY binds. It is resized before the
  // bind loop, so pointers taken inside the loop stay valid.
  std::vector<signed char> bools;
  std::vector<Column> columns;
  bool broken = false;  // set by a call that saw a connection error
  bool reused = false;  // lent from the idle list (not opened for this call)

  ~Conn() {
    // Statements are closed first, while the session they belong to is still open.
    stmts.clear();
    if (my) mysql_close(my);
  }

  // Only marks the connection. release() then closes it instead of keeping it, and the callers
  // decide about a retry.
  void noteError(unsigned code) {
    if (isConnectionError(code)) broken = true;
  }

  // True when the idle connection's socket shows no sign of the server
  // having closed it (a closed or reset connection reads as readable).
  bool looksAlive() const {
    // With a zero time-out poll returns at once. An idle connection whose replies were all read
    // has nothing to read, so 0 is alive. Readable data, a hang-up or a poll error all count as
    // dead.
    pollfd p{static_cast<int>(mysql_get_socket(my)), POLLIN, 0};
    if (p.fd < 0) return false;
    return ::poll(&p, 1, 0) == 0;
  }

  Result<Stmt*> prepare(std::string_view sql) {
    // A hit reuses the prepared handle; execute() rebinds its parameters on every call.
    if (auto it = stmts.find(sql); it != stmts.end()) return it->second.get();
    std::string key(sql);
    // Clearing closes every cached statement. Pointers from earlier prepare() calls are used only
    // within their own call, so none is still held here.
    if (stmts.size() >= kMaxCachedStatements) stmts.clear();
    auto st = std::make_unique<Stmt>();
    st->handle = mysql_stmt_init(my);
    if (!st->handle) {
      broken = true;
      return DbError{CR_OUT_OF_MEMORY, "database error: out of memory for a statement"};
    }
    my_bool on = 1;
    // Makes mysql_stmt_store_result fill each field's max_length, which execute() uses to size
    // text buffers.
    mysql_stmt_attr_set(st->handle, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    // A failed prepare returns before emplace, so `st` goes out of scope and its destructor closes
    // the handle.
    if (mysql_stmt_prepare(st->handle, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      DbError e = stmtError(st->handle);
      noteError(e.Code);
      return e;
    }
    st->paramCount = mysql_stmt_param_count(st->handle);
    Stmt* raw = st.get();
    stmts.emplace(std::move(key), std::move(st));
    return raw;
  }

  // Binds `args`, runs the statement and reads every row into `rows` (when
  // given) or the counts into `exec`.
  Result<void> execute(Stmt& st, Args args, Rows* rows, ExecResult* exec) {
    MYSQL_STMT* s = st.handle;
    // Code 0 marks a failure outside the server, and the connection is not marked broken.
    if (args.size() != st.paramCount) {
      return DbError{0, "the statement has " + std::to_string(st.paramCount) + " placeholders but " +
                            std::to_string(args.size()) + " arguments were given"};
    }
    std::vector<MYSQL_BIND>& binds = paramBinds;
    // assign zeroes every bind, so is_null and length start out null. Buffers point into `args`
    // and into `bools`, so both must stay valid until mysql_stmt_execute below.
    binds.assign(args.size(), MYSQL_BIND{});
    bools.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const auto& v = args[i].Get();
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* pb = std::get_if<bool>(&v)) {
        bools[i] = *pb ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
      } else if (auto* pi = std::get_if<std::int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(pi);
      } else if (auto* pu = std::get_if<std::uint64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::uint64_t*>(pu);
        // Same LONGLONG type as the signed case. The flag makes the bits read as unsigned, so
        // 18446744073709551615 is not sent as -1.
        b.is_unsigned = 1;
      } else if (auto* pd = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(pd);
      } else if (auto* ps = std::get_if<std::string_view>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(ps->data());
        b.buffer_length = static_cast<unsigned long>(ps->size());
        b.length_value = b.buffer_length;
        // length points into the bind itself. `binds` is not resized again before execute, so this
        // pointer stays valid.
        b.length = &b.length_value;
      } else if (auto* px = std::get_if<Bytes>(&v)) {
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(px->Data.data());
        b.buffer_length = static_cast<unsigned long>(px->Data.size());
        b.length_value = b.buffer_length;
        b.length = &b.length_value;
      }
    }
    // A statement without placeholders has nothing to bind and skips the call.
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) {
      DbError e = stmtError(s);
      noteError(e.Code);
      return e;
    }
    if (mysql_stmt_execute(s) != 0) {
      DbError e = stmtError(s);
      noteError(e.Code);
      return e;
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    // No metadata means the statement produced no result set, as with INSERT or UPDATE. Only the
    // counts apply, and a Query gets an empty column list and no rows.
    if (!meta) {
      if (exec) {
        exec->RowsAffected = mysql_stmt_affected_rows(s);
        exec->LastInsertId = mysql_stmt_insert_id(s);
      }
      if (rows) rows->ColumnNames = std::make_shared<const std::vector<std::string>>();
      return {};
    }
    // Frees the metadata and the stored rows on every return below, errors included, so the cached
    // statement is ready for its next execute.
    struct MetaGuard {
      MYSQL_RES* m;
      MYSQL_STMT* s;
      ~MetaGuard() {
        mysql_free_result(m);
        mysql_stmt_free_result(s);
      }
    } guard{meta, s};
    // Reads the whole result to the client. This also fills max_length and lets num_rows size the
    // reservation below.
    if (mysql_stmt_store_result(s) != 0) {
      DbError e = stmtError(s);
      noteError(e.Code);
      return e;
    }
    if (exec) {
      exec->RowsAffected = mysql_stmt_affected_rows(s);
      exec->LastInsertId = mysql_stmt_insert_id(s);
    }
    if (!rows) return {};
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // When the count and every name match the previous run, the same shared vector is reused.
    // Otherwise a new one is made, and Rows returned earlier keep the old one.
    if (!st.names || st.names->size() != n ||
        !std::equal(st.names->begin(), st.names->end(), fields, fields + n,
                    [](const std::string& a, const MYSQL_FIELD& f) { return a == f.name; })) {
      std::vector<std::string> names;
      for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name);
      st.names = std::make_shared<const std::vector<std::string>>(std::move(names));
    }
    rows->ColumnNames = st.names;

    std::vector<MYSQL_BIND>& out = resultBinds;
    out.assign(n, MYSQL_BIND{});
    columns.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = out[i];
      Column& col = columns[i];
      b.is_null = &col.null;
      b.error = &col.error;
      b.length = &col.length;
      // Every integer type, YEAR included, is fetched as a 64-bit integer, and FLOAT and DOUBLE as
      // double. Everything else (decimals, dates, strings, blobs) arrives as text.
      switch (fields[i].type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          // For an unsigned column the bits land in the signed `i`, and the As::Uint case casts
          // them back when the row is read.
          col.as = (fields[i].flags & UNSIGNED_FLAG) ? As::Uint : As::Int;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = col.as == As::Uint;
          b.buffer = &col.i;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          col.as = As::Double;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &col.d;
          break;
        default:
          col.as = As::Text;
          b.buffer_type = MYSQL_TYPE_STRING;
          // At least one byte, so data() is a usable buffer even when max_length is 0 (an empty or
          // all-NULL column).
          col.text.resize(std::max<unsigned long>(fields[i].max_length, 1));
          b.buffer = col.text.data();
          b.buffer_length = static_cast<unsigned long>(col.text.size());
          break;
      }
    }
    if (mysql_stmt_bind_result(s, out.data()) != 0) {
      DbError e = stmtError(s);
      noteError(e.Code);
      return e;
    }
    rows->Rows.reserve(static_cast<std::size_t>(mysql_stmt_num_rows(s)));
    while (true) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is a failure. MYSQL_DATA_TRUNCATED goes on to the row, where the length check below
      // recovers any text that did not fit.
      if (rc == 1) {
        DbError e = stmtError(s);
        noteError(e.Code);
        return e;
      }
      std::vector<Value> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        const Column& c = columns[i];
        if (c.null) {
          cells.emplace_back();
          continue;
        }
        switch (c.as) {
          case As::Int: cells.push_back(Value::OfInt(c.i)); break;
          case As::Uint: cells.push_back(Value::OfUint(static_cast<std::uint64_t>(c.i))); break;
          case As::Double: cells.push_back(Value::OfDouble(c.d)); break;
          case As::Text:
            // `length` is the value's full length even when the buffer was smaller. With a 10-byte
            // buffer and length 14, the else branch fetches all 14 bytes.
            if (c.length <= c.text.size()) {
              cells.push_back(Value::OfText(std::string(c.text.data(), c.length)));
            } else {  // longer than the longest the library announced: read it whole
              std::string whole(c.length, '\0');
              MYSQL_BIND col{};
              col.buffer_type = MYSQL_TYPE_STRING;
              col.buffer = whole.data();
              col.buffer_length = c.length;
              if (mysql_stmt_fetch_column(s, &col, i, 0) != 0) return stmtError(s);
              cells.push_back(Value::OfText(std::move(whole)));
            }
            break;
        }
      }
      // Each row shares the names vector rather than copying it.
      rows->Rows.emplace_back(st.names, std::move(cells));
    }
    return {};
  }

  // Sends text as it is, without preparing it or reading a result set. Transaction uses it for
  // START TRANSACTION, COMMIT and ROLLBACK.
  Result<void> simple(std::string_view sql) {
    if (mysql_real_query(my, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      DbError e = connError(my);
      noteError(e.Code);
      return e;
    }
    return {};
  }
};

// ---------------------------------------------------------------------------
// The pool

struct Pool::Core : poolUtil::PoolCounters {
  DBConfig config;
  ConnParams params;
  std::int64_t maxOpen = 0;  // 0: no limit
  // At 0, release() closes every connection instead of keeping it idle.
  std::int64_t maxIdle = 0;

  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Conn>> idle;  // the most recently used last

  Result<std::unique_ptr<Conn>> dial() {
    static std::once_flag libraryInit;
    // The library is initialised once for the process, before its first mysql_init.
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<Conn>();
    c->my = mysql_init(nullptr);
    if (!c->my) return DbError{CR_OUT_OF_MEMORY, "database error: out of memory for a connection"};
    unsigned connectTimeout = wholeSeconds(params.Timeout), readTimeout = wholeSeconds(params.ReadTimeout),
             writeTimeout = wholeSeconds(params.WriteTimeout);
    // Each network time-out option is set only when it is non-zero.
    if (connectTimeout) mysql_options(c->my, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (readTimeout) mysql_options(c->my, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (writeTimeout) mysql_options(c->my, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    mysql_options(c->my, MYSQL_SET_CHARSET_NAME, params.Charset.c_str());
    my_bool off = 0;
    mysql_options(c->my, MYSQL_OPT_RECONNECT, &off);  // the pool decides
    unsigned noLocalFiles = 0;
    // Turns off LOAD DATA LOCAL for this session.
    mysql_options(c->my, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    unsigned protocol = params.Unix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(c->my, MYSQL_OPT_PROTOCOL, &protocol);
    const char* db = params.DbName.empty() ? nullptr : params.DbName.c_str();
    // Host and port are passed only for tcp, and the socket path only for unix. CLIENT_FOUND_ROWS
    // makes RowsAffected count matched rows, so an UPDATE that writes the values a row already has
    // still counts that row.
    if (!mysql_real_connect(c->my, params.Unix ? nullptr : params.Host.c_str(), params.User.c_str(),
                            params.Password.c_str(), db, params.Unix ? 0 : params.Port,
                            params.Unix ? params.Socket.c_str() : nullptr, CLIENT_FOUND_ROWS)) {
      const std::string where =
          params.Unix ? "unix(" + params.Socket + ")" : "tcp(" + params.Host + ":" + std::to_string(params.Port) + ")";
      DbError e = connError(c->my);
      e.Message = "cannot connect to the database at " + where + ": " + e.Message;
      return e;
    }
    return c;
  }

  // A connection for one call: an idle one that still looks alive, or a new
  // one while there is room, else the first one freed within the pool's
  // time-out. `fresh` skips the idle ones (a retry after a dead connection).
  Result<std::unique_ptr<Conn>> acquire(bool fresh) {
    std::unique_lock lock(mu);
    poolUtil::PoolWait wait(*this);
    const auto deadline = wait.Start() + params.PoolTimeout;
    while (true) {
      while (!idle.empty()) {
        // Takes from the back, so the most recently used connection is tried first. A connection
        // failing the check is closed, and the next one is tried.
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        if (!fresh && c->looksAlive()) {
          ++inUse;
          wait.Served();
          c->reused = true;
          return c;
        }
        // open drops before unlocking, so a waiter can see the slot free. mysql_close talks to the
        // server, so it runs without the lock held.
        --open;  // closed below, outside the lock
        if (!fresh) ++discarded;
        lock.unlock();
        c.reset();
        lock.lock();
        // A fresh request closes just one idle connection to free a slot, then falls through to
        // dial a new one.
        if (fresh) break;  // one slot is enough
      }
      // The slot is reserved (open, inUse) before unlocking, so callers dialling at the same time
      // cannot pass maxOpen. A failed dial gives the slot back and wakes one waiter.
      if (maxOpen <= 0 || open < maxOpen) {
        ++open;
        ++inUse;
        wait.Served();
        lock.unlock();
        auto c = dial();
        if (!c) {
          lock.lock();
          --open;
          --inUse;
          freed.notify_one();
        }
        return c;
      }
      wait.Waiting();
      // With no pool time-out the call fails as soon as the pool is full. On a time-out the state
      // is checked once more, and if something was freed the loop goes on and takes it. An early
      // wake-up also just loops.
      if (params.PoolTimeout.count() <= 0 || freed.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (idle.empty() && open >= maxOpen) {
          wait.TimedOut();
          return DbError{
              0, "database pool: all " + std::to_string(maxOpen) + " connections (MaxOpenConns) stayed in use for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(params.PoolTimeout).count()) +
                     " ms"};
        }
      }
    }
  }

  void release(std::unique_ptr<Conn> c) {
    std::unique_lock lock(mu);
    --inUse;
    // Broken connections, and any beyond maxIdle, are closed. Either way one waiter is woken,
    // since a slot or an idle connection became free.
    if (c->broken || static_cast<std::int64_t>(idle.size()) >= maxIdle) {
      --open;
      if (c->broken) ++discarded;
      freed.notify_one();
      lock.unlock();
      c.reset();  // closed outside the lock
      return;
    }
    c->reused = false;
    idle.push_back(std::move(c));
    freed.notify_one();
  }

  // Runs one statement, once more on a new connection when the first one
  // turned out dead before the statement reached the server.
  template <class Out>
  Result<Out> run(std::string_view sql, Args args) {
    // At most two attempts. The second acquires with `fresh`, so it skips the idle list.
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(attempt > 0);
      if (!c) return c.error();
      Conn& conn = **c;
      auto st = conn.prepare(sql);
      if (!st) {
        // Preparing changes nothing on the server: safe to try again.
        bool again = conn.broken && attempt == 0;
        release(std::move(*c));
        if (again) continue;
        return st.error();
      }
      Out out;
      Result<void> r;
      if constexpr (std::is_same_v<Out, Rows>) r = conn.execute(**st, args, &out, nullptr);
      else r = conn.execute(**st, args, nullptr, &out);
      // Only CR_SERVER_GONE_ERROR on a connection taken from the idle list counts as unsent. Other
      // codes, and connections dialled for this call, return their error.
      const bool unsent = !r && r.error().Code == CR_SERVER_GONE_ERROR && conn.reused;
      // Released before any retry, so a broken connection is closed and its slot is free for the
      // second attempt.
      release(std::move(*c));
      if (!r) {
        if (unsent && attempt == 0) continue;
        return r.error();
      }
      return out;
    }
  }
};

Expected<std::shared_ptr<Pool>> Pool::Open(const DBConfig& config) {
  ignoreSigpipe();
  auto params = ParseConnectionString(config.ConnectionString);
  if (!params) return Unexpected(params.error());
  auto core = std::make_shared<Core>();
  core->config = config;
  core->params = std::move(*params);
  // Negative limits become 0, and with an open limit the idle limit is capped by it. For example,
  // MaxOpenConns 4 and MaxIdleConns 10 give maxIdle 4. MaxOpenConns 0 leaves maxIdle as given.
  core->maxOpen = std::max<std::int64_t>(config.MaxOpenConns, 0);
  core->maxIdle = std::max<std::int64_t>(config.MaxIdleConns, 0);
  if (core->maxOpen > 0) core->maxIdle = std::min(core->maxIdle, core->maxOpen);
  return std::shared_ptr<Pool>(new Pool(std::move(core)));
}

Pool::~Pool() {
  // The idle list is swapped out under the lock, and its connections are closed when this local
  // vector is destroyed, after the lock is gone.
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(core_->mu);
    idle.swap(core_->idle);
    core_->open -= static_cast<std::int64_t>(idle.size());
  }
}

Result<Rows> Pool::Query(std::string_view sql, Args args) { return core_->run<Rows>(sql, args); }

Result<ExecResult> Pool::Exec(std::string_view sql, Args args) { return core_->run<ExecResult>(sql, args); }

Result<void> Pool::Transaction(const std::function<Result<void>(Tx&)>& body) {
  std::unique_ptr<Conn> conn;
  for (int attempt = 0;; ++attempt) {
    auto c = core_->acquire(attempt > 0);
    if (!c) return c.error();
    auto begun = (*c)->simple("START TRANSACTION");
    if (begun) {
      conn = std::move(*c);
      break;
    }
    // Same single retry as run(): only a reused connection reporting CR_SERVER_GONE_ERROR on the
    // first attempt is tried again on a fresh one.
    const bool again = (*c)->broken && (*c)->reused && attempt == 0 && begun.error().Code == CR_SERVER_GONE_ERROR;
    core_->release(std::move(*c));
    if (!again) return begun.error();
  }
  // `tx` refers to the connection owned here until release, so it must not be kept past the body.
  Tx tx(*conn);
  Result<void> r;
  try {
    r = body(tx);
  } catch (...) {
    // A failed rollback leaves the session's state unknown, so the connection is marked broken and
    // closed rather than reused.
    if (!conn->simple("ROLLBACK")) conn->broken = true;
    core_->release(std::move(conn));
    throw;
  }
  if (!r) {
    if (!conn->simple("ROLLBACK")) conn->broken = true;
    core_->release(std::move(conn));
    return r;
  }
  // The body's success counts only if COMMIT also succeeds. Its result is what the caller gets.
  auto committed = conn->simple("COMMIT");
  if (!committed) conn->broken = true;  // the outcome is unknown: never reuse it
  core_->release(std::move(conn));
  return committed;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(core_->mu);
  // The idle count is read under the same lock as the counters, so the snapshot is consistent.
  return core_->Snapshot(static_cast<std::int64_t>(core_->idle.size()));
}

const ConnParams& Pool::Params() const { return core_->params; }
const DBConfig& Pool::Config() const { return core_->config; }

Result<Rows> Tx::Query(std::string_view sql, Args args) {
  // Runs on the transaction's connection with no acquire, release or retry. A connection error
  // still marks it broken, and Transaction's release then closes it.
  auto st = conn_.prepare(sql);
  if (!st) return st.error();
  Rows out;
  if (auto r = conn_.execute(**st, args, &out, nullptr); !r) return r.error();
  return out;
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  auto st = conn_.prepare(sql);
  if (!st) return st.error();
  ExecResult out;
  if (auto r = conn_.execute(**st, args, nullptr, &out); !r) return r.error();
  return out;
}

}  // namespace keel::baseutil::mysqlUtil
