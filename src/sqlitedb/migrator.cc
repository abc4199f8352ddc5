/*
 * Brings a SQLite database up to the given schema files and records each applied version in
 * schema_migrations. New parses and checks all files before any migration statement runs, so a
 * malformed one is refused with the schema untouched. Versions, Status and Up each lease the
 * pool's single connection, create the version table if it is missing, read the applied rows and
 * compare them with the sorted files by version number. After Close these calls fail with
 * kErrClosed.
 */
#include "sqlitedb/migrator.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::sqlitedb {

namespace {

constexpr std::string_view kUp = "-- migrate:up";
constexpr std::string_view kDown = "-- migrate:down";
constexpr std::string_view kBegin = "-- migrate:statement-begin";
constexpr std::string_view kEnd = "-- migrate:statement-end";
constexpr std::string_view kNoTx = "-- migrate:no-transaction";

// True when the text holds something besides blanks and "--" comment lines.
bool HasSQL(std::string_view text) {
  for (std::string_view line : strings::Split(text, "\n")) {
    std::string_view t = strings::TrimSpace(line);
    if (!t.empty() && !t.starts_with("--")) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Goes through the file line by line, collecting up-section text in buf and cutting it into
// statements. Down-section lines are skipped and never reach the result, yet both section markers
// must be present. Line numbers in errors count from 1.
Result<ParsedMigration> ParseMigration(std::string_view name, std::string_view sql) {
  ParsedMigration out;
  enum { kNone, kInUp, kInDown } section = kNone;
  bool seen_up = false, seen_down = false, in_block = false;
  std::string buf;
  auto flush = [&] {
    // A chunk of only blanks and comments is dropped; comments in front of real SQL stay with
    // their statement.
    if (HasSQL(buf)) out.statements.push_back(buf);
    buf.clear();
  };
  int n = 0;
  for (std::string_view line : strings::Split(sql, "\n")) {
    n++;
    std::string_view t = strings::TrimSpace(line);
    if (t == kUp || t == kDown) {
      if (in_block) return Fail(Errorf("%s:%d: section marker inside a statement block", name, n));
      // Keeps a last statement that has no closing semicolon before the section ends.
      if (section == kInUp) flush();
      if (t == kUp) {
        if (seen_up) return Fail(Errorf("%s:%d: second up section", name, n));
        seen_up = true;
        section = kInUp;
      } else {
        seen_down = true;
        section = kInDown;
      }
      continue;
    }
    // Accepted anywhere in the file, even before the up marker.
    if (t == kNoTx) {
      out.no_transaction = true;
      continue;
    }
    if (t == kBegin || t == kEnd) {
      if (section != kInUp) continue;
      if (t == kBegin) {
        if (in_block) return Fail(Errorf("%s:%d: statement block opened twice", name, n));
        flush();
        in_block = true;
      } else {
        if (!in_block) return Fail(Errorf("%s:%d: statement block closed without being opened", name, n));
        flush();
        in_block = false;
      }
      continue;
    }
    if (section != kInUp) continue;
    buf.append(line);
    buf += '\n';
    // Outside a block a statement ends only where a line ends in a semicolon, so "SELECT 1; --
    // note" runs on into the next line. A trigger body, with semicolons inside, needs the begin
    // and end markers to stay in one piece.
    if (!in_block && strings::TrimRight(line, " \t\r").ends_with(';')) flush();
  }
  if (in_block) return Fail(Errorf("%s: statement block not closed", name));
  if (section == kInUp) flush();
  if (!seen_up) return Fail(Errorf("%s: no %q line", name, kUp));
  if (!seen_down) return Fail(Errorf("%s: no %q line", name, kDown));
  return out;
}

}  // namespace detail

Result<std::unique_ptr<Migrator>> Migrator::New(const std::string& path, const std::vector<MigrationFile>& files,
                                                const logging::Logger& logger) {
  std::unique_ptr<Migrator> m(new Migrator());
  m->path_ = path;
  m->log_ = logger.With(logging::String("component", "migrations"));
  m->db_ = TRY(Pool::New(DSN(path, false, std::chrono::seconds(30))));
  // Pool::New has opened no connection yet, so the file gets its private mode before SQLite could
  // create it.
  detail::CreatePrivate(path);
  // With one connection, a method that called another leasing method while holding its own lease
  // would wait for itself.
  m->db_->SetMaxOpen(1);
  m->db_->SetMaxIdle(1);
  auto refuse = [&](Error err) {
    (void)m->db_->Close();
    return Fail(Errorf("migrations: %w", err));
  };
  std::map<int64_t, std::string> seen;
  for (const MigrationFile& f : files) {
    // Only the part after the last slash counts: "sql/00012_add.sql" becomes "00012_add.sql", with
    // 5 digits and version 12.
    std::string base = f.name.substr(f.name.rfind('/') == std::string::npos ? 0 : f.name.rfind('/') + 1);
    size_t digits = 0;
    while (digits < base.size() && base[digits] >= '0' && base[digits] <= '9') digits++;
    // Eighteen digits always fit in int64_t, so the std::stoll below cannot overflow.
    if (digits == 0 || digits > 18 || digits >= base.size() || base[digits] != '_' || !base.ends_with(".sql")) {
      return refuse(Errorf("%s: no version number in the file name", f.name));
    }
    int64_t version = std::stoll(base.substr(0, digits));
    if (version < 1) return refuse(Errorf("%s: version must be at least 1", f.name));
    // Compared as numbers, so "007_a.sql" and "7_b.sql" clash.
    if (auto it = seen.find(version); it != seen.end()) {
      return refuse(Errorf("%s and %s have the same version %d", it->second, f.name, version));
    }
    seen.emplace(version, f.name);
    Result<detail::ParsedMigration> parsed = detail::ParseMigration(f.name, f.sql);
    if (!parsed) return refuse(parsed.error());
    m->files_.push_back(Parsed{version, f.name, parsed->no_transaction, std::move(parsed->statements)});
  }
  // Up relies on this order to run the files, and Versions to find the highest one at the back.
  std::sort(m->files_.begin(), m->files_.end(), [](const Parsed& a, const Parsed& b) { return a.version < b.version; });
  return m;
}

Migrator::~Migrator() { (void)Close(); }

::quillmere::Status Migrator::Close() {
  if (!db_) return Ok();
  auto st = db_->Close();
  db_.reset();
  return st;
}

::quillmere::Status Migrator::Ensure(const Context& ctx, Conn& c) {
  // Can be repeated freely: the table is created only when missing, and the version 0 row is added
  // only to an empty table. Files start at version 1, so that row never matches one.
  TRY(c.ExecScript(ctx,
                   "CREATE TABLE IF NOT EXISTS schema_migrations ("
                   "id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
                   "is_applied INTEGER NOT NULL, tstamp INTEGER NOT NULL)"));
  TRY(c.Exec(ctx,
             "INSERT INTO schema_migrations (version_id, is_applied, tstamp) "
             "SELECT 0, 1, ? WHERE NOT EXISTS (SELECT 1 FROM schema_migrations)",
             {UnixMilli(Now())}));
  return Ok();
}

Result<std::vector<Migrator::AppliedRow>> Migrator::Applied(const Context& ctx, Conn& c) {
  Rows rows = TRY(c.Query(ctx, "SELECT version_id, tstamp FROM schema_migrations WHERE is_applied = 1 ORDER BY id", {}));
  std::vector<AppliedRow> out;
  while (TRY(rows.Next())) {
    AppliedRow r{};
    TRY(rows.Scan(r.version, r.at_ms));
    out.push_back(r);
  }
  TRY(rows.Close());
  return out;
}

// Equal numbers do not prove that nothing is pending: with files 1, 2 and 3 and rows for 1 and 3,
// this gives (3, 3) while 2 is still to run. Pending looks at each file instead.
Result<std::pair<int64_t, int64_t>> Migrator::Versions(const Context& ctx) {
  if (!db_) return Fail(kErrClosed);
  Lease l = TRY(db_->Acquire(ctx));
  TRY(Ensure(ctx, l.conn()));
  std::vector<AppliedRow> applied = TRY(Applied(ctx, l.conn()));
  int64_t current = 0;
  for (const auto& r : applied) current = std::max(current, r.version);
  int64_t target = files_.empty() ? 0 : files_.back().version;
  return std::pair{current, target};
}

Result<bool> Migrator::Pending(const Context& ctx) {
  std::vector<MigrationState> st = TRY(Status(ctx));
  return std::any_of(st.begin(), st.end(), [](const MigrationState& s) { return !s.applied; });
}

Result<std::vector<MigrationState>> Migrator::Status(const Context& ctx) {
  if (!db_) return Fail(kErrClosed);
  Lease l = TRY(db_->Acquire(ctx));
  TRY(Ensure(ctx, l.conn()));
  std::vector<AppliedRow> applied = TRY(Applied(ctx, l.conn()));
  std::map<int64_t, int64_t> at;
  // Rows come in id order, so the latest time wins if a version appears twice.
  for (const auto& r : applied) at[r.version] = r.at_ms;
  std::vector<MigrationState> out;
  for (const Parsed& f : files_) {
    auto it = at.find(f.version);
    bool done = it != at.end();
    out.push_back(MigrationState{f.version, f.name, done, done ? FromUnixMilli(it->second) : Time{}});
  }
  return out;
}

::quillmere::Status Migrator::Apply(const Context& ctx, Conn& c, const Parsed& m) {
  auto record = [&] {
    return c.Exec(ctx, "INSERT INTO schema_migrations (version_id, is_applied, tstamp) VALUES (?, 1, ?)",
                  {m.version, UnixMilli(Now())});
  };
  // Without a surrounding transaction, statements that succeeded before a failure may stay in
  // effect while no version is recorded. The next Up then runs the file again from its first
  // statement.
  if (m.no_transaction) {
    for (const std::string& s : m.statements) {
      if (::quillmere::Status st = c.ExecScript(ctx, s); !st) {
        // The file's own transaction may be left open by the failure.
        if (c.InTransaction()) (void)c.ExecScript(Context(), "ROLLBACK");
        return st;
      }
    }
    TRY(record());
    return Ok();
  }
  // Takes the write lock at the start, so waiting for another writer happens here and not halfway
  // through the file.
  TRY(c.ExecScript(ctx, "BEGIN IMMEDIATE"));
  auto run = [&]() -> ::quillmere::Status {
    for (const std::string& s : m.statements) TRY(c.ExecScript(ctx, s));
    // Written in the same transaction as the schema change, so both are kept or neither is.
    TRY(record());
    return c.ExecScript(ctx, "COMMIT");
  };
  ::quillmere::Status st = run();
  // SQLite may already have rolled back by itself on some errors, hence the check. The fresh
  // Context lets the rollback run even when ctx has been cancelled.
  if (!st && c.InTransaction()) (void)c.ExecScript(Context(), "ROLLBACK");
  return st;
}

Result<std::vector<MigrationState>> Migrator::Up(const Context& ctx) {
  if (!db_) return Fail(kErrClosed);
  Lease l = TRY(db_->Acquire(ctx));
  TRY(Ensure(ctx, l.conn()));
  std::vector<AppliedRow> applied = TRY(Applied(ctx, l.conn()));
  std::map<int64_t, int64_t> at;
  for (const auto& r : applied) at[r.version] = r.at_ms;
  std::vector<MigrationState> out;
  for (const Parsed& f : files_) {
    // Tests this exact version, not the highest one applied, so a file numbered 2 still runs after
    // 3 was applied.
    if (at.contains(f.version)) continue;
    Time start = Now();
    if (::quillmere::Status st = Apply(ctx, l.conn(), f); !st) {
      // Stops at the first failure; migrations applied before it stay applied, but the caller gets
      // only the error.
      return Fail(Errorf("migration %d failed: %w", f.version, st.error()));
    }
    log_.Info(ctx, "migrations: applied", logging::Int("version", f.version), logging::String("name", f.name),
              logging::Duration("took", Now() - start));
    out.push_back(MigrationState{f.version, f.name, true, Time{}});
  }
  return out;
}

}  // namespace quillmere::sqlitedb
