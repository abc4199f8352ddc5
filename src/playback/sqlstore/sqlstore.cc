/*
 * Keeps playback sessions, resume points and watch history in SQLite through the dbgen statements.
 * Lookups and lists use the reader handle, while changes run inside WithTx, so that writes which
 * belong together share one transaction. Session rows become Records in ToRecord; the
 * administrators' lists go through ToListed on top of it, which is where private items lose their
 * titles. Progress and End both write resume points with SaveProgress, in the same transaction as
 * the session change. Ids cross this boundary as bytes and times as Unix milliseconds.
 */
#include "playback/sqlstore/sqlstore.h"

#include <algorithm>
#include <span>

#include "catalog/naming/naming.h"
#include "dbgen/playback.h"
#include "dbgen/progress.h"

namespace quillmere::playback::sqlstore {

using sqlitedb::Bytes;

// The store keeps a pointer to db, not a share of it, so db must outlive the store.
std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// The hook owns a share of the store and so keeps it alive for as long as the hook itself exists.
// An item with no saved position is missing from the result rather than present at 0, and the
// saved duration is not passed on.
catalog::ProgressFunc CatalogProgress(std::shared_ptr<Store> store) {
  return [store = std::move(store)](const Context& ctx, const id::ID& account, const std::vector<id::ID>& items)
             -> quillmere::Result<std::unordered_map<id::ID, catalog::Progress>> {
    std::unordered_map<id::ID, Resume> saved = TRY(store->ProgressOf(ctx, account, items));
    std::unordered_map<id::ID, catalog::Progress> out;
    out.reserve(saved.size());
    for (const auto& [item, r] : saved)
      out.emplace(item, catalog::Progress{.position_ms = r.position_ms, .completed = r.completed});
    return out;
  };
}

namespace {

quillmere::Result<id::ID> IdOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// The title shown for an item of a private library, whoever looks.
constexpr std::string_view kPrivateTitle = "Contenu privé";

// Moves mode, state and network out of s, so those must not be read from the row afterwards.
// end_reason stays in place, and Ended relies on that.
quillmere::Result<Record> ToRecord(dbgen::PlaybackSession& s) {
  Record r;
  r.id = TRY(IdOf(s.id));
  r.account_id = TRY(IdOf(s.account_id));
  r.item_id = TRY(IdOf(s.item_id));
  r.version_id = TRY(IdOf(s.version_id));
  r.file_id = TRY(IdOf(s.file_id));
  // A stored device id of any length but 16 bytes counts as no device, while a malformed id in the
  // fields above fails the conversion.
  if (s.device_id && s.device_id->size() == 16) r.device_id = TRY(IdOf(*s.device_id));
  r.mode = std::move(s.mode);
  r.plan = TRY(UnmarshalPlan(s.plan));
  r.state = std::move(s.state);
  r.network = std::move(s.network);
  r.position_ms = s.position_ms;
  r.duration_ms = s.duration_ms;
  r.completed = s.completed;
  r.progress_saved_at = FromUnixMilli(s.progress_saved_at);
  r.started_at = FromUnixMilli(s.started_at);
  r.last_activity = FromUnixMilli(s.last_activity_at);
  if (s.ended_at) r.ended_at = FromUnixMilli(*s.ended_at);
  return r;
}

// A session of the administrators' lists, without its streams.
template <class Out>
quillmere::Result<Out> ToListed(dbgen::PlaybackSessionDetailRow& row) {
  Out out;
  // Out must derive from Record: the assignment through the base reference fills that part and
  // leaves the fields Out adds for the lines below.
  static_cast<Record&>(out) = TRY(ToRecord(row.playback_session));
  out.account_name = std::move(row.display_name);
  out.device = std::move(row.device_name);
  out.client = std::move(row.device_client);
  out.title = std::move(row.root_title);
  out.is_private = row.private_item;
  std::string_view kind = row.item_kind;
  if (out.is_private) {
    // Nothing of a private item shows: neither its title nor its place in a series.
    out.title = std::string(kPrivateTitle);
    // A kind other than "episode" skips the branch below, so episode and parent_id stay unset.
    kind = "private";
  }
  // An episode without an index is listed by its root title alone. A missing season number becomes
  // 0: index 4 without a season gives season 0, number 4.
  if (kind == "episode" && row.item_index) {
    out.episode = EpisodeRef{.season = static_cast<int>(row.season_number.value_or(0)),
                             .number = static_cast<int>(*row.item_index),
                             .title = row.item_title,
                             .untitled = catalog::naming::IsDefaultTitle(row.item_title)};
    out.parent_id = TRY(IdOf(row.root_item_id));
  }
  return out;
}

// The progress save shared by Progress and End, inside the caller's transaction.
Status SaveProgress(const Context& ctx, sqlitedb::Tx& tx, const Record& r, int64_t position_ms, bool completed,
                    Time client_at, Time now) {
  // The position and the completed flag are arguments because the two callers differ: Progress
  // saves what the report brings, End what the record holds. Progress also passes the client's own
  // event time, while End has no report and gives now for both times.
  return dbgen::UpsertProgress(ctx, tx,
                               {.account_id = r.account_id.Bytes(),
                                .item_id = r.item_id.Bytes(),
                                .position_ms = position_ms,
                                .duration_ms = r.duration_ms,
                                .completed = completed,
                                .last_version_id = r.version_id.Bytes(),
                                .client_event_at = UnixMilli(client_at),
                                .updated_at = UnixMilli(now)});
}

}  // namespace

// The state, completed flag and save time of r are not passed, so setting them before the call
// stores nothing. Activity starts at started_at whatever r.last_activity holds, and Touch
// therefore has nothing to write in the first 15 s.
Status Store::Create(const Context& ctx, const Record& r) {
  dbgen::InsertPlaybackSessionParams p{
      .id = r.id.Bytes(),
      .account_id = r.account_id.Bytes(),
      .device_id = r.device_id ? std::optional<Bytes>(r.device_id->Bytes()) : std::nullopt,
      .item_id = r.item_id.Bytes(),
      .version_id = r.version_id.Bytes(),
      .file_id = r.file_id.Bytes(),
      .mode = r.mode,
      .plan = MarshalPlan(r.plan),
      .network = r.network,
      .position_ms = r.position_ms,
      .duration_ms = r.duration_ms,
      .started_at = UnixMilli(r.started_at),
      .last_activity_at = UnixMilli(r.started_at)};
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::InsertPlaybackSession(ctx, tx, p); });
}

quillmere::Result<Record> Store::Get(const Context& ctx, const id::ID& session) {
  quillmere::Result<dbgen::PlaybackSession> row = dbgen::GetPlaybackSession(ctx, db_->Reader(), session.Bytes());
  if (!row) {
    // Only a missing row becomes kErrNotFound; other errors pass unchanged, so a failing database
    // is not mistaken for an unknown session.
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(row.error());
  }
  return ToRecord(*row);
}

quillmere::Result<FileRef> Store::File(const Context& ctx, const id::ID& session) {
  quillmere::Result<dbgen::PlaybackFileOfSessionRow> row =
      dbgen::PlaybackFileOfSession(ctx, db_->Reader(), session.Bytes());
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(row.error());
  }
  // ended covers more than the session's own end: an account that is not active or a device that
  // is not allowed also sets it, without a write to the session row. present and online are true
  // for exactly one stored word each, so an unfamiliar state reads as unavailable.
  return FileRef{.session_id = TRY(IdOf(row->id)),
                 .account_id = TRY(IdOf(row->account_id)),
                 .ended = row->ended_at.has_value() || row->account_state != "active" || !row->device_allowed,
                 .last_activity = FromUnixMilli(row->last_activity_at),
                 .root = std::move(row->root_path),
                 .rel_path = std::move(row->rel_path),
                 .size = row->size_bytes,
                 .mtime = row->mtime,
                 .present = row->presence == "present",
                 .online = row->source_state == "online"};
}

Status Store::Touch(const Context& ctx, const id::ID& session, Time now) {
  // Media requests touch for every range and segment they serve. Most touches fall within
  // the 15 s of the last write: they are answered from the pool without waiting for the
  // single writer. A touch found due is still guarded by its statement.
  const int64_t now_ms = UnixMilli(now);
  quillmere::Result<dbgen::PlaybackSessionActivityRow> seen =
      dbgen::PlaybackSessionActivity(ctx, db_->Reader(), session.Bytes());
  if (!seen) {
    if (Is(seen.error(), sqlitedb::kErrNoRows)) return Ok();
    return Fail(seen.error());
  }
  // The bound is inclusive: with the last write at 100000, a touch at 115000 returns here and one
  // at 115001 goes on to write.
  if (seen->ended_at || seen->last_activity_at >= now_ms - 15000) return Ok();
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::TouchPlaybackSession(ctx, tx, {.now = now_ms, .id = session.Bytes()});
  });
}

// Returns whether the report was accepted. r supplies the ids and the duration, u the reported
// values. history is not checked against u.completed, so it should be true only for a completing
// report, or a row would be added for an unfinished work.
quillmere::Result<bool> Store::Progress(const Context& ctx, const Record& r, const Update& u, bool history) {
  bool applied = false;
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Whether the work was completed before is read inside the write transaction: of two
    // completing reports of one session, only the first finds it not completed, so the
    // history gets one row.
    bool was_completed = false;
    if (history) {
      quillmere::Result<dbgen::PlaybackSession> before = dbgen::GetPlaybackSession(ctx, tx, r.id.Bytes());
      if (!before) return Is(before.error(), sqlitedb::kErrNoRows) ? Ok() : Fail(before.error());
      was_completed = before->completed;
    }
    int64_t n = TRY(dbgen::UpdatePlaybackProgress(ctx, tx,
                                                  {.position_ms = u.position_ms,
                                                   .state = u.state,
                                                   .seq = u.seq,
                                                   .client_event_at = UnixMilli(u.client_event_at),
                                                   .now = UnixMilli(u.now),
                                                   .completed = int64_t{u.completed ? 1 : 0},
                                                   .saved = int64_t{u.save ? 1 : 0},
                                                   .id = r.id.Bytes()}));
    if (n == 0) return Ok();  // ended, unknown or stale: nothing else is written
    // Reaches the caller only when WithTx succeeds, since the TRY around it returns first on an
    // error.
    applied = true;
    if (u.save) TRY(SaveProgress(ctx, tx, r, u.position_ms, u.completed, u.client_event_at, u.now));
    if (history && !was_completed) {
      TRY(dbgen::InsertWatchHistory(ctx, tx,
                                    {.id = id::NewAt(u.now).Bytes(),
                                     .account_id = r.account_id.Bytes(),
                                     .item_id = r.item_id.Bytes(),
                                     .watched_at = UnixMilli(u.now)}));
    }
    return Ok();
  }));
  return applied;
}

// The resume point comes from r, the caller's copy, and not from the row, so r should be current.
// Completion alone can stand in for a position: a session completed at position 0 still writes its
// progress, provided progress was saved before.
Status Store::End(const Context& ctx, const Record& r, std::string_view state, std::string_view reason, Time now) {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    TRY(dbgen::EndPlaybackSession(
        ctx, tx, {.state = std::string(state), .now = UnixMilli(now), .reason = std::string(reason), .id = r.id.Bytes()}));
    // Only a session whose progress was saved while it played leaves its last position: a
    // session that never reported, or reported without saving, changes no resume point.
    if ((r.position_ms != 0 || r.completed) && UnixMilli(r.progress_saved_at) != 0)
      TRY(SaveProgress(ctx, tx, r, r.position_ms, r.completed, now, now));
    return Ok();
  });
}

quillmere::Result<std::vector<id::ID>> Store::ExpireIdle(const Context& ctx, Time idle_before, Time now) {
  std::vector<Bytes> rows;
  // The ids are decoded after the transaction, so an error from IdOf below does not undo the
  // expiry.
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    rows = TRY(dbgen::ExpireIdlePlaybackSessions(ctx, tx,
                                                 {.now = UnixMilli(now), .idle_before = UnixMilli(idle_before)}));
    return Ok();
  }));
  std::vector<id::ID> out;
  out.reserve(rows.size());
  for (const Bytes& b : rows) out.push_back(TRY(IdOf(b)));
  return out;
}

quillmere::Result<int> Store::EndOrphanRuns(const Context& ctx, Time now) {
  int64_t n = 0;
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    n = TRY(dbgen::EndOrphanRuns(ctx, tx, UnixMilli(now)));
    return Ok();
  }));
  return static_cast<int>(n);
}

quillmere::Result<int64_t> Store::DeleteEnded(const Context& ctx, std::optional<Time> before) {
  int64_t n = 0;
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // No bound goes in as an empty argument rather than as 0, which would be a real instant, the
    // start of 1970.
    n = TRY(dbgen::DeleteEndedSessions(ctx, tx, before ? sqlitedb::Arg(UnixMilli(*before)) : sqlitedb::Arg()));
    return Ok();
  }));
  return n;
}

quillmere::Result<std::vector<LiveRecord>> Store::Live(const Context& ctx, Time since, int limit) {
  std::vector<dbgen::LivePlaybackSessionsRow> rows =
      TRY(dbgen::LivePlaybackSessions(ctx, db_->Reader(), {.idle_before = UnixMilli(since), .max_rows = limit}));
  std::vector<LiveRecord> out;
  out.reserve(rows.size());
  for (dbgen::LivePlaybackSessionsRow& row : rows) out.push_back(TRY(ToListed<LiveRecord>(row)));
  if (out.empty()) return out;

  // The streams of every listed file in one read.
  std::vector<id::ID> files;
  for (const LiveRecord& l : out) {
    // Sessions on one file share an entry: three sessions on files A, A and B ask for A and B.
    if (std::find(files.begin(), files.end(), l.file_id) == files.end()) files.push_back(l.file_id);
  }
  std::vector<dbgen::LiveStreamsOfFilesRow> streams =
      TRY(dbgen::LiveStreamsOfFiles(ctx, db_->Reader(), id::HexList(files)));
  std::unordered_map<id::ID, std::map<int, SourceTrack>> by_file;
  for (dbgen::LiveStreamsOfFilesRow& s : streams) {
    by_file[TRY(IdOf(s.file_id))][static_cast<int>(s.stream_index)] =
        SourceTrack{.codec = std::move(s.codec),
                    .profile = std::move(s.profile),
                    .width = static_cast<int>(s.width),
                    .height = static_cast<int>(s.height),
                    .bit_depth = static_cast<int>(s.bit_depth),
                    .hdr = std::move(s.hdr),
                    .channels = static_cast<int>(s.channels),
                    .channel_layout = std::move(s.channel_layout),
                    .language = std::move(s.language)};
  }
  for (LiveRecord& l : out) {
    auto it = by_file.find(l.file_id);
    // Copied, not moved: several sessions may play the same file, and each needs the tracks.
    if (it != by_file.end()) l.streams = it->second;
  }
  return out;
}

quillmere::Result<std::vector<EndedRecord>> Store::Ended(const Context& ctx, std::optional<Time> start,
                                                        const std::vector<uint8_t>& cursor_id, int limit) {
  // The cursor pairs a start time with an id, since times are kept in milliseconds and two
  // sessions may share one. Without a start the time goes in empty.
  std::vector<dbgen::EndedPlaybackSessionsRow> rows = TRY(dbgen::EndedPlaybackSessions(
      ctx, db_->Reader(),
      {.before_started = start ? sqlitedb::Arg(UnixMilli(*start)) : sqlitedb::Arg(),
       .before_id = cursor_id,
       .max_rows = limit}));
  std::vector<EndedRecord> out;
  out.reserve(rows.size());
  for (dbgen::EndedPlaybackSessionsRow& row : rows) {
    EndedRecord e = TRY(ToListed<EndedRecord>(row));
    e.end_reason = std::move(row.playback_session.end_reason);
    out.push_back(std::move(e));
  }
  return out;
}

quillmere::Result<std::vector<HeldConversion>> Store::LiveConversions(const Context& ctx, const id::ID& account,
                                                                      Time since) {
  std::vector<dbgen::LiveConversionsOfAccountRow> rows = TRY(dbgen::LiveConversionsOfAccount(
      ctx, db_->Reader(), {.account_id = account.Bytes(), .since = UnixMilli(since)}));
  std::vector<HeldConversion> out;
  out.reserve(rows.size());
  for (const dbgen::LiveConversionsOfAccountRow& r : rows) {
    HeldConversion h{.session_id = TRY(IdOf(r.id))};
    // An empty id counts as no device, but unlike in ToRecord, one of another wrong length goes to
    // IdOf.
    if (r.device_id && !r.device_id->empty()) h.device_id = TRY(IdOf(*r.device_id));
    out.push_back(h);
  }
  return out;
}

quillmere::Result<DeviceNamer::Device> Store::DeviceOf(const Context& ctx, const id::ID& device) {
  quillmere::Result<dbgen::PlaybackDeviceRow> row = dbgen::PlaybackDevice(ctx, db_->Reader(), device.Bytes());
  if (!row) {
    // An unknown device gives an empty name and client, so a caller that only wants a label need
    // not handle an error.
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Device{};
    return Fail(row.error());
  }
  return Device{.name = std::move(row->name), .client = std::move(row->client)};
}

quillmere::Result<std::unordered_map<id::ID, Resume>> Store::ProgressOf(const Context& ctx, const id::ID& account,
                                                                        const std::vector<id::ID>& items) {
  std::unordered_map<id::ID, Resume> out;
  if (items.empty()) return out;
  std::vector<dbgen::ProgressOfItemsRow> rows =
      TRY(dbgen::ProgressOfItems(ctx, db_->Reader(), {.account_id = account.Bytes(), .items = id::HexList(items)}));
  for (const dbgen::ProgressOfItemsRow& r : rows) {
    out[TRY(IdOf(r.item_id))] =
        Resume{.position_ms = r.position_ms, .duration_ms = r.duration_ms, .completed = r.completed};
  }
  return out;
}

}  // namespace quillmere::playback::sqlstore
