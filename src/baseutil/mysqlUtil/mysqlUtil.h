// MySQL databases: the settings record of one database (DBConfig), its
// connection string, and a pool of connections opened from it on MariaDB
// Connector/C.
//
//   auto pool = mysqlUtil::Pool::Open(config);            // checks the string, connects lazily
//   if (!pool) return fail(pool.error().Message);
//   auto rows = (*pool)->Query("SELECT Name, Level FROM player WHERE Name = ?", {name});
//   if (!rows) ...rows.error().Code, rows.error().Message...
//   for (const Row& r : rows->Rows) r.Get<std::int64_t>("Level");
//
// Every statement is prepared and its arguments are bound as parameters;
// nothing is ever pasted into the SQL text. Every call is safe from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "baseutil/configUtil/configUtil.h"
#include "baseutil/poolUtil/poolUtil.h"
#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::mysqlUtil {

/// Connection settings of a database, read from a settings record element.
struct DBConfig {
  std::string ConnectionString;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;

  /// The JSON object of the three fields under their own names, in order:
  /// {"ConnectionString":"...","MaxOpenConns":0,"MaxIdleConns":0}.
  std::string String() const;

  static constexpr std::string_view TypeName = "DBConfig";
  static constexpr auto Fields() {
    return std::array{
        configUtil::Field<&DBConfig::ConnectionString>("ConnectionString"),
        configUtil::Field<&DBConfig::MaxOpenConns>("MaxOpenConns"),
        configUtil::Field<&DBConfig::MaxIdleConns>("MaxIdleConns"),
    };
  }

  bool operator==(const DBConfig&) const = default;
};

/// An empty DBConfig, ready to be filled.
DBConfig newMysqlConfig();

// ---------------------------------------------------------------------------
// Connection string

/// A parsed connection string:
///   user[:password]@tcp(host[:port])/dbname[?param=value&...]
///   user[:password]@unix(/path/to/socket)/dbname[?param=value&...]
/// The password runs to the last '@' before the address, so it may hold
/// '@' and ':'. Parameter values may be percent-encoded.
struct ConnParams {
  std::string User;
  std::string Password;
  bool Unix = false;     // unix(...) instead of tcp(...)
  std::string Host;      // tcp: host name or address ([v6] in brackets)
  unsigned Port = 3306;  // tcp
  std::string Socket;    // unix: socket path
  std::string DbName;    // may be empty: no default database
  std::string Charset = "utf8mb4";
  // Durations. For the three network time-outs zero means no limit; the
  // client library counts them in whole seconds, so a fraction is rounded
  // up. A PoolTimeout of zero fails a call at once when the pool is full.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);       // dial
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(30);   // each read of a reply
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);  // each write of a request
  std::chrono::nanoseconds PoolTimeout = std::chrono::seconds(5);    // wait for a free connection

  bool operator==(const ConnParams&) const = default;
};

/// Parses a connection string; a malformed one or an unknown parameter is
/// an error whose message names the problem (the password is never in it).
Expected<ConnParams> ParseConnectionString(std::string_view text);

/// Parses a duration written as numbers with units, such as "5s", "500ms",
/// "1m30s" or "1.5h" (units ns, us, ms, s, m, h); "0" alone is zero.
Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// ---------------------------------------------------------------------------
// Values

/// Binary data, bound as a BLOB (a std::string is bound as text).
struct Bytes {
  std::string Data;
};

/// One statement argument: NULL, a boolean, a signed or unsigned integer, a
/// floating-point number, a text or binary data.
class Param {
 public:
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string_view, Bytes>;

  Param(std::nullptr_t) : v_(nullptr) {}
  Param(bool b) : v_(b) {}
  // clang-format off
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Param(T i) {
    if constexpr (std::is_signed_v<T>) v_ = static_cast<std::int64_t>(i);
    else v_ = static_cast<std::uint64_t>(i);
  }
  // clang-format on
  Param(double d) : v_(d) {}
  Param(float f) : v_(static_cast<double>(f)) {}
  // Texts are referred to, not copied: the argument must outlive the call.
  Param(std::string_view s) : v_(s) {}
  Param(const std::string& s) : v_(std::string_view(s)) {}
  Param(const char* s) : v_(std::string_view(s)) {}
  Param(Bytes b) : v_(std::move(b)) {}
  template <class T>
  Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param(nullptr)) {}

  const Value& Get() const { return v_; }

 private:
  Value v_;
};

using Args = std::span<const Param>;

/// A failure of a database call: the server's (or client library's) error
/// number, 0 for failures of the pool itself, and the message.
struct DbError {
  unsigned Code = 0;
  std::string Message;

  bool operator==(const DbError&) const = default;
};

/// The result of a database call: a T, or the DbError that says why not.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(DbError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DbError& error() const { return std::get<1>(v_); }

 private:
  void check() const {
    if (v_.index() != 0) throw std::logic_error("database result read after a failure: " + std::get<1>(v_).Message);
  }
  std::variant<T, DbError> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(DbError e) : e_(std::move(e)) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  const DbError& error() const { return *e_; }

 private:
  std::optional<DbError> e_;
};

/// A column value that does not convert to the type asked for.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One cell of a result row.
class Value {
 public:
  enum class Kind { Null, Int, Uint, Double, Text };

  Value() = default;
  // clang-format off
  static Value OfInt(std::int64_t v) { Value x; x.kind_ = Kind::Int; x.i_ = v; return x; }
  static Value OfUint(std::uint64_t v) { Value x; x.kind_ = Kind::Uint; x.u_ = v; return x; }
  static Value OfDouble(double v) { Value x; x.kind_ = Kind::Double; x.d_ = v; return x; }
  static Value OfText(std::string v) { Value x; x.kind_ = Kind::Text; x.s_ = std::move(v); return x; }
  // clang-format on

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  /// The value converted to T: bool, an integer type, float, double or
  /// std::string. Conversions are loose: a text holding a number reads as
  /// that number, a number reads as its decimal text, a whole double reads
  /// as an integer. NULL reads as T{}. A value that does not fit (text that
  /// is no number, a number out of T's range, a fraction asked as an
  /// integer) throws ConversionError.
  template <class T>
  T As() const;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;

  std::int64_t asInt64(std::int64_t lo, std::int64_t hi) const;
  std::uint64_t asUint64(std::uint64_t hi) const;
  double asDouble() const;
  std::string asText() const;
};

/// The column names of a result, shared by its rows.
using Columns = std::shared_ptr<const std::vector<std::string>>;

/// A result row: cells by index or by column name. An unknown name or an
/// index past the end throws std::out_of_range.
class Row {
 public:
  Row(Columns columns, std::vector<Value> cells) : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t Size() const { return cells_.size(); }
  const Value& operator[](std::size_t i) const { return cells_.at(i); }
  const Value& operator[](std::string_view name) const { return cells_.at(indexOf(name)); }

  bool IsNull(std::size_t i) const { return (*this)[i].IsNull(); }
  bool IsNull(std::string_view name) const { return (*this)[name].IsNull(); }
  /// The cell converted to T (Value::As); NULL reads as T{}.
  template <class T>
  T Get(std::size_t i) const {
    return (*this)[i].template As<T>();
  }
  template <class T>
  T Get(std::string_view name) const {
    return (*this)[name].template As<T>();
  }
  /// The cell converted to T, or nullopt for NULL.
  template <class T>
  std::optional<T> GetOptional(std::size_t i) const {
    return optional<T>((*this)[i]);
  }
  template <class T>
  std::optional<T> GetOptional(std::string_view name) const {
    return optional<T>((*this)[name]);
  }

 private:
  template <class T>
  static std::optional<T> optional(const Value& v) {
    return v.IsNull() ? std::nullopt : std::optional<T>(v.template As<T>());
  }
  std::size_t indexOf(std::string_view name) const;
  Columns columns_;
  std::vector<Value> cells_;
};

/// The rows of a query, all read before the call returns.
struct Rows {
  Columns ColumnNames;
  std::vector<Row> Rows;
};

/// The outcome of a statement that changes data.
struct ExecResult {
  std::uint64_t RowsAffected = 0;
  std::uint64_t LastInsertId = 0;
};

/// Counters of a pool, as of one moment.
using PoolStats = poolUtil::PoolStats;

class Pool;
struct Conn;

/// The statements of one transaction, all on one connection. Only valid
/// inside the body passed to Pool::Transaction.
class Tx {
 public:
  Result<Rows> Query(std::string_view sql, std::initializer_list<Param> args = {}) {
    return Query(sql, Args(args.begin(), args.size()));
  }
  Result<Rows> Query(std::string_view sql, Args args);
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> args = {}) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  Result<ExecResult> Exec(std::string_view sql, Args args);

 private:
  friend class Pool;
  explicit Tx(Conn& c) : conn_(c) {}
  Conn& conn_;
};

/// A pool of connections to one database. Connections are opened when a
/// call needs one: at most MaxOpenConns at a time (0 or less: no limit),
/// and at most MaxIdleConns of them kept open between calls (0 or less:
/// none; more than MaxOpenConns: as many as MaxOpenConns). A call that
/// finds every connection in use waits up to the string's poolTimeout for
/// one, then fails with Code 0. A connection that broke (server restarted, network cut,
/// read time-out) is closed instead of being returned to the pool. A
/// statement that failed because its connection was dead before anything
/// was sent is run once more on a new connection; nothing else is retried.
/// Opening a pool makes the process ignore SIGPIPE (unless it installed a
/// handler of its own), so that a write to a closed connection is an error
/// instead of the end of the process.
class Pool {
 public:
  /// A pool for `config`. Checks the connection string; connects nothing.
  static Expected<std::shared_ptr<Pool>> Open(const DBConfig& config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A statement that returns rows. `?` in `sql` are the arguments, in order.
  Result<Rows> Query(std::string_view sql, std::initializer_list<Param> args = {}) {
    return Query(sql, Args(args.begin(), args.size()));
  }
  Result<Rows> Query(std::string_view sql, Args args);
  /// A statement that changes data.
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> args = {}) {
    return Exec(sql, Args(args.begin(), args.size()));
  }
  Result<ExecResult> Exec(std::string_view sql, Args args);

  /// Runs `body` in a transaction on one connection: committed when it
  /// returns success, rolled back when it returns a failure (which is then
  /// the result) or throws (the exception then goes on to the caller).
  Result<void> Transaction(const std::function<Result<void>(Tx&)>& body);

  PoolStats Stats() const;
  const ConnParams& Params() const;
  const DBConfig& Config() const;

  struct Core;

 private:
  explicit Pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace keel::baseutil::mysqlUtil

// ---------------------------------------------------------------------------
// Inline parts of Value.

namespace keel::baseutil::mysqlUtil {

template <class T>
T Value::As() const {
  if (kind_ == Kind::Null) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    return asInt64(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()) != 0;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<T>(asInt64(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(asUint64(std::numeric_limits<T>::max()));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(asDouble());
  } else {
    static_assert(std::is_same_v<T, std::string>, "a column reads as bool, an integer, a float or std::string");
    return asText();
  }
}

}  // namespace keel::baseutil::mysqlUtil
