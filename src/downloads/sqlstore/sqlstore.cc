/*
 * Keeps downloads and debrid accounts in SQLite, translating between the service's types and the
 * generated query rows. Reads go through db_.Reader() and writes through db_.Writer(); FromRow
 * rebuilds each download, while Insert and Update spell out the columns themselves. Times are
 * stored as Unix milliseconds and flags as 0 or 1. Sealed sources and tokens travel beside the
 * Download or Account, never inside it, and pass through here as opaque bytes. A single-row read
 * that finds nothing becomes kErrRowNotFound, which is what the service tests for.
 */
#include "downloads/sqlstore/sqlstore.h"

#include <limits>

#include "dbgen/downloads.h"

namespace quillmere::downloads::sqlstore {

namespace {

// An unset time stays NULL. Writing 0 instead would read back as a real date, the start of 1970.
std::optional<int64_t> NullableMillis(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return UnixMilli(*t);
}

// The three ids are checked together: every malformed one is named in one error.
Result<Download> FromRow(dbgen::DownloadRow& r) {
  Result<id::ID> id = id::FromBytes(std::span<const uint8_t>(r.id));
  Result<id::ID> owner = id::FromBytes(std::span<const uint8_t>(r.owner_id));
  Result<id::ID> library = id::FromBytes(std::span<const uint8_t>(r.library_id));
  std::vector<Error> bad;
  for (const Result<id::ID>* x : {&id, &owner, &library})
    if (!*x) bad.push_back(x->error());
  // One malformed id rejects the row, and with it the whole call: List and ListAll return the
  // error and not a shortened list.
  if (!bad.empty()) return Fail(Join(bad));
  // The strings are moved out, so the row is spent afterwards. Its id, created_at and
  // source_sealed are left intact, and ListAll depends on the first two for its cursor.
  Download d{.id = *id,
             .owner = *owner,
             .library = *library,
             .name = std::move(r.name),
             .source_kind = std::move(r.source_kind),
             .route = std::move(r.route),
             .state = std::move(r.state),
             .remote_ref = std::move(r.remote_ref),
             .cached_ratio = r.cached_ratio,
             .bytes_total = r.bytes_total,
             .bytes_done = r.bytes_done,
             .rate_bps = r.rate_bps,
             .imported_as = std::move(r.imported_as),
             .import_done = r.import_done,
             .destination_auto = r.destination_auto == 1,
             .tmdb = r.tmdb_id,
             .music_artist = std::move(r.music_artist),
             .music_album = std::move(r.music_album),
             .err_code = std::move(r.error_code),
             .err_msg = std::move(r.error_message),
             .created_at = FromUnixMilli(r.created_at),
             .updated_at = FromUnixMilli(r.updated_at)};
  if (r.finished_at) d.finished_at = FromUnixMilli(*r.finished_at);
  return d;
}

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// The only place that writes the sealed source. Update has no parameter for it, nor for the owner,
// source kind, route or creation time, so these stay as inserted.
Status Store::Insert(const Context& ctx, const Download& d, const std::vector<uint8_t>& sealed_source) {
  return dbgen::InsertDownload(ctx, db_.Writer(),
                               {.id = d.id.Bytes(),
                                .owner_id = d.owner.Bytes(),
                                .library_id = d.library.Bytes(),
                                .name = d.name,
                                .source_kind = d.source_kind,
                                .source_sealed = sealed_source,
                                .route = d.route,
                                .state = d.state,
                                .remote_ref = d.remote_ref,
                                .cached_ratio = d.cached_ratio,
                                .bytes_total = d.bytes_total,
                                .bytes_done = d.bytes_done,
                                .rate_bps = d.rate_bps,
                                .imported_as = d.imported_as,
                                .import_done = d.import_done,
                                .destination_auto = d.destination_auto ? 1 : 0,
                                .error_code = d.err_code,
                                .error_message = d.err_msg,
                                .created_at = UnixMilli(d.created_at),
                                .updated_at = UnixMilli(d.updated_at),
                                .finished_at = NullableMillis(d.finished_at),
                                .tmdb_id = d.tmdb,
                                .music_artist = d.music_artist,
                                .music_album = d.music_album});
}

Result<std::pair<Download, std::vector<uint8_t>>> Store::Get(const Context& ctx, const id::ID& id) {
  Result<dbgen::DownloadRow> r = dbgen::GetDownload(ctx, db_.Reader(), id.Bytes());
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return Fail(kErrRowNotFound);
    return Fail(r.error());
  }
  // Taken out separately because FromRow does not carry the sealed source into the Download; List
  // and ListAll leave it behind altogether.
  std::vector<uint8_t> sealed = std::move(r->source_sealed);
  return std::make_pair(TRY(FromRow(*r)), std::move(sealed));
}

// With an owner, only that account's rows are read; without one, everybody's. Privacy is not
// considered here: the service filters what administrators may see.
Result<std::vector<Download>> Store::List(const Context& ctx, std::optional<id::ID> owner) {
  std::vector<dbgen::DownloadRow> rows =
      owner ? TRY(dbgen::ListOwnerDownloads(ctx, db_.Reader(), owner->Bytes()))
            : TRY(dbgen::ListDownloads(ctx, db_.Reader()));
  std::vector<Download> out;
  out.reserve(rows.size());
  for (dbgen::DownloadRow& r : rows) out.push_back(TRY(FromRow(r)));
  return out;
}

// Reads page by page, using the creation time and id of the last row as the cursor. With 12,000
// rows the pages hold 5,000, 5,000 and 2,000, and the short third page ends the loop.
Result<std::vector<Download>> Store::ListAll(const Context& ctx, std::optional<id::ID> owner) {
  constexpr int64_t kPage = 5000;
  std::vector<Download> out;
  // The lowest possible time with an empty id places the first page's cursor ahead of any real
  // row.
  int64_t after_at = std::numeric_limits<int64_t>::min();
  sqlitedb::Bytes after_id;
  while (true) {
    std::vector<dbgen::DownloadRow> rows =
        owner ? TRY(dbgen::PageOwnerDownloads(ctx, db_.Reader(), owner->Bytes(), after_at, after_id, kPage))
              : TRY(dbgen::PageDownloads(ctx, db_.Reader(), after_at, after_id, kPage));
    for (dbgen::DownloadRow& r : rows) out.push_back(TRY(FromRow(r)));
    // Must come before rows.back(), which is undefined on an empty page. With exactly 10,000 rows
    // the third page is empty, and 0 < 5,000 returns here.
    if (static_cast<int64_t>(rows.size()) < kPage) return out;
    after_at = rows.back().created_at;
    // The id goes with the time because several rows can share one millisecond; the time alone
    // could not tell where among them the page stopped.
    after_id = rows.back().id;
  }
}

// Writes every changeable column from d, not just the ones that differ, so the caller must start
// from a freshly read row or it puts old values back.
Status Store::Update(const Context& ctx, const Download& d) {
  int64_t n = TRY(dbgen::UpdateDownload(ctx, db_.Writer(),
                                        {.library_id = d.library.Bytes(),
                                         .destination_auto = d.destination_auto ? 1 : 0,
                                         .tmdb_id = d.tmdb,
                                         .music_artist = d.music_artist,
                                         .music_album = d.music_album,
                                         .name = d.name,
                                         .state = d.state,
                                         .remote_ref = d.remote_ref,
                                         .cached_ratio = d.cached_ratio,
                                         .bytes_total = d.bytes_total,
                                         .bytes_done = d.bytes_done,
                                         .rate_bps = d.rate_bps,
                                         .imported_as = d.imported_as,
                                         .import_done = d.import_done,
                                         .error_code = d.err_code,
                                         .error_message = d.err_msg,
                                         .updated_at = UnixMilli(d.updated_at),
                                         .finished_at = NullableMillis(d.finished_at),
                                         .id = d.id.Bytes()}));
  // No row matched the id, for example because the download was deleted since it was read.
  // Reporting it keeps a caller such as Pause from announcing a change that was not saved.
  if (n == 0) return Fail(kErrRowNotFound);
  return Ok();
}

// Unlike Update, it receives no row count, so it does not itself report a missing id as
// kErrRowNotFound.
Status Store::Delete(const Context& ctx, const id::ID& id) { return dbgen::DeleteDownload(ctx, db_.Writer(), id.Bytes()); }

// Accounts are looked up by provider alone, with no owner in the key, so the stored link is not
// tied to one Quillmere account.
Result<std::pair<Account, std::vector<uint8_t>>> Store::GetAccount(const Context& ctx, std::string_view provider) {
  Result<dbgen::DebridAccountRow> r = dbgen::GetDebridAccount(ctx, db_.Reader(), std::string(provider));
  if (!r) {
    if (Is(r.error(), sqlitedb::kErrNoRows)) return Fail(kErrRowNotFound);
    return Fail(r.error());
  }
  Account a{.provider = r->provider,
            .name = r->account,
            .route_torrents = r->route_torrents == 1,
            .route_hosters = r->route_hosters == 1,
            .err_code = r->error_code,
            .err_msg = r->error_message};
  if (r->premium_until) a.premium_until = FromUnixMilli(*r->premium_until);
  // A missing token comes back as an empty vector, so callers test for emptiness and need no
  // separate case for NULL.
  return std::make_pair(std::move(a), r->token_sealed.value_or(std::vector<uint8_t>{}));
}

// The caller supplies the update time because Account has no field for it here; GetAccount does
// not hand it back either.
Status Store::PutAccount(const Context& ctx, const Account& a, const std::vector<uint8_t>& sealed_token, Time now) {
  dbgen::DebridAccountRow row{.provider = a.provider,
                              .account = a.name,
                              .premium_until = NullableMillis(a.premium_until),
                              .route_torrents = a.route_torrents ? 1 : 0,
                              .route_hosters = a.route_hosters ? 1 : 0,
                              .error_code = a.err_code,
                              .error_message = a.err_msg,
                              .updated_at = UnixMilli(now)};
  // The reverse of GetAccount: an empty vector is passed on as no token at all, not as a token of
  // zero bytes.
  if (!sealed_token.empty()) row.token_sealed = sealed_token;
  return dbgen::PutDebridAccount(ctx, db_.Writer(), row);
}

Status Store::DeleteAccount(const Context& ctx, std::string_view provider) {
  return dbgen::DeleteDebridAccount(ctx, db_.Writer(), std::string(provider));
}

}  // namespace quillmere::downloads::sqlstore
