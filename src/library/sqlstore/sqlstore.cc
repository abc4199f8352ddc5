/*
 * Stores libraries and their sources in SQLite, turning database rows into the library's types and
 * back. A call takes its connection from r() or w(), which give the pool or the writer, or the
 * open transaction when Atomic has bound the store to one. Private libraries and those received
 * from linked servers share the table with ordinary ones, so GetLibrary, ListLibraries and
 * AllSources filter out received ones, while LibraryForJobs does not. Missing rows and broken
 * unique constraints are mostly turned into the library's own errors, so callers need not know
 * SQLite.
 */
#include "library/sqlstore/sqlstore.h"

#include <algorithm>
#include <unordered_set>

namespace quillmere::library::sqlstore {

using sqlitedb::Bytes;
using sqlitedb::Rows;

const quillmere::Error kErrCorruptID = quillmere::Error::Fixed("library sqlstore: corrupt id");

namespace {

// Replaces the parsing error with the one fixed corruption error. Callers wrap it in TRY, so a
// single bad id fails the whole read instead of dropping a row from the result.
Result<id::ID> MustID(const Bytes& b) {
  Result<id::ID> id = id::FromBytes(std::span<const uint8_t>(b));
  if (!id) return Fail(kErrCorruptID);
  return *id;
}

// A NULL column stays an empty optional. Turning it into 0 would read as a real moment in 1970.
std::optional<Time> OptTime(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return FromUnixMilli(*ms);
}

// The reverse of OptTime, used for writing: an empty time is stored as NULL.
std::optional<int64_t> NullTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return UnixMilli(*t);
}

// Leaves sources empty, to be filled by WithSources or ListLibraries. The row's owner is not
// carried over either, so code that needs it must look at the row, as GetLibrary and OwnerOf do.
Result<Library> ToLibrary(const dbgen::Library& row) {
  return Library{.id = TRY(MustID(row.id)),
                 .name = row.name,
                 .kind = row.kind,
                 .accepts_downloads = row.accepts_downloads,
                 .previews_enabled = row.previews_enabled,
                 .created_at = FromUnixMilli(row.created_at)};
}

Result<Source> ToSource(const dbgen::LibrarySource& row) {
  return Source{.id = TRY(MustID(row.id)),
                .library_id = TRY(MustID(row.library_id)),
                .root = row.root_path,
                .state = row.state,
                .state_since = FromUnixMilli(row.state_since),
                .state_detail = row.state_detail,
                .filesystem = row.filesystem,
                .last_seen_online = OptTime(row.last_seen_online_at),
                .last_full_scan = OptTime(row.last_full_scan_at)};
}

// A linear search, run once per row by the listing methods, so their cost grows with rows times
// received libraries.
bool Contains(const std::vector<id::ID>& ids, const id::ID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<Bytes> IDBytes(const std::vector<id::ID>& ids) {
  std::vector<Bytes> out;
  out.reserve(ids.size());
  for (const id::ID& id : ids) out.push_back(id.Bytes());
  return out;
}

// There is no condition on the link's state: a library received over an inactive link still counts
// as received and stays out of the shared lists. Who may see it is decided by the next query.
constexpr std::string_view kFederatedLibraries = "SELECT library_id FROM federation_libraries";

// The libraries a link lets an account see: an active link of an active owner, who is the
// account or lists it as a viewer, and who may still make links (an administrator, or an
// account other than a child that is still allowed to).
constexpr std::string_view kFederatedVisible = R"sql(
SELECT fl.library_id
FROM federation_libraries fl
JOIN federation_links k ON k.id = fl.link_id
JOIN accounts o ON o.id = k.account_id
WHERE k.state = 'active' AND o.state = 'active'
  AND (k.account_id = ?1 OR EXISTS (SELECT 1 FROM federation_viewers v WHERE v.link_id = k.id AND v.account_id = ?1))
  AND (o.role = 'admin'
       OR (o.role <> 'child' AND EXISTS (SELECT 1 FROM federation_accounts a WHERE a.account_id = o.id))))sql";

// Files with any other presence do not count, so a source whose remaining rows are all in other
// states is reported as having none. EXISTS yields exactly one row either way, which suits
// QueryOne.
constexpr std::string_view kSourceHasFiles = R"sql(
SELECT EXISTS (SELECT 1 FROM media_files WHERE source_id = ? AND presence IN ('present', 'settling')))sql";

}  // namespace

// The constructor is private and open to this friend function, which std::make_shared could not
// use. The store keeps a plain pointer to the database, so the database must outlive it.
std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::shared_ptr<Store>(new Store(db)); }

Status Store::Atomic(const Context& ctx, const std::function<Status(library::Store&)>& fn) {
  // Already inside a transaction: the function joins it. An error from the inner function does not
  // undo anything by itself; the outer function has to return it too.
  if (tx_ != nullptr) return fn(*this);
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The bound store lives on the stack and points at the open transaction, so the function must
    // use the store it is given and not keep it after returning. Calls on the outer store would
    // run outside the transaction.
    Store bound(*db_);
    bound.tx_ = &tx;
    return fn(bound);
  });
}

// Queried on each call and not cached, so a library that has just been received is filtered out by
// the next read. Inside Atomic it reads through the same transaction.
Result<std::vector<id::ID>> Store::Federated(const Context& ctx) {
  std::vector<Bytes> rows = TRY(sqlitedb::QueryMany<Bytes>(ctx, r(), kFederatedLibraries, {},
                                                           [](Rows& rows, Bytes& b) { return rows.Scan(b); }));
  std::vector<id::ID> out;
  for (const Bytes& b : rows) {
    if (Result<id::ID> id = id::FromBytes(std::span<const uint8_t>(b))) out.push_back(*id);
  }
  return out;
}

// Takes one extra query per library, which suits single reads; ListLibraries joins in memory
// instead.
Result<Library> Store::WithSources(const Context& ctx, const dbgen::Library& row) {
  Library l = TRY(ToLibrary(row));
  std::vector<dbgen::LibrarySource> sources = TRY(dbgen::ListLibrarySources(ctx, r(), row.id));
  for (const dbgen::LibrarySource& s : sources) l.sources.push_back(TRY(ToSource(s)));
  return l;
}

// Libraries.

Status Store::CreateLibrary(const Context& ctx, const Library& l) {
  int64_t at = UnixMilli(l.created_at);
  // The empty fourth value is the owner: a row without one is a shared library.
  // CreatePrivateLibrary fills the same place with the account.
  Status st = dbgen::CreateLibrary(ctx, w(), {l.id.Bytes(), l.name, l.kind, std::nullopt, at, at});
  // The database settles name clashes, so two simultaneous creations with one name cannot both
  // succeed; the loser gets kErrNameTaken.
  if (!st && sqlitedb::IsUniqueViolation(st.error())) return Fail(kErrNameTaken);
  return st;
}

Status Store::CreatePrivateLibrary(const Context& ctx, const Library& l, const id::ID& owner) {
  int64_t at = UnixMilli(l.created_at);
  return dbgen::CreateLibrary(ctx, w(), {l.id.Bytes(), l.name, l.kind, owner.Bytes(), at, at});
}

// A missing, a private and a received library all give kErrNotFound, so callers such as OpenShared
// need no tests of their own for the last two.
Result<Library> Store::GetLibrary(const Context& ctx, const id::ID& library) {
  Result<dbgen::Library> row = dbgen::GetLibrary(ctx, r(), library.Bytes());
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? kErrNotFound : row.error());
  if (row->owner_account_id) return Fail(kErrNotFound);
  std::vector<id::ID> federated = TRY(Federated(ctx));
  if (Contains(federated, library)) return Fail(kErrNotFound);
  return WithSources(ctx, *row);
}

// Applies no owner or link filter, unlike GetLibrary: private and received libraries are returned
// as well, with their sources. A caller answering a user must check access itself.
Result<Library> Store::LibraryForJobs(const Context& ctx, const id::ID& library) {
  Result<dbgen::Library> row = dbgen::GetLibrary(ctx, r(), library.Bytes());
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? kErrNotFound : row.error());
  return WithSources(ctx, *row);
}

Result<Library> Store::PrivateLibrary(const Context& ctx, const id::ID& account) {
  Result<dbgen::Library> row = dbgen::GetPrivateLibrary(ctx, r(), account.Bytes());
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? kErrNotFound : row.error());
  return WithSources(ctx, *row);
}

// Keeps two cases apart: an empty optional means the library exists and has no owner, while
// kErrNotFound means there is no such row.
Result<std::optional<id::ID>> Store::OwnerOf(const Context& ctx, const id::ID& library) {
  Result<dbgen::Library> row = dbgen::GetLibrary(ctx, r(), library.Bytes());
  if (!row) return Fail(Is(row.error(), sqlitedb::kErrNoRows) ? kErrNotFound : row.error());
  if (!row->owner_account_id) return std::optional<id::ID>();
  return std::optional<id::ID>(TRY(MustID(*row->owner_account_id)));
}

// Three queries serve the whole list, however many libraries there are, and the sources are then
// matched to their libraries in memory.
Result<std::vector<Library>> Store::ListLibraries(const Context& ctx) {
  std::vector<dbgen::Library> rows = TRY(dbgen::ListLibraries(ctx, r()));
  std::vector<dbgen::LibrarySource> sources = TRY(dbgen::ListSources(ctx, r()));
  std::vector<id::ID> federated = TRY(Federated(ctx));
  // Sources come by library id, then root path: each library's run is found by its id.
  std::unordered_map<id::ID, std::vector<Source>> by_library;
  for (const dbgen::LibrarySource& s : sources) {
    Source src = TRY(ToSource(s));
    // The key is read from src before the move empties it into the list.
    by_library[src.library_id].push_back(std::move(src));
  }
  std::vector<Library> out;
  for (const dbgen::Library& row : rows) {
    Library l = TRY(ToLibrary(row));
    if (Contains(federated, l.id)) continue;
    // A library without sources has no entry in the map and keeps its empty list.
    if (auto it = by_library.find(l.id); it != by_library.end()) l.sources = std::move(it->second);
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::vector<id::ID>> Store::FederatedVisible(const Context& ctx, const id::ID& account) {
  // The account is bound once although the query uses it twice: both places are written ?1.
  std::vector<Bytes> rows = TRY(sqlitedb::QueryMany<Bytes>(ctx, r(), kFederatedVisible, {account.Bytes()},
                                                           [](Rows& rows, Bytes& b) { return rows.Scan(b); }));
  std::vector<id::ID> out;
  for (const Bytes& b : rows) {
    if (Result<id::ID> id = id::FromBytes(std::span<const uint8_t>(b))) out.push_back(*id);
  }
  return out;
}

Result<bool> Store::SetAcceptsDownloads(const Context& ctx, const id::ID& library, bool on, Time at) {
  int64_t n = TRY(dbgen::SetLibraryAcceptsDownloads(ctx, w(), {on, UnixMilli(at), library.Bytes()}));
  // False means no row matched the id, which the service reports as not found.
  return n > 0;
}

Result<bool> Store::SetPreviewsEnabled(const Context& ctx, const id::ID& library, bool on, Time at) {
  int64_t n = TRY(dbgen::SetLibraryPreviews(ctx, w(), {on, UnixMilli(at), library.Bytes()}));
  return n > 0;
}

Result<bool> Store::RenameLibrary(const Context& ctx, const id::ID& library, std::string_view name, Time at) {
  Result<int64_t> n = dbgen::RenameLibrary(ctx, w(), {std::string(name), UnixMilli(at), library.Bytes()});
  // A new name can collide just as in CreateLibrary, and gives the same kErrNameTaken.
  if (!n) return Fail(sqlitedb::IsUniqueViolation(n.error()) ? kErrNameTaken : n.error());
  return *n == 1;
}

Result<bool> Store::DeleteLibrary(const Context& ctx, const id::ID& library) {
  bool deleted = false;
  // Through Atomic, the search rows and the library go together: if the last step fails, the
  // library is still there and can still be found by search. Called from within a transaction, it
  // joins that one.
  TRY(Atomic(ctx, [&](library::Store& s) -> Status {
    // The cast holds because Atomic hands over either this store or one it built itself, both of
    // this class. It is needed to reach w(), which the interface does not have.
    Store& tx = static_cast<Store&>(s);
    const Bytes id = library.Bytes();
    // The search rows of a library's items go first: the index has no foreign key.
    TRY(dbgen::DeleteLibraryWords(ctx, tx.w(), id));
    TRY(dbgen::DeleteLibraryTrigrams(ctx, tx.w(), id));
    TRY(dbgen::DeleteLibrarySearchKeys(ctx, tx.w(), id));
    deleted = TRY(dbgen::DeleteLibrary(ctx, tx.w(), id)) == 1;
    return Ok();
  }));
  return deleted;
}

Result<int64_t> Store::CountLibraries(const Context& ctx, const std::vector<id::ID>& ids) {
  // An empty list is answered without a query.
  if (ids.empty()) return int64_t{0};
  return dbgen::CountLibrariesByIDs(ctx, r(), IDBytes(ids));
}

// Sources.

Status Store::CreateSource(const Context& ctx, const Source& s, Time created) {
  Status st = dbgen::CreateSource(ctx, w(),
                                  {s.id.Bytes(), s.library_id.Bytes(), s.root, s.state, UnixMilli(s.state_since),
                                   s.state_detail, s.filesystem, NullTime(s.last_seen_online), UnixMilli(created)});
  // Backs up the service's overlap check, which reads the existing sources before this insert and
  // outside its transaction. A clash stored in between is caught here by the unique constraint.
  if (!st && sqlitedb::IsUniqueViolation(st.error())) return Fail(SourceTaken());
  return st;
}

Result<std::vector<Source>> Store::AllSources(const Context& ctx) {
  std::vector<dbgen::LibrarySource> rows = TRY(dbgen::ListSources(ctx, r()));
  std::vector<id::ID> federated = TRY(Federated(ctx));
  std::vector<Source> out;
  out.reserve(rows.size());
  for (const dbgen::LibrarySource& row : rows) {
    Source s = TRY(ToSource(row));
    // Sources of received libraries are left out, so CheckRoot does not compare a new folder with
    // them and previews are not requested for them.
    if (!Contains(federated, s.library_id)) out.push_back(std::move(s));
  }
  return out;
}

Result<bool> Store::DeleteSource(const Context& ctx, const id::ID& library, const id::ID& source) {
  // Both ids are passed to the delete, so the source must belong to the named library; otherwise
  // the count is 0 and the result false.
  int64_t n = TRY(dbgen::DeleteSource(ctx, w(), {source.Bytes(), library.Bytes()}));
  return n == 1;
}

// Writes the state and what goes with it, found by the source's id. The root, the library and the
// last full scan in the given source are not written.
Status Store::UpdateSourceState(const Context& ctx, const Source& s) {
  return dbgen::UpdateSourceState(ctx, w(),
                                  {s.state, UnixMilli(s.state_since), s.state_detail, s.filesystem,
                                   NullTime(s.last_seen_online), s.id.Bytes()});
}

Result<bool> Store::SourceHasFiles(const Context& ctx, const id::ID& source) {
  return sqlitedb::QueryOne<bool>(ctx, r(), kSourceHasFiles, {source.Bytes()},
                                  [](Rows& rows, bool& b) { return rows.Scan(b); });
}

// Statistics.

Result<std::unordered_map<id::ID, Stats>> Store::FileStats(const Context& ctx) {
  std::vector<dbgen::LibraryFileStatsRow> files = TRY(dbgen::LibraryFileStats(ctx, r()));
  std::vector<dbgen::LibraryLastScansRow> scans = TRY(dbgen::LibraryLastScans(ctx, r()));
  std::unordered_map<id::ID, Stats> out;
  for (const auto& row : files) {
    // Indexing creates the entry on first use. A library with neither files nor a finished scan in
    // these results has no entry, so callers must handle a missing key.
    Stats& s = out[TRY(MustID(row.library_id))];
    s.files = row.files;
    s.bytes = row.bytes;
  }
  // Adds the scan time to the entry made above, or creates one: a library that was scanned but has
  // no file row keeps the default files and bytes.
  for (const auto& row : scans) out[TRY(MustID(row.library_id))].last_scan = FromUnixMilli(row.finished_at);
  return out;
}

Result<std::unordered_map<id::ID, Counts>> Store::ItemCounts(const Context& ctx, int64_t age_limit) {
  std::vector<dbgen::LibraryItemCountsRow> rows = TRY(dbgen::LibraryItemCounts(ctx, r(), age_limit));
  std::unordered_map<id::ID, Counts> out;
  // As with FileStats, a library without a row in the result is absent from the map, not present
  // with zeros.
  for (const auto& row : rows) out[TRY(MustID(row.library_id))] = Counts{row.items, row.pending};
  return out;
}

}  // namespace quillmere::library::sqlstore
