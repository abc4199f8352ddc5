/*
 * Holds the SQL for live TV sources, their channels and their programmes, and runs it through the
 * sqlitedb helpers on the DBTX the caller passes. Reads hand their rows to a scan function that
 * fills a struct by column position, so a select list and its scan function must change together.
 * Writes bind their values in the order of the placeholders. Programmes point to channels and
 * channels to sources, so rows are written in the order source, channel, programme. No state is
 * kept here between calls.
 */
#include "dbgen/livetv.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Shared by the three source queries, whose select lists must all keep this order of 22 columns,
// the two sealed ones last. The flags are read as integers and only 1 counts as true, so a stored
// 0 or 2 gives false. They are copied after the scan has succeeded.
Status ScanTvSource(Rows& rows, TvSource& s) {
  int64_t allow_local = 0, epg = 0, pvr = 0;
  TRY(rows.Scan(s.id, s.kind, s.name, s.url, allow_local, s.host, s.model, s.box_uid, s.state, s.scope, epg, pvr,
                s.xmltv_url, s.max_streams, s.app_token_sealed, s.last_sync_at, s.last_guide_at, s.last_error,
                s.created_at, s.updated_at, s.url_sealed, s.xmltv_url_sealed));
  s.allow_local = allow_local == 1;
  s.epg = epg == 1;
  s.pvr = pvr == 1;
  return Ok();
}

// The id settles ties, so sources created at the same moment keep one order from call to call.
constexpr std::string_view kListTVSources = R"sql(-- name: ListTVSources :many
SELECT id, kind, name, url, allow_local, host, model, box_uid, state, scope, epg, pvr, xmltv_url, max_streams,
       app_token_sealed, last_sync_at, last_guide_at, last_error, created_at, updated_at, url_sealed, xmltv_url_sealed
FROM tv_sources ORDER BY created_at, id)sql";

Result<std::vector<TvSource>> ListTVSources(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<TvSource>(ctx, db, kListTVSources, {}, ScanTvSource);
}

constexpr std::string_view kGetTVSource = R"sql(-- name: GetTVSource :one
SELECT id, kind, name, url, allow_local, host, model, box_uid, state, scope, epg, pvr, xmltv_url, max_streams,
       app_token_sealed, last_sync_at, last_guide_at, last_error, created_at, updated_at, url_sealed, xmltv_url_sealed
FROM tv_sources WHERE id = ?)sql";

Result<TvSource> GetTVSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<TvSource>(ctx, db, kGetTVSource, {id}, ScanTvSource);
}

// There is no ORDER BY or LIMIT because the table is expected to hold at most one row of this
// kind. This query does not enforce that itself.
constexpr std::string_view kGetFreeboxSource = R"sql(-- name: GetFreeboxSource :one
SELECT id, kind, name, url, allow_local, host, model, box_uid, state, scope, epg, pvr, xmltv_url, max_streams,
       app_token_sealed, last_sync_at, last_guide_at, last_error, created_at, updated_at, url_sealed, xmltv_url_sealed
FROM tv_sources WHERE kind = 'freebox')sql";

Result<TvSource> GetFreeboxSource(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryOne<TvSource>(ctx, db, kGetFreeboxSource, {}, ScanTvSource);
}

// Columns missing from the SET list keep their stored value on conflict: with created_at 100
// stored, an upsert carrying 500 leaves 100. Columns in the list are replaced even by an empty
// value, so an app_token_sealed of none clears the stored token. A caller changing one field must
// therefore pass the current values of the others. Only a clash on id turns into an update; a
// clash on another unique key would still be an error.
constexpr std::string_view kUpsertTVSource = R"sql(-- name: UpsertTVSource :exec
INSERT INTO tv_sources (id, kind, name, url, allow_local, host, model, box_uid, state, scope, epg, pvr, xmltv_url,
                        max_streams, app_token_sealed, last_sync_at, last_guide_at, last_error, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET
  name = excluded.name, url = excluded.url, allow_local = excluded.allow_local, host = excluded.host,
  model = excluded.model, box_uid = excluded.box_uid, state = excluded.state, scope = excluded.scope,
  epg = excluded.epg, pvr = excluded.pvr, xmltv_url = excluded.xmltv_url, max_streams = excluded.max_streams,
  app_token_sealed = excluded.app_token_sealed, last_sync_at = excluded.last_sync_at,
  last_guide_at = excluded.last_guide_at, last_error = excluded.last_error, updated_at = excluded.updated_at)sql";

// The twenty values follow the column list of the INSERT. Many neighbours are strings, so the
// compiler would not notice two of them swapped.
Status UpsertTVSource(const Context& ctx, sqlitedb::DBTX& db, const UpsertTVSourceParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertTVSource,
                        {p.id, p.kind, p.name, p.url, p.allow_local, p.host, p.model, p.box_uid, p.state, p.scope,
                         p.epg, p.pvr, p.xmltv_url, p.max_streams, p.app_token_sealed, p.last_sync_at,
                         p.last_guide_at, p.last_error, p.created_at, p.updated_at});
}

constexpr std::string_view kDeleteTVSource = R"sql(-- name: DeleteTVSource :exec
DELETE FROM tv_sources WHERE id = ?)sql";

// An id that matches no row deletes nothing and still succeeds; the plain Status does not tell the
// two cases apart.
Status DeleteTVSource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeleteTVSource, {id});
}

// Here updated_at comes before logo, grp and guide_id, as in the select lists, while the upsert
// binds it last. The two orders must not be mixed up.
Status ScanTvChannel(Rows& rows, TvChannel& c) {
  return rows.Scan(c.id, c.source_id, c.number, c.name, c.service, c.variants, c.updated_at, c.logo, c.grp,
                   c.guide_id);
}

// Channels of different sources can share a number; the id then decides their order.
constexpr std::string_view kListTVChannels = R"sql(-- name: ListTVChannels :many
SELECT id, source_id, number, name, service, variants, updated_at, logo, grp, guide_id
FROM tv_channels ORDER BY number, id)sql";

Result<std::vector<TvChannel>> ListTVChannels(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<TvChannel>(ctx, db, kListTVChannels, {}, ScanTvChannel);
}

constexpr std::string_view kGetTVChannel = R"sql(-- name: GetTVChannel :one
SELECT id, source_id, number, name, service, variants, updated_at, logo, grp, guide_id
FROM tv_channels WHERE id = ?)sql";

Result<TvChannel> GetTVChannel(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<TvChannel>(ctx, db, kGetTVChannel, {id}, ScanTvChannel);
}

constexpr std::string_view kListTVChannelIDsBySource = R"sql(-- name: ListTVChannelIDsBySource :many
SELECT id FROM tv_channels WHERE source_id = ?)sql";

// The single column is scanned straight into the result element, so no row struct is needed.
Result<std::vector<sqlitedb::Bytes>> ListTVChannelIDsBySource(const Context& ctx, sqlitedb::DBTX& db,
                                                              const sqlitedb::Bytes& source_id) {
  return sqlitedb::QueryMany<sqlitedb::Bytes>(ctx, db, kListTVChannelIDsBySource, {source_id},
                                              [](Rows& rows, sqlitedb::Bytes& id) { return rows.Scan(id); });
}

// Updating in place keeps the existing row, so the programmes that refer to it stay. A delete
// followed by an insert would take them away through the foreign key. A different source_id passed
// for an existing id is ignored without an error.
constexpr std::string_view kUpsertTVChannel = R"sql(-- name: UpsertTVChannel :exec
INSERT INTO tv_channels (id, source_id, number, name, service, variants, logo, grp, guide_id, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET
  number = excluded.number, name = excluded.name, service = excluded.service, variants = excluded.variants,
  logo = excluded.logo, grp = excluded.grp, guide_id = excluded.guide_id, updated_at = excluded.updated_at)sql";

Status UpsertTVChannel(const Context& ctx, sqlitedb::DBTX& db, const UpsertTVChannelParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertTVChannel,
                        {p.id, p.source_id, p.number, p.name, p.service, p.variants, p.logo, p.grp, p.guide_id,
                         p.updated_at});
}

constexpr std::string_view kDeleteTVChannel = R"sql(-- name: DeleteTVChannel :exec
DELETE FROM tv_channels WHERE id = ?)sql";

Status DeleteTVChannel(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeleteTVChannel, {id});
}

Status ScanTvProgramme(Rows& rows, TvProgramme& p) {
  return rows.Scan(p.id, p.channel_id, p.start_at, p.end_at, p.title, p.subtitle, p.description, p.category, p.icon);
}

// Both comparisons are strict. For a window from 100 to 200, a programme from 50 to 100 or from
// 200 to 260 is left out, while one from 90 to 110 or from 50 to 300 is returned.
constexpr std::string_view kListTVProgrammes = R"sql(-- name: ListTVProgrammes :many
SELECT id, channel_id, start_at, end_at, title, subtitle, description, category, icon
FROM tv_programmes WHERE end_at > ? AND start_at < ? ORDER BY start_at, channel_id)sql";

// The bounds are bound crosswise: from_ms is compared with end_at and to_ms with start_at, which
// is what makes this an overlap test.
Result<std::vector<TvProgramme>> ListTVProgrammes(const Context& ctx, sqlitedb::DBTX& db,
                                                  const ListTVProgrammesParams& p) {
  return sqlitedb::QueryMany<TvProgramme>(ctx, db, kListTVProgrammes, {p.from_ms, p.to_ms}, ScanTvProgramme);
}

constexpr std::string_view kGetTVProgramme = R"sql(-- name: GetTVProgramme :one
SELECT id, channel_id, start_at, end_at, title, subtitle, description, category, icon
FROM tv_programmes WHERE id = ?)sql";

Result<TvProgramme> GetTVProgramme(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<TvProgramme>(ctx, db, kGetTVProgramme, {id}, ScanTvProgramme);
}

// A changed title or time under an existing id is not stored; the old row has to be deleted before
// the new one can take its place.
constexpr std::string_view kInsertTVProgramme = R"sql(-- name: InsertTVProgramme :exec
INSERT INTO tv_programmes (id, channel_id, start_at, end_at, title, subtitle, description, category, icon)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO NOTHING)sql";

Status InsertTVProgramme(const Context& ctx, sqlitedb::DBTX& db, const InsertTVProgrammeParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertTVProgramme,
                        {p.id, p.channel_id, p.start_at, p.end_at, p.title, p.subtitle, p.description, p.category,
                         p.icon});
}

// Programmes carry no source id, so they are found through tv_channels. This must run while the
// source's channels still exist, since afterwards the subquery would be empty. The channels
// themselves stay.
constexpr std::string_view kDeleteTVProgrammesBySource = R"sql(-- name: DeleteTVProgrammesBySource :exec
DELETE FROM tv_programmes WHERE channel_id IN (SELECT id FROM tv_channels WHERE source_id = ?))sql";

Status DeleteTVProgrammesBySource(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& source_id) {
  return sqlitedb::Exec(ctx, db, kDeleteTVProgrammesBySource, {source_id});
}

}  // namespace quillmere::dbgen
