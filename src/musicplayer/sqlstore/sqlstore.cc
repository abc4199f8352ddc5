/*
 * Stores queues, account settings, feedback and plays in SQLite through generated query functions,
 * translating between rows and the player's types. Queries go to the reader side and changes to
 * the writer side of the database. Structured values such as settings and songs are kept as JSON
 * text and decoded again on reading. A missing queue, device name or settings record comes back as
 * an empty optional, so callers can tell it from a failed query.
 */
#include "musicplayer/sqlstore/sqlstore.h"

#include "base/strings.h"
#include "dbgen/musicplayer.h"

namespace quillmere::musicplayer::sqlstore {

namespace {

Result<id::ID> IDOf(const sqlitedb::Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// Decodes the queue document first and adds "music queue" to its error, then fills the fields kept
// in columns of their own. A malformed account or device ID also fails the row.
Result<Stored> FromRow(const dbgen::MusicQueueRow& r) {
  Result<musicplayer::Queue> q = DecodeQueue(r.state);
  if (!q) return Fail(Errorf("music queue: %w", q.error()));
  return Stored{.account = TRY(IDOf(r.account_id)),
                .device = TRY(IDOf(r.device_id)),
                .version = r.version,
                .queue = std::move(*q),
                .position_item = r.position_item,
                .position_ms = r.position_ms,
                .updated_at = FromUnixMilli(r.updated_at),
                .device_name = r.device_name};
}

// Shared by SaveQueue and ReplaceQueue, so both write the same fields. The device name is read
// with a row but not written back.
dbgen::SaveMusicQueueParams Params(const Stored& s) {
  return {.account_id = s.account.Bytes(),
          .device_id = s.device.Bytes(),
          .version = s.version,
          .state = EncodeQueue(s.queue),
          .position_item = s.position_item,
          .position_ms = s.position_ms,
          .updated_at = UnixMilli(s.updated_at)};
}

}  // namespace

// The store keeps a reference to the database, which must therefore outlive it.
std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Result<std::optional<Stored>> Store::Queue(const Context& ctx, const id::ID& account, const id::ID& device) {
  Result<dbgen::MusicQueueRow> r =
      dbgen::MusicQueue(ctx, db_.Reader(), {.account_id = account.Bytes(), .device_id = device.Bytes()});
  if (!r) {
    // No row means that the device has no queue yet, which the service turns into kErrNoQueue;
    // other errors pass through.
    if (Is(r.error(), sqlitedb::kErrNoRows)) return std::optional<Stored>();
    return Fail(r.error());
  }
  return std::optional<Stored>(TRY(FromRow(*r)));
}

Status Store::SaveQueue(const Context& ctx, const Stored& s) {
  return dbgen::SaveMusicQueue(ctx, db_.Writer(), Params(s));
}

// Takes the same values as SaveQueue; the two differ in the statement they run.
Status Store::ReplaceQueue(const Context& ctx, const Stored& s) {
  return dbgen::ReplaceMusicQueue(ctx, db_.Writer(), Params(s));
}

Status Store::SavePosition(const Context& ctx, const id::ID& account, const id::ID& device, std::string_view item,
                           int64_t position_ms, Time at) {
  int64_t n = TRY(dbgen::SaveMusicPosition(ctx, db_.Writer(),
                                           {.position_item = std::string(item),
                                            .position_ms = position_ms,
                                            .updated_at = UnixMilli(at),
                                            .account_id = account.Bytes(),
                                            .device_id = device.Bytes()}));
  // The statement reports how many rows it changed. None means there is no queue for this account
  // and device, so a position is never kept without one.
  if (n == 0) return Fail(kErrNoQueue);
  return Ok();
}

Result<std::vector<Stored>> Store::Queues(const Context& ctx, const id::ID& account) {
  std::vector<dbgen::MusicQueueRow> rows = TRY(dbgen::MusicQueues(ctx, db_.Reader(), account.Bytes()));
  std::vector<Stored> out;
  out.reserve(rows.size());
  // One row that cannot be decoded fails the whole list, unlike FeedbackList, which leaves such an
  // entry out.
  for (const dbgen::MusicQueueRow& r : rows) out.push_back(TRY(FromRow(r)));
  return out;
}

// Looks the device up together with the account, and returns its name, or an empty optional when
// the pair gives no row.
Result<std::optional<std::string>> Store::AccountDevice(const Context& ctx, const id::ID& account,
                                                        const id::ID& device) {
  Result<std::string> name =
      dbgen::MusicAccountDevice(ctx, db_.Reader(), {.device_id = device.Bytes(), .account_id = account.Bytes()});
  if (!name) {
    if (Is(name.error(), sqlitedb::kErrNoRows)) return std::optional<std::string>();
    return Fail(name.error());
  }
  return std::optional<std::string>(std::move(*name));
}

Result<std::optional<AccountSettings>> Store::Settings(const Context& ctx, const id::ID& account) {
  Result<std::string> text = dbgen::MusicSettings(ctx, db_.Reader(), account.Bytes());
  if (!text) {
    if (Is(text.error(), sqlitedb::kErrNoRows)) return std::optional<AccountSettings>();
    return Fail(text.error());
  }
  // Settings that no longer fit the record read as none: the defaults apply.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  // Parsing runs with exceptions off, so broken text gives a discarded value. That is not an
  // object, and SettingsFromJSON refuses it like any other misfit.
  Result<AccountSettings> s = SettingsFromJSON(j);
  if (!s) return std::optional<AccountSettings>();
  return std::optional<AccountSettings>(std::move(*s));
}

// Writes the whole record under the keys that SettingsFromJSON reads, so a key renamed in one
// place must be renamed in the other.
Status Store::SaveSettings(const Context& ctx, const id::ID& account, const AccountSettings& s, Time at) {
  return dbgen::SaveMusicSettings(ctx, db_.Writer(),
                                  {.account_id = account.Bytes(), .settings = s.ToJSON().dump(), .updated_at = UnixMilli(at)});
}

// The key identifies the song for lookups, while the JSON in meta lets FeedbackList rebuild the
// song without another source.
Status Store::SetFeedback(const Context& ctx, const id::ID& account, const Feedback& f) {
  return dbgen::SetMusicFeedback(ctx, db_.Writer(),
                                 {.account_id = account.Bytes(),
                                  .song = f.song.Key(),
                                  .kind = f.kind,
                                  .meta = SongJSON(f.song).dump(),
                                  .created_at = UnixMilli(f.at)});
}

// The song is given by its key, in the form that Song::Key returns, as SetFeedback stored it.
Status Store::DeleteFeedback(const Context& ctx, const id::ID& account, std::string_view song, std::string_view kind) {
  return dbgen::DeleteMusicFeedback(
      ctx, db_.Writer(), {.account_id = account.Bytes(), .song = std::string(song), .kind = std::string(kind)});
}

Result<std::vector<Feedback>> Store::FeedbackList(const Context& ctx, const id::ID& account, std::string_view kind,
                                                  int64_t limit) {
  std::vector<dbgen::MusicFeedbackOfKindRow> rows = TRY(dbgen::MusicFeedbackOfKind(
      ctx, db_.Reader(), {.account_id = account.Bytes(), .kind = std::string(kind), .limit = limit}));
  std::vector<Feedback> out;
  out.reserve(rows.size());
  for (const dbgen::MusicFeedbackOfKindRow& r : rows) {
    // The limit has already been applied by the query, so entries skipped here are not replaced:
    // with a limit of 10 and two unreadable songs, 8 come back.
    nlohmann::json j = nlohmann::json::parse(r.meta, nullptr, false);
    Result<Song> song = SongFromJSON(j);
    if (!song) continue;  // a song that no longer reads is left out, not an error
    out.push_back({.song = std::move(*song), .kind = std::string(kind), .at = FromUnixMilli(r.created_at)});
  }
  return out;
}

// Returns the kind of feedback by song key. Songs without feedback are missing from the map, which
// ViewOf reads as not liked.
Result<std::map<std::string, std::string>> Store::FeedbackOf(const Context& ctx, const id::ID& account,
                                                             const std::vector<std::string>& songs) {
  std::map<std::string, std::string> out;
  if (songs.empty()) return out;
  // The keys travel as one JSON array in a single parameter, so the statement is the same for any
  // number of songs.
  nlohmann::json list = songs;
  std::vector<dbgen::MusicFeedbackOfRow> rows =
      TRY(dbgen::MusicFeedbackOf(ctx, db_.Reader(), {.account_id = account.Bytes(), .songs = list.dump()}));
  for (dbgen::MusicFeedbackOfRow& r : rows) out[std::move(r.song)] = std::move(r.kind);
  return out;
}

// An empty list returns before a transaction is opened, so it does not trim the history either.
Status Store::AddPlays(const Context& ctx, const id::ID& account, const std::vector<Play>& plays) {
  if (plays.empty()) return Ok();
  const sqlitedb::Bytes acc = account.Bytes();
  // The inserts and the trim share one transaction, so the history grows and is cut back in one
  // step. A failed insert ends the work before the trim is reached.
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Artist names are stored without surrounding spaces, and a negative playing time is stored as
    // 0.
    for (const Play& p : plays) {
      TRY(dbgen::InsertMusicPlay(ctx, tx,
                                 {.account_id = acc,
                                  .song = p.song,
                                  .artist = std::string(strings::TrimSpace(p.artist)),
                                  .played_ms = std::max<int64_t>(p.played_ms, 0),
                                  .skipped = p.skipped,
                                  .at = UnixMilli(p.at)}));
    }
    // The history is bounded by the system's own clock, whatever clock the caller runs on.
    return dbgen::TrimMusicPlays(ctx, tx,
                                 {.account_id = acc, .before = UnixMilli(Now() - kPlaysFor), .keep = kPlaysKept});
  });
}

Result<std::vector<Play>> Store::Plays(const Context& ctx, const id::ID& account, int64_t limit) {
  std::vector<dbgen::MusicPlayRow> rows =
      TRY(dbgen::MusicPlays(ctx, db_.Reader(), {.account_id = account.Bytes(), .limit = limit}));
  std::vector<Play> out;
  out.reserve(rows.size());
  // The rows are not needed afterwards, so their strings are moved out; the loop variable must
  // stay non-const for that.
  for (dbgen::MusicPlayRow& r : rows) {
    out.push_back({.song = std::move(r.song),
                   .artist = std::move(r.artist),
                   .played_ms = r.played_ms,
                   .skipped = r.skipped,
                   .at = FromUnixMilli(r.at)});
  }
  return out;
}

// An empty optional means that the account has no plays kept. As AddPlays trims old plays, this is
// the first one still stored, not necessarily the first ever.
Result<std::optional<Time>> Store::FirstPlay(const Context& ctx, const id::ID& account) {
  std::optional<int64_t> at = TRY(dbgen::FirstMusicPlay(ctx, db_.Reader(), account.Bytes()));
  if (!at) return std::optional<Time>();
  return std::optional<Time>(FromUnixMilli(*at));
}

}  // namespace quillmere::musicplayer::sqlstore
