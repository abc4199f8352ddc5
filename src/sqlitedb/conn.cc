/*
 * Wraps one SQLite connection, from its connection string to typed column reads. ParseDSN yields
 * the configuration that Conn::Open applies. Exec and Query then expand list arguments with
 * BindArgs, take a statement from Prepare, bind and step it, and hand it back through Finish. A
 * query's statement belongs to its Rows cursor until Close, so the Conn must outlive the cursor.
 * The statement cache and the set of busy statements are shared by these calls without a lock, so
 * one thread at a time may use a connection. An ended context stops running work through
 * sqlite3_interrupt.
 */
#include "sqlitedb/conn.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::sqlitedb {

const Error kErrNoRows = Error::Fixed("sqlitedb: no rows in result set");
// CheckColumn wraps this error with the column's number and name.
const Error kErrNullColumn = Error::Fixed("sqlitedb: NULL in a column that cannot be absent");
const Error kErrClosed = Error::Fixed("sqlitedb: database is closed");

// The text comes first, then the code, as in "database is locked (5)".
std::string SQLiteError::Message() const { return Sprintf("%s (%d)", message_, code_); }

namespace {

// Nothing is evicted at the limit: further texts are compiled for one use and finalized. A list
// argument expands to a different text for each length, and each such text takes its own entry.
constexpr size_t kMaxCachedStatements = 256;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space and "%28" is 2 * 16 + 8 = 40, an opening parenthesis. An escape
// cut short by the end of the text, such as "%2", is an error.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return Fail(Error::New("sqlitedb: bad escape in connection string"));
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Error::New("sqlitedb: bad escape in connection string"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pragma names and values of a connection string: letters, digits, "_", "(", ")", "-".
bool SafePragmaText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '(' ||
          c == ')' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<ConnConfig> ParseDSN(std::string_view dsn) {
  ConnConfig cfg;
  // The last "?" starts the parameters, so a path may itself contain one if parameters follow. The
  // path is taken literally, without decoding escapes.
  size_t q = dsn.rfind('?');
  cfg.path = std::string(dsn.substr(0, q));
  if (cfg.path.empty()) return Fail(Error::New("sqlitedb: connection string without a path"));
  if (q == std::string_view::npos) return cfg;
  for (std::string_view part : strings::Split(dsn.substr(q + 1), "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = TRY(Unescape(part.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? "" : TRY(Unescape(part.substr(eq + 1)));
    // The timeout is exempt because it is parsed strictly as a number below. A key without "=" has
    // an empty value and fails here or in that parse.
    if (key != "_busy_timeout" && !SafePragmaText(value)) {
      return Fail(Errorf("sqlitedb: bad value %q of %s in connection string", value, key));
    }
    if (key == "_busy_timeout") {
      int64_t ms = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be consumed, so "5000ms" is refused. A minus sign does parse, hence
      // the separate test for negatives.
      if (ec != std::errc() || p != value.data() + value.size() || ms < 0) {
        return Fail(Errorf("sqlitedb: bad _busy_timeout %q in connection string", value));
      }
      cfg.busy_timeout_ms = ms;
    } else if (key == "_pragma") {
      cfg.pragmas.push_back(value);
    } else if (key == "_foreign_keys") {
      cfg.foreign_keys = value;
    } else if (key == "_journal_mode") {
      cfg.journal_mode = value;
    } else if (key == "_synchronous") {
      cfg.synchronous = value;
    } else if (key == "_query_only") {
      cfg.query_only = value;
    } else if (key == "_txlock") {
      std::string lower = strings::ToLower(value);
      if (lower != "deferred" && lower != "immediate" && lower != "exclusive") {
        return Fail(Errorf("sqlitedb: bad _txlock %q in connection string", value));
      }
      cfg.txlock = lower;
    } else {
      return Fail(Errorf("sqlitedb: unknown parameter %q in connection string", key));
    }
  }
  // Sorting makes the order of execution independent of the order in the connection string.
  std::sort(cfg.pragmas.begin(), cfg.pragmas.end());
  return cfg;
}

// Turns arguments that may be lists into a flat list of values and rewrites the statement's
// parameter numbers to match. Without a list, the SQL passes through unchanged, so the statement
// cache sees the caller's own text.
Result<Bound> BindArgs(std::string_view sql, const Args& args) {
  Bound out;
  bool any_list = std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.IsList(); });
  if (!any_list) {
    out.sql = std::string(sql);
    out.values.reserve(args.size());
    for (const Arg& a : args) out.values.push_back(a.value());
    return out;
  }
  // New numbers: each declared parameter gets as many as it has values, in order.
  std::vector<int> first(args.size() + 1, 0);
  // For the arguments a, [b, c], d the first numbers are 1, 2 and 4 and the values are a, b, c, d.
  // Declared parameter 2 then becomes "?2,?3" and declared parameter 3 becomes "?4".
  int next = 1;
  for (size_t i = 0; i < args.size(); i++) {
    first[i] = next;
    if (args[i].IsList()) {
      next += static_cast<int>(args[i].list().size());
      for (const Value& v : args[i].list()) out.values.push_back(v);
    } else {
      next += 1;
      out.values.push_back(args[i].value());
    }
  }
  // Writes the new numbers for one declared parameter. A parameter used twice yields the same
  // numbers twice, so its values are bound once.
  auto emit = [&](size_t declared) -> Status {
    if (declared < 1 || declared > args.size()) {
      return Fail(Errorf("sqlitedb: statement uses parameter %d, %d given", declared, args.size()));
    }
    const Arg& a = args[declared - 1];
    if (!a.IsList()) {
      out.sql += Sprintf("?%d", first[declared - 1]);
      return Ok();
    }
    // An empty list becomes NULL because "IN (NULL)" is true for no row. "NOT IN (NULL)" is true
    // for no row either.
    if (a.list().empty()) {
      out.sql += "NULL";
      return Ok();
    }
    for (size_t k = 0; k < a.list().size(); k++) {
      if (k) out.sql += ",";
      out.sql += Sprintf("?%d", first[declared - 1] + static_cast<int>(k));
    }
    return Ok();
  };
  size_t largest = 0;  // SQLite numbers a bare "?" one past the largest number so far
  size_t i = 0;
  // A comment that opens with this marker and is directly followed by a bare "?" is dropped, and
  // the parameter takes its place. Before a numbered "?2" the comment is copied, and the number is
  // expanded by the general branch.
  const std::string_view kSlice = "/*SLICE:";
  while (i < sql.size()) {
    char c = sql[i];
    // Quoted text is copied untouched, so a "?" inside it is no parameter. A doubled quote, as in
    // 'it''s', is read as two adjacent literals, and the copied text comes out the same.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = sql.find(close, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.sql += sql.substr(i, end - i + 1);
      i = end + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.sql += sql.substr(i, end - i);
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) end = sql.size() - 2;
      bool slice = sql.substr(i, kSlice.size()) == kSlice && end + 2 < sql.size() && sql[end + 2] == '?' &&
                   (end + 3 >= sql.size() || !(sql[end + 3] >= '0' && sql[end + 3] <= '9'));
      if (slice) {
        TRY(emit(++largest));
        i = end + 3;
      } else {
        out.sql += sql.substr(i, end + 2 - i);
        i = end + 2;
      }
    } else if (c == '?') {
      size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') j++;
      size_t declared;
      if (j == i + 1) {
        declared = ++largest;
      } else {
        declared = std::stoul(std::string(sql.substr(i + 1, j - i - 1)));
        // After "?3" a bare "?" means parameter 4, as in SQLite.
        largest = std::max(largest, declared);
      }
      TRY(emit(declared));
      i = j;
    } else {
      out.sql += c;
      i++;
    }
  }
  return out;
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const ConnConfig& cfg) {
  std::unique_ptr<Conn> c(new Conn(cfg));
  // NOMUTEX leaves serialization to the caller. CREATE means that opening a missing path makes an
  // empty database there.
  int rc = sqlite3_open_v2(cfg.path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails; it holds the detailed message, and the
    // Conn destructor closes it.
    Error err = c->db_ ? c->LastError(rc) : Error::Make(SQLiteError(rc, sqlite3_errstr(rc)));
    return Fail(err);
  }
  sqlite3_extended_result_codes(c->db_, 1);
  if (cfg.busy_timeout_ms) sqlite3_busy_timeout(c->db_, static_cast<int>(*cfg.busy_timeout_ms));
  std::vector<std::string> setup;
  for (const auto& p : cfg.pragmas) setup.push_back("PRAGMA " + p);
  if (cfg.foreign_keys) setup.push_back("PRAGMA foreign_keys = " + *cfg.foreign_keys);
  if (cfg.journal_mode) setup.push_back("PRAGMA journal_mode = " + *cfg.journal_mode);
  if (cfg.synchronous) setup.push_back("PRAGMA synchronous = " + *cfg.synchronous);
  if (cfg.query_only) setup.push_back("PRAGMA query_only = " + *cfg.query_only);
  for (const auto& s : setup) {
    char* msg = nullptr;
    rc = sqlite3_exec(c->db_, s.c_str(), nullptr, nullptr, &msg);
    if (msg) sqlite3_free(msg);
    if (rc != SQLITE_OK) return Fail(c->LastError(rc));
  }
  return c;
}

Conn::~Conn() { (void)Close(); }

Status Conn::Close() {
  if (!db_) return Ok();
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  busy_.clear();
  // With sqlite3_close_v2, statements still open outside the cache delay the actual release until
  // they are finalized. A repeated Close finds no handle and succeeds.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error::Make(SQLiteError(rc, sqlite3_errstr(rc))));
  return Ok();
}

Error Conn::LastError(int rc) const {
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  // The handle's extended code is used when its low byte agrees with rc: for rc 5 (busy), 517 is
  // kept since 517 & 0xff is 5. A mismatch means the handle describes something else, and rc
  // stands.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error::Make(SQLiteError(code, msg));
}

// An interrupt caused by the context is reported as the context's own error, so callers see a
// cancellation and not a database fault. Other interrupts keep SQLite's code.
Error Conn::StepError(const Context& ctx, int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return LastError(rc);
}

// SQLite switches autocommit off for the length of an explicit transaction.
bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Result<sqlite3_stmt*> Conn::Prepare(const std::string& sql, bool* cached) {
  if (!db_) return Fail(kErrClosed);
  auto it = cache_.find(sql);
  // A cached statement still held by an open cursor cannot be shared, since resetting it would
  // disturb that cursor. The same text is then compiled again for this use.
  if (it != cache_.end() && !busy_.contains(it->second)) {
    *cached = true;
    busy_.insert(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  if (st == nullptr) return Fail(Error::New("sqlitedb: empty statement"));
  // SQLite compiles the first statement and points tail at the rest. The rest is compiled as a
  // probe: a trailing comment yields no statement and is accepted, while a second statement is
  // refused instead of being silently ignored.
  if (tail && !strings::TrimSpace(tail).empty()) {
    sqlite3_stmt* more = nullptr;
    sqlite3_prepare_v2(db_, tail, -1, &more, nullptr);
    if (more) {
      sqlite3_finalize(more);
      sqlite3_finalize(st);
      return Fail(Error::New("sqlitedb: more than one statement in one call"));
    }
  }
  *cached = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  // The caller passes this flag on to Finish, which needs it to choose between returning the
  // statement to the cache and finalizing it.
  if (*cached) {
    cache_.emplace(sql, st);
    busy_.insert(st);
  }
  return st;
}

Status Conn::BindAll(sqlite3_stmt* st, const std::vector<Value>& values) {
  int want = sqlite3_bind_parameter_count(st);
  // Too few values is an error, since SQLite would treat the unbound ones as NULL. Surplus values
  // are accepted and left unbound.
  if (static_cast<int>(values.size()) < want) {
    return Fail(Errorf("sqlitedb: statement has %d parameters, %d given", want, values.size()));
  }
  for (int i = 0; i < want; i++) {
    const Value& v = values[i];
    int rc = SQLITE_OK;
    int idx = i + 1;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the values need not live as long as the
      // statement. This matters for Query, whose cursor outlasts them.
      rc = sqlite3_bind_text64(st, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Bytes>(&v)) {
      // An empty byte string is a zero-length BLOB, never NULL.
      rc = b->empty() ? sqlite3_bind_zeroblob(st, idx, 0) : sqlite3_bind_blob64(st, idx, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Fail(LastError(rc));
  }
  return Ok();
}

void Conn::Finish(sqlite3_stmt* st, bool cached) {
  if (!st) return;
  if (cached && db_) {
    // The reset ends the statement's hold on its read or write, and clearing the bindings frees
    // the copied values. After that, Prepare may hand out the statement again.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    busy_.erase(st);
  } else {
    sqlite3_finalize(st);
  }
}

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (ctx.Done()) return Fail(ctx.Err());
  Bound b = TRY(BindArgs(sql, args));
  bool cached = false;
  sqlite3_stmt* st = TRY(Prepare(b.sql, &cached));
  if (Status s = BindAll(st, b.values); !s) {
    Finish(st, cached);
    return Fail(s.error());
  }
  DoneRegistration reg;
  if (ctx.CanEnd()) reg = ctx.OnDone([db = db_] { sqlite3_interrupt(db); });
  int rc;
  // Rows, for example from a RETURNING clause, are stepped over and discarded; the statement has
  // to run to its end to take full effect.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  reg.Stop();
  if (rc != SQLITE_DONE) {
    // Read before Finish, because the message lives on the connection and later calls can replace
    // it.
    Error err = StepError(ctx, rc);
    Finish(st, cached);
    return Fail(err);
  }
  // Both numbers belong to the connection: after a statement that is not an INSERT, UPDATE or
  // DELETE they still describe an earlier one.
  ExecResult r{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  Finish(st, cached);
  return r;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Args& args, std::function<void()> release) {
  // Until the cursor takes over release, each early return must call it here, or whatever the
  // caller lent for the query would not be returned.
  auto give_back = [&] {
    if (release) release();
  };
  if (ctx.Done()) {
    give_back();
    return Fail(ctx.Err());
  }
  Result<Bound> b = BindArgs(sql, args);
  if (!b) {
    give_back();
    return Fail(b.error());
  }
  bool cached = false;
  Result<sqlite3_stmt*> st = Prepare(b->sql, &cached);
  if (!st) {
    give_back();
    return Fail(st.error());
  }
  Rows rows;
  rows.conn_ = this;
  rows.stmt_ = *st;
  rows.cached_ = cached;
  rows.ctx_ = ctx;
  rows.release_ = std::move(release);
  TRY(BindAll(*st, b->values));  // the cursor gives everything back when it goes
  if (ctx.CanEnd()) rows.reg_ = ctx.OnDone([db = db_] { sqlite3_interrupt(db); });
  // The first step is taken here so that errors such as a locked database surface from Query and
  // not from the first Next.
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) {
    rows.has_row_ = true;
  } else if (rc == SQLITE_DONE) {
    rows.has_row_ = false;
  } else {
    return Fail(StepError(ctx, rc));
  }
  rows.stepped_ = true;
  return rows;
}

// Runs several statements in one call, without arguments or the cache. It stops at the first
// error, and statements already completed are not undone here.
Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!db_) return Fail(kErrClosed);
  DoneRegistration reg;
  if (ctx.CanEnd()) reg = ctx.OnDone([db = db_] { sqlite3_interrupt(db); });
  // sqlite3_exec needs text ending in NUL, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  reg.Stop();
  if (rc != SQLITE_OK) return Fail(StepError(ctx, rc));
  return Ok();
}

// ---- Rows ----

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this == &o) return *this;
  (void)Close();
  conn_ = o.conn_;
  stmt_ = o.stmt_;
  cached_ = o.cached_;
  stepped_ = o.stepped_;
  has_row_ = o.has_row_;
  done_ = o.done_;
  ctx_ = o.ctx_;
  reg_ = std::move(o.reg_);
  release_ = std::move(o.release_);
  // The emptied source must not finish the statement or call release a second time when it goes
  // away.
  o.conn_ = nullptr;
  o.stmt_ = nullptr;
  o.release_ = nullptr;
  return *this;
}

Result<bool> Rows::Next() {
  if (!stmt_ || done_) return false;
  // Query already fetched this row, so the first call reports it without stepping; otherwise the
  // first row would be lost.
  if (stepped_) {
    stepped_ = false;
    if (!has_row_) done_ = true;
    return has_row_;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  has_row_ = false;
  // Set before the outcome is examined, so a failure is reported once and later calls return
  // false. Callers must check the result to tell an error from the end.
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->StepError(ctx_, rc));
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Status Rows::Close() {
  // The callback interrupts whatever runs on the connection, not just this statement, so it is
  // withdrawn before the connection can serve other work.
  reg_.Stop();
  if (conn_ && stmt_) conn_->Finish(stmt_, cached_);
  stmt_ = nullptr;
  conn_ = nullptr;
  if (release_) {
    // Moved out before the call, so release runs once even if it leads back into Close. It comes
    // after Finish, when the statement no longer needs the connection.
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
  return Ok();
}

namespace {
// Shared guard of the typed reads. SQLite would turn NULL into 0 or an empty value, so NULL
// becomes an error here; reading into a Value accepts it.
Status CheckColumn(sqlite3_stmt* st, int col) {
  if (!st) return Fail(Error::New("sqlitedb: no current row"));
  if (col >= sqlite3_column_count(st)) return Fail(Errorf("sqlitedb: no column %d in the result", col));
  if (sqlite3_column_type(st, col) == SQLITE_NULL) {
    return Fail(Errorf("%w: column %d (%s)", kErrNullColumn, col, sqlite3_column_name(st, col)));
  }
  return Ok();
}
}  // namespace

Status Rows::ScanColumn(int col, int64_t& out) {
  TRY(CheckColumn(stmt_, col));
  out = sqlite3_column_int64(stmt_, col);
  return Ok();
}

Status Rows::ScanColumn(int col, int& out) {
  TRY(CheckColumn(stmt_, col));
  out = sqlite3_column_int(stmt_, col);
  return Ok();
}

Status Rows::ScanColumn(int col, bool& out) {
  TRY(CheckColumn(stmt_, col));
  out = sqlite3_column_int64(stmt_, col) != 0;
  return Ok();
}

Status Rows::ScanColumn(int col, double& out) {
  TRY(CheckColumn(stmt_, col));
  out = sqlite3_column_double(stmt_, col);
  return Ok();
}

Status Rows::ScanColumn(int col, std::string& out) {
  TRY(CheckColumn(stmt_, col));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length is asked after sqlite3_column_text, which may convert the value and change its
  // size. Using it instead of a terminator keeps embedded NUL bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return Ok();
}

Status Rows::ScanColumn(int col, Bytes& out) {
  TRY(CheckColumn(stmt_, col));
  // A zero-length BLOB gives a null pointer with length 0, which assigns an empty range. NULL
  // itself was refused above.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  out.assign(p, p + n);
  return Ok();
}

// Follows the type stored in this row, not the column's declared type, so one column may yield
// different alternatives from row to row.
Status Rows::ScanColumn(int col, Value& out) {
  if (!stmt_) return Fail(Error::New("sqlitedb: no current row"));
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      out = std::monostate{};
      return Ok();
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
      return Ok();
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt_, col);
      return Ok();
    case SQLITE_BLOB: {
      Bytes b;
      TRY(ScanColumn(col, b));
      out = std::move(b);
      return Ok();
    }
    default: {
      std::string s;
      TRY(ScanColumn(col, s));
      out = std::move(s);
      return Ok();
    }
  }
}

// ---- DBTX ----

Result<Rows> DBTX::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  Rows rows = TRY(QueryContext(ctx, sql, args));
  bool any = TRY(rows.Next());
  if (!any) return Fail(kErrNoRows);
  return rows;
}

}  // namespace quillmere::sqlitedb
