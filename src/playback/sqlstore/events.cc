// Session events and health measures: rows that belong to a session and go with it.
#include "dbgen/playback.h"
#include "playback/sqlstore/sqlstore.h"

namespace quillmere::playback::sqlstore {

// Keeps a session's events and its health measures, translating between the playback types and the
// generated query types. Session ids are passed as bytes, and times are stored as Unix
// milliseconds and turned back when read, so finer parts of a time are lost. Reads use the
// database's reader, while writes run inside a transaction of their own. The parameters are built
// before the transaction opens, which keeps the work inside it down to the query.
Status Store::AddEvent(const Context& ctx, const id::ID& session, const SessionEvent& e) {
  dbgen::AddSessionEventParams p{.session_id = session.Bytes(),
                                 .at = UnixMilli(e.at),
                                 .kind = e.kind,
                                 .position_ms = e.position_ms,
                                 .detail = e.detail};
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::AddSessionEvent(ctx, tx, p); });
}

// Keeps the order in which the query delivers the rows. No rows give an empty list, not an error.
quillmere::Result<std::vector<SessionEvent>> Store::Events(const Context& ctx, const id::ID& session) {
  std::vector<dbgen::SessionEventsRow> rows = TRY(dbgen::SessionEvents(ctx, db_->Reader(), session.Bytes()));
  std::vector<SessionEvent> out;
  out.reserve(rows.size());
  // The rows are taken by a reference that is not const so that their texts can be moved out
  // instead of copied.
  for (dbgen::SessionEventsRow& r : rows) {
    out.push_back(SessionEvent{.at = FromUnixMilli(r.at),
                               .kind = std::move(r.kind),
                               .position_ms = r.position_ms,
                               .detail = std::move(r.detail)});
  }
  return out;
}

quillmere::Result<std::optional<playback::Health>> Store::Health(const Context& ctx, const id::ID& session) {
  quillmere::Result<dbgen::PlaybackHealth> row = dbgen::GetPlaybackHealth(ctx, db_->Reader(), session.Bytes());
  if (!row) {
    // A session without measures is an ordinary case and gives an empty optional; other errors are
    // passed on, so callers can tell the two apart.
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<playback::Health>();
    return Fail(row.error());
  }
  // Designated initializers must follow the order in which Health declares its fields. A new
  // measure has to be added here and in SaveHealth.
  return std::optional<playback::Health>(playback::Health{.samples = row->samples,
                                                          .tp_n = row->tp_n,
                                                          .tp_min = row->tp_min,
                                                          .tp_sum = row->tp_sum,
                                                          .tp_low = row->tp_low,
                                                          .needed_bps = row->needed_bps,
                                                          .buffer_min = row->buffer_min,
                                                          .speed_n = row->speed_n,
                                                          .speed_min = row->speed_min,
                                                          .speed_sum = row->speed_sum,
                                                          .waits = row->waits,
                                                          .waits_behind = row->waits_behind,
                                                          .updated_at = FromUnixMilli(row->updated_at)});
}

// Takes no session: which rows go is settled by the query alone.
Status Store::PurgeHealth(const Context& ctx) {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::PurgePlaybackHealth(ctx, tx); });
}

// The counterpart of Health, field for field. The time of the update comes from the caller's
// value; no clock is read here.
Status Store::SaveHealth(const Context& ctx, const id::ID& session, const playback::Health& h) {
  dbgen::SavePlaybackHealthParams p{.session_id = session.Bytes(),
                                    .samples = h.samples,
                                    .tp_n = h.tp_n,
                                    .tp_min = h.tp_min,
                                    .tp_sum = h.tp_sum,
                                    .tp_low = h.tp_low,
                                    .needed_bps = h.needed_bps,
                                    .buffer_min = h.buffer_min,
                                    .speed_n = h.speed_n,
                                    .speed_min = h.speed_min,
                                    .speed_sum = h.speed_sum,
                                    .waits = h.waits,
                                    .waits_behind = h.waits_behind,
                                    .updated_at = UnixMilli(h.updated_at)};
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::SavePlaybackHealth(ctx, tx, p); });
}

}  // namespace quillmere::playback::sqlstore
