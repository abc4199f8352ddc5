// The access layer over SQLite's C API: values and arguments, one connection with its cache
// of prepared statements, cursors over rows, and DBTX, the connection a query runs on (a
// pool, a reserved connection or a transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere::sqlitedb {

using Bytes = std::vector<uint8_t>;
// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

// One argument of a statement: a value, or a list that a "/*SLICE:name*/?" marker expands
// into one placeholder per element (NULL for an empty list).
class Arg {
 public:
  Arg() = default;
  Arg(std::nullopt_t) {}
  Arg(std::nullptr_t) {}
  Arg(bool v) : value_(int64_t{v ? 1 : 0}) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : value_(static_cast<int64_t>(v)) {}
  Arg(double v) : value_(v) {}
  Arg(std::string v) : value_(std::move(v)) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(const char* v) : value_(std::string(v)) {}
  Arg(Bytes v) : value_(std::move(v)) {}
  Arg(Value v) : value_(std::move(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) value_ = Arg(*v).value_;
  }

  // A list argument for a "/*SLICE:name*/?" marker.
  template <class T>
  static Arg List(const std::vector<T>& items) {
    Arg a;
    a.is_list_ = true;
    for (const auto& it : items) a.list_.push_back(Arg(it).value_);
    return a;
  }

  bool IsList() const { return is_list_; }
  const Value& value() const { return value_; }
  const std::vector<Value>& list() const { return list_; }

 private:
  Value value_;
  bool is_list_ = false;
  std::vector<Value> list_;
};
using Args = std::vector<Arg>;

// An error reported by SQLite, with its extended result code.
class SQLiteError final : public ErrorValue {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  // The extended result code (2067 for SQLITE_CONSTRAINT_UNIQUE); the primary code is the
  // low 8 bits.
  int Code() const { return code_; }
  std::string Message() const override;
  std::string_view TypeName() const override { return "sqlite.Error"; }

 private:
  int code_;
  std::string message_;
};

// A single-row query found nothing.
extern const Error kErrNoRows;  // "sqlitedb: no rows in result set"
// A NULL met in a column read into a value that cannot be absent.
extern const Error kErrNullColumn;  // "sqlitedb: NULL in a column that cannot be absent"
// The pool or the connection was closed.
extern const Error kErrClosed;  // "sqlitedb: database is closed"

// The result of a statement that changes rows.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// What a connection applies when it opens, read from a connection string.
struct ConnConfig {
  std::string path;
  std::optional<int64_t> busy_timeout_ms;
  std::vector<std::string> pragmas;  // ascending
  std::optional<std::string> foreign_keys;
  std::optional<std::string> journal_mode;
  std::optional<std::string> synchronous;
  std::optional<std::string> query_only;
  std::string txlock = "deferred";  // deferred, immediate or exclusive
};
// Reads "path?key=value&..." (URL query form); unknown keys and bad values are errors.
Result<ConnConfig> ParseDSN(std::string_view dsn);

class Conn;

// A cursor over the rows of a query. Next steps to the following row; Scan reads the
// current row's columns in order. The cursor holds its connection until Close (or its
// destruction).
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& o) noexcept { *this = std::move(o); }
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { (void)Close(); }

  // True when a row is ready, false after the last one.
  Result<bool> Next();
  int ColumnCount() const;
  bool IsNull(int col) const;

  // Reads the current row's first columns into the targets, in order. A NULL goes only
  // into an optional target (or a Value); otherwise it is kErrNullColumn.
  template <class... T>
  Status Scan(T&... out) {
    int i = 0;
    Status st = Ok();
    ((st ? (st = ScanColumn(i++, out)) : st), ...);
    return st;
  }

  Status Close();

  Status ScanColumn(int col, int64_t& out);
  Status ScanColumn(int col, int& out);
  Status ScanColumn(int col, bool& out);
  Status ScanColumn(int col, double& out);
  Status ScanColumn(int col, std::string& out);
  Status ScanColumn(int col, Bytes& out);
  Status ScanColumn(int col, Value& out);
  template <class T>
  Status ScanColumn(int col, std::optional<T>& out) {
    if (IsNull(col)) {
      out.reset();
      return Ok();
    }
    T v{};
    TRY(ScanColumn(col, v));
    out = std::move(v);
    return Ok();
  }

 private:
  friend class Conn;
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  bool stepped_ = false;  // the first step was already taken by the query
  bool has_row_ = false;
  bool done_ = false;
  Context ctx_;
  DoneRegistration reg_;
  std::function<void()> release_;  // gives the connection back
};

// The connection a query runs on: the reader or writer pool, a reserved connection, or the
// transaction of WithTx.
class DBTX {
 public:
  virtual ~DBTX() = default;
  // Runs a statement; rows changed and last row id.
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs a query; a cursor over its rows.
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Runs a query and stands on its first row; kErrNoRows when there is none.
  Result<Rows> QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {});
};

// Expands "/*SLICE:name*/?" markers for the list arguments and renumbers the placeholders
// so that each declared parameter keeps its own number; returns the SQL and the flat values
// to bind by position (1..n). Without list arguments the SQL is returned unchanged.
struct Bound {
  std::string sql;
  std::vector<Value> values;
};
Result<Bound> BindArgs(std::string_view sql, const Args& args);

// One open SQLite connection, used by one thread at a time.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const ConnConfig& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  // The cursor's release function is called when the cursor closes.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args, std::function<void()> release = {});
  // Runs a text of several statements without arguments.
  Status ExecScript(const Context& ctx, std::string_view sql);
  // True while a transaction is open on this connection.
  bool InTransaction() const;
  const ConnConfig& Config() const { return cfg_; }
  sqlite3* Handle() const { return db_; }
  Status Close();
  // The error SQLite holds for the last failure on this connection.
  Error LastError(int rc) const;

 private:
  friend class Rows;
  explicit Conn(ConnConfig cfg) : cfg_(std::move(cfg)) {}
  Result<sqlite3_stmt*> Prepare(const std::string& sql, bool* cached);
  Status BindAll(sqlite3_stmt* stmt, const std::vector<Value>& values);
  void Finish(sqlite3_stmt* stmt, bool cached);
  Error StepError(const Context& ctx, int rc) const;

  ConnConfig cfg_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::set<sqlite3_stmt*> busy_;  // cached statements held by open cursors
};

// Reads the first row of a query into a record; kErrNoRows when there is none.
template <class T, class ScanFn>
Result<T> QueryOne(const Context& ctx, DBTX& db, std::string_view sql, const Args& args, ScanFn scan) {
  Rows rows = TRY(db.QueryRowContext(ctx, sql, args));
  T out{};
  TRY(scan(rows, out));
  TRY(rows.Close());
  return out;
}

// Reads every row of a query into a list of records, in the query's order.
template <class T, class ScanFn>
Result<std::vector<T>> QueryMany(const Context& ctx, DBTX& db, std::string_view sql, const Args& args, ScanFn scan) {
  Rows rows = TRY(db.QueryContext(ctx, sql, args));
  std::vector<T> out;
  while (true) {
    bool more = TRY(rows.Next());
    if (!more) break;
    T item{};
    TRY(scan(rows, item));
    out.push_back(std::move(item));
  }
  TRY(rows.Close());
  return out;
}

// Runs a statement; its error alone.
inline Status Exec(const Context& ctx, DBTX& db, std::string_view sql, const Args& args = {}) {
  TRY(db.ExecContext(ctx, sql, args));
  return Ok();
}

// Runs a statement; the number of rows it changed.
inline Result<int64_t> ExecRows(const Context& ctx, DBTX& db, std::string_view sql, const Args& args = {}) {
  ExecResult r = TRY(db.ExecContext(ctx, sql, args));
  return r.rows_affected;
}

}  // namespace quillmere::sqlitedb
