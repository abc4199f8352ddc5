/*
 * Carries the guardian's checksums, events and disks between its own types and the generated row
 * types of the database layer. Rows that are read pass through a converter that parses id bytes
 * and turns Unix milliseconds into times, and one id that does not parse fails the whole call
 * instead of dropping its row. Writes convert the other way inside db_.WithTx. SaveDisks is the
 * one write with several dependent steps: it stores disks, rebuilds links, removes leftovers and
 * reads the result back, and its order matters.
 */
#include "guardian/sqlstore/sqlstore.h"

#include <map>

#include "base/format.h"
#include "dbgen/guardian.h"

namespace quillmere::guardian::sqlstore {

namespace {

using sqlitedb::Bytes;

Result<id::ID> IDOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// An absent value is a normal answer and stays an empty optional; only bytes that are present but
// do not parse as an id give an error.
Result<std::optional<id::ID>> OptID(const std::optional<Bytes>& b) {
  if (!b) return std::optional<id::ID>();
  return std::optional<id::ID>(TRY(IDOf(*b)));
}

// The inverse of OptID. A missing id goes to the query as an absent value, not as empty bytes,
// which OptID would later try to parse.
std::optional<Bytes> OptBytes(const std::optional<id::ID>& id) {
  if (!id) return std::nullopt;
  return id->Bytes();
}

// Two time units meet in one row: mtime_ns and ctime_ns are copied as plain nanosecond integers,
// while hashed_at, verified_at and due_at are converted from Unix milliseconds.
Result<guardian::Checksum> FromRow(const dbgen::FileChecksum& r) {
  return guardian::Checksum{.file_id = TRY(IDOf(r.file_id)),
                            .digest = r.digest,
                            .size = r.size_bytes,
                            .mtime_ns = r.mtime_ns,
                            .ctime_ns = r.ctime_ns,
                            .state = r.state,
                            .seen_digest = r.seen_digest,
                            .detail = r.detail,
                            .hashed_at = FromUnixMilli(r.hashed_at),
                            .verified_at = FromUnixMilli(r.verified_at),
                            .due_at = FromUnixMilli(r.due_at)};
}

// Mirrors FromRow field by field, so a field added to one must be added to the other or it is lost
// on a round trip. The three converted times keep millisecond precision at best.
dbgen::FileChecksum ToRow(const guardian::Checksum& c) {
  return {.file_id = c.file_id.Bytes(),
          .digest = c.digest,
          .size_bytes = c.size,
          .mtime_ns = c.mtime_ns,
          .ctime_ns = c.ctime_ns,
          .state = c.state,
          .seen_digest = c.seen_digest,
          .detail = c.detail,
          .hashed_at = UnixMilli(c.hashed_at),
          .verified_at = UnixMilli(c.verified_at),
          .due_at = UnixMilli(c.due_at)};
}

// One row holds a file and, if there is one, its stored checksum. The file's own mtime is in
// milliseconds and the checksum's mtime_ns in nanoseconds, so comparing them needs scaling: 1,500
// ms corresponds to 1,500,000,000 ns.
Result<Candidate> CandidateOf(const dbgen::ChecksumCandidateRow& r) {
  Candidate c{.file_id = TRY(IDOf(r.file_id)),
              .source_id = TRY(IDOf(r.source_id)),
              .root = r.root_path,
              .rel_path = r.rel_path,
              .size = r.size_bytes,
              .mtime_ms = r.mtime,
              .is_private = r.is_private};
  // The state column alone decides whether the file has a checksum on record. Without it ref stays
  // unset, which keeps a file never recorded apart from one recorded with an empty digest. With
  // it, other columns that are null fall back to empty or zero values.
  if (r.state) {
    c.ref = guardian::Checksum{.file_id = c.file_id,
                               .digest = r.digest.value_or(Bytes{}),
                               .size = r.ref_size_bytes.value_or(0),
                               .mtime_ns = r.mtime_ns.value_or(0),
                               .ctime_ns = r.ctime_ns.value_or(0),
                               .state = *r.state,
                               .seen_digest = r.seen_digest,
                               .detail = r.detail.value_or(""),
                               .hashed_at = FromUnixMilli(r.hashed_at.value_or(0)),
                               .verified_at = FromUnixMilli(r.verified_at.value_or(0)),
                               .due_at = FromUnixMilli(r.due_at.value_or(0))};
  }
  return c;
}

// Besides the event's own columns the row brings source_id, rel_path and disk_label, which
// AddEvent does not write; they are filled in only when events are read.
Result<Event> EventOf(const dbgen::GuardianEventRow& r) {
  Event e{.id = TRY(IDOf(r.id)),
          .kind = r.kind,
          .severity = r.severity,
          .file_id = TRY(OptID(r.file_id)),
          .disk_id = TRY(OptID(r.disk_id)),
          .detail = r.detail,
          .at = FromUnixMilli(r.at),
          .source_id = TRY(OptID(r.source_id)),
          .rel_path = r.rel_path,
          .disk_label = r.disk_label};
  // Both times stay unset when their column is null. Converting a default of 0 instead would make
  // an open event look as if it had been handled in 1970.
  if (r.acknowledged_at) e.acknowledged_at = FromUnixMilli(*r.acknowledged_at);
  if (r.resolved_at) e.resolved_at = FromUnixMilli(*r.resolved_at);
  return e;
}

// Keeps the order of the rows and is all or nothing: the first row that cannot be converted ends
// the call with its error.
Result<std::vector<Event>> EventsOf(const std::vector<dbgen::GuardianEventRow>& rows) {
  std::vector<Event> out;
  out.reserve(rows.size());
  for (const dbgen::GuardianEventRow& r : rows) out.push_back(TRY(EventOf(r)));
  return out;
}

// The disks through the pool or inside a transaction alike.
Result<std::vector<DiskRecord>> ReadDisks(const Context& ctx, sqlitedb::DBTX& q) {
  std::vector<dbgen::GuardianDisk> rows = TRY(dbgen::GuardianDisks(ctx, q));
  std::vector<DiskRecord> out;
  out.reserve(rows.size());
  for (const dbgen::GuardianDisk& r : rows) {
    // Health is kept as JSON text, written by SaveDisks. Text that does not decode fails the whole
    // list, with a prefix that tells this error from a bad id.
    Health h = TRY_WRAP(HealthFromJSON(r.health), "guardian store: disk health: %w");
    out.push_back({.id = TRY(IDOf(r.id)),
                   .key = r.disk_key,
                   .kind = r.kind,
                   .label = r.label,
                   .server_data = r.server_data,
                   .health = std::move(h),
                   .first_seen = FromUnixMilli(r.first_seen_at),
                   .last_seen = FromUnixMilli(r.last_seen_at)});
  }
  return out;
}

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// The query receives now and limit and does all the choosing; nothing is filtered or sorted again
// here, so callers get the candidates in the query's order.
Result<std::vector<Candidate>> Store::Candidates(const Context& ctx, Time now, int limit) {
  std::vector<dbgen::ChecksumCandidateRow> rows =
      TRY(dbgen::ChecksumCandidates(ctx, db_.Reader(), {.now = UnixMilli(now), .max = limit}));
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (const dbgen::ChecksumCandidateRow& r : rows) out.push_back(TRY(CandidateOf(r)));
  return out;
}

Status Store::SaveChecksum(const Context& ctx, const guardian::Checksum& c) {
  Status st = db_.WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::UpsertFileChecksum(ctx, tx, ToRow(c)); });
  // The prefix names the write that failed, since the error from the transaction alone would not
  // say that a checksum was being saved.
  if (!st) return Fail(Errorf("guardian store: checksum: %w", st.error()));
  return Ok();
}

// A file without a checksum is an expected case, so kErrNoRows becomes an empty optional with
// success. Other database errors are passed on, so a failed read is not mistaken for a file not
// yet hashed.
Result<std::optional<guardian::Checksum>> Store::Checksum(const Context& ctx, const id::ID& file) {
  Result<dbgen::FileChecksum> row = dbgen::FileChecksumOf(ctx, db_.Reader(), file.Bytes());
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<guardian::Checksum>();
    return Fail(row.error());
  }
  return std::optional<guardian::Checksum>(TRY(FromRow(*row)));
}

// Gives the file's source id and its path relative to that source. Unlike Checksum, a missing row
// is an error here, translated to kErrNotFound so that callers need not know the database layer's
// own code.
Result<std::pair<id::ID, std::string>> Store::FileOf(const Context& ctx, const id::ID& file) {
  Result<dbgen::MediaFileSourceRow> row = dbgen::MediaFileSource(ctx, db_.Reader(), file.Bytes());
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
    return Fail(row.error());
  }
  return std::make_pair(TRY(IDOf(row->source_id)), row->rel_path);
}

// The totals are computed by the query; now is passed to it in milliseconds because what counts as
// due depends on the moment of asking.
Result<guardian::Counts> Store::Counts(const Context& ctx, Time now) {
  dbgen::ChecksumCountsRow r = TRY(dbgen::ChecksumCounts(ctx, db_.Reader(), UnixMilli(now)));
  guardian::Counts c{.files = r.files,
                     .bytes = r.bytes,
                     .hashed = r.hashed,
                     .hashed_bytes = r.hashed_bytes,
                     .due = r.due,
                     .due_bytes = r.due_bytes,
                     .mismatch = r.mismatch,
                     .unreadable = r.unreadable};
  // Stays unset while no verification time exists, so callers can tell "no pass yet" from a real
  // date.
  if (r.last_verified_at) c.last_pass_at = FromUnixMilli(*r.last_verified_at);
  return c;
}

// Every listed file carries its state and detail, so a caller can show the problem without a
// second call to Checksum.
Result<std::vector<ProblemFile>> Store::ProblemFiles(const Context& ctx, int limit) {
  std::vector<dbgen::ChecksumProblemRow> rows = TRY(dbgen::ChecksumProblems(ctx, db_.Reader(), limit));
  std::vector<ProblemFile> out;
  out.reserve(rows.size());
  for (const dbgen::ChecksumProblemRow& r : rows) {
    out.push_back({.file_id = TRY(IDOf(r.file_id)),
                   .source_id = TRY(IDOf(r.source_id)),
                   .rel_path = r.rel_path,
                   .size = r.size_bytes,
                   .state = r.state,
                   .detail = r.detail,
                   .verified_at = FromUnixMilli(r.verified_at)});
  }
  return out;
}

Result<std::vector<SumLine>> Store::SourceSums(const Context& ctx, const id::ID& source) {
  // An unknown source and a private library's look alike to the caller.
  int64_t shared = TRY(dbgen::SharedSourceCount(ctx, db_.Reader(), source.Bytes()));
  // The count must come before the rows are read: an empty list alone could also mean a shared
  // source that has no sums yet, which is a success with no lines.
  if (shared == 0) return Fail(kErrNotFound);
  std::vector<dbgen::SourceSumRow> rows = TRY(dbgen::SourceSumRows(ctx, db_.Reader(), source.Bytes()));
  std::vector<SumLine> out;
  out.reserve(rows.size());
  // The rows are local and not used again, so the loop takes them by non-const reference and moves
  // the strings out instead of copying them.
  for (dbgen::SourceSumRow& r : rows) out.push_back({std::move(r.rel_path), std::move(r.digest)});
  return out;
}

// Stores the event as newly raised: acknowledged_at and resolved_at of the argument are not
// written, even if set. Those times are set later through Acknowledge and Resolve.
Status Store::AddEvent(const Context& ctx, const Event& e) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::InsertGuardianEvent(ctx, tx,
                                      {.id = e.id.Bytes(),
                                       .kind = e.kind,
                                       .severity = e.severity,
                                       .file_id = OptBytes(e.file_id),
                                       .disk_id = OptBytes(e.disk_id),
                                       .detail = e.detail,
                                       .at = UnixMilli(e.at)});
  });
}

// Looks up an event by kind, file and disk, where either id may be absent. No match is an empty
// optional, so a caller can test for an existing event before adding another with AddEvent.
Result<std::optional<Event>> Store::OpenEvent(const Context& ctx, std::string_view kind,
                                              const std::optional<id::ID>& file, const std::optional<id::ID>& disk) {
  Result<dbgen::GuardianEventRow> row = dbgen::OpenGuardianEvent(
      ctx, db_.Reader(), {.kind = std::string(kind), .file_id = OptBytes(file), .disk_id = OptBytes(disk)});
  if (!row) {
    if (Is(row.error(), sqlitedb::kErrNoRows)) return std::optional<Event>();
    return Fail(row.error());
  }
  return std::optional<Event>(TRY(EventOf(*row)));
}

Result<int64_t> Store::Resolve(const Context& ctx, const std::vector<std::string>& kinds,
                               const std::optional<id::ID>& file, const std::optional<id::ID>& disk, Time at) {
  // With no kinds there is nothing to match, so the call answers 0 without opening a write
  // transaction.
  if (kinds.empty()) return int64_t{0};
  int64_t n = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Assigned inside the transaction but returned only after it has succeeded; if it fails, the
    // surrounding TRY leaves first and the count is not reported.
    n = TRY(dbgen::ResolveGuardianEvents(
        ctx, tx, {.at = UnixMilli(at), .kinds = kinds, .file_id = OptBytes(file), .disk_id = OptBytes(disk)}));
    return Ok();
  }));
  return n;
}

// Returns false, not an error, when the event does not exist, so the caller decides how to report
// that. An event acknowledged before still counts as found.
Result<bool> Store::Acknowledge(const Context& ctx, const id::ID& event, Time at) {
  bool found = false;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The check and the update share one transaction, so the event cannot vanish between them and
    // the answer fits what was written.
    found = TRY(dbgen::CountGuardianEvent(ctx, tx, event.Bytes())) > 0;
    if (!found) return Ok();
    return dbgen::AcknowledgeGuardianEvent(ctx, tx, {.at = UnixMilli(at), .id = event.Bytes()});
  }));
  return found;
}

Result<std::vector<Event>> Store::Alerts(const Context& ctx, int limit) {
  return EventsOf(TRY(dbgen::GuardianAlerts(ctx, db_.Reader(), limit)));
}

Result<std::vector<Event>> Store::RecentEvents(const Context& ctx, int limit) {
  return EventsOf(TRY(dbgen::RecentGuardianEvents(ctx, db_.Reader(), limit)));
}

Result<std::vector<DiskRecord>> Store::Disks(const Context& ctx) { return ReadDisks(ctx, db_.Reader()); }

// Records one round of disk detection at the time at, in a single transaction: an error at any
// step undoes the disks, links and deletions together. The returned list is the state after the
// round, including disks this call did not report but that were kept.
Result<std::vector<DiskRecord>> Store::SaveDisks(const Context& ctx, const std::vector<DiskRecord>& disks,
                                                 const std::vector<SourceLink>& links,
                                                 const std::vector<id::ID>& probed, Time at) {
  const int64_t at_ms = UnixMilli(at);
  std::vector<DiskRecord> out;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Maps each disk key to its database id, because links name their disk by key and a new disk
    // has no id before the loop below gives it one.
    std::map<std::string, Bytes> saved;
    for (const DiskRecord& d : disks) {
      std::string health = ToJSON(d.health).dump();
      // The key is what identifies a disk between rounds. A known disk keeps its id and
      // first_seen_at while its other data is refreshed; only an unknown key leads to an insert.
      Result<Bytes> found = dbgen::GuardianDiskIDByKey(ctx, tx, d.key);
      Bytes id;
      if (found) {
        id = *found;
        Status st = dbgen::UpdateGuardianDisk(ctx, tx,
                                              {.kind = d.kind,
                                               .label = d.label,
                                               .server_data = d.server_data,
                                               .health = health,
                                               .last_seen_at = at_ms,
                                               .id = id});
        if (!st) return Fail(Errorf("guardian store: disk %s: %w", d.key, st.error()));
      } else if (Is(found.error(), sqlitedb::kErrNoRows)) {
        // The new id is made from at, the same moment that is stored as first_seen_at, and not
        // from a separate reading of the clock.
        id = id::NewAt(at).Bytes();
        Status st = dbgen::InsertGuardianDisk(ctx, tx,
                                              {.id = id,
                                               .disk_key = d.key,
                                               .kind = d.kind,
                                               .label = d.label,
                                               .server_data = d.server_data,
                                               .health = health,
                                               .first_seen_at = at_ms});
        if (!st) return Fail(Errorf("guardian store: disk %s: %w", d.key, st.error()));
      } else {
        return Fail(Errorf("guardian store: disk %s: %w", d.key, found.error()));
      }
      // If a key appears twice in disks, the second pass finds the row the first one inserted and
      // updates it, so both share one id and the later data wins.
      saved[d.key] = std::move(id);
    }
    // Has to follow the loop: the query is given at_ms to tell seen disks from unseen ones, and
    // the disks of this round are stamped with it only once they are saved.
    TRY(dbgen::ClearUnseenServerData(ctx, tx, at_ms));
    // Old links of the probed sources go before the new ones are written, so a link not reported
    // again disappears. Sources outside probed keep theirs: with probed {A}, a former link from A
    // to disk 3 is removed, while one from B to disk 2 stays.
    for (const id::ID& s : probed) TRY(dbgen::DeleteSourceDisks(ctx, tx, s.Bytes()));
    for (const SourceLink& l : links) {
      auto it = saved.find(l.disk_key);
      // A link whose disk was not part of this call has no id to point to and is skipped without
      // an error.
      if (it == saved.end()) continue;
      Status st = dbgen::UpsertSourceDisk(
          ctx, tx, {.source_id = l.source_id.Bytes(), .disk_id = it->second, .redundant = l.redundant, .seen_at = at_ms});
      if (!st) return Fail(Errorf("guardian store: link: %w", st.error()));
    }
    // A disk not seen but still linked stays, so that its absence can be reported.
    TRY(dbgen::DeleteUnseenUnlinkedDisks(ctx, tx, at_ms));
    // Reads through tx, since the reader pool would not see rows that are not committed yet.
    out = TRY(ReadDisks(ctx, tx));
    return Ok();
  }));
  return out;
}

// Fills both disk_id and disk_key. SaveDisks looks only at the key, so links read here can be
// passed back to it.
Result<std::vector<SourceLink>> Store::Links(const Context& ctx) {
  std::vector<dbgen::GuardianLinkRow> rows = TRY(dbgen::GuardianLinks(ctx, db_.Reader()));
  std::vector<SourceLink> out;
  out.reserve(rows.size());
  for (const dbgen::GuardianLinkRow& r : rows) {
    out.push_back(
        {.source_id = TRY(IDOf(r.source_id)), .disk_id = TRY(IDOf(r.disk_id)), .disk_key = r.disk_key, .redundant = r.redundant});
  }
  return out;
}

// Missing version, item and root ids stay empty optionals, whereas a missing digest, title or kind
// becomes an empty value. Callers should test the ids, not the texts, to learn whether a file
// belongs to anything.
Result<std::vector<LossFile>> Store::LossFiles(const Context& ctx) {
  std::vector<dbgen::LossFileRow> rows = TRY(dbgen::LossFiles(ctx, db_.Reader()));
  std::vector<LossFile> out;
  out.reserve(rows.size());
  for (const dbgen::LossFileRow& r : rows) {
    out.push_back({.file_id = TRY(IDOf(r.file_id)),
                   .source_id = TRY(IDOf(r.source_id)),
                   .size = r.size_bytes,
                   .version_id = TRY(OptID(r.version_id)),
                   .digest = r.digest.value_or(Bytes{}),
                   .item_id = TRY(OptID(r.item_id)),
                   .root_id = TRY(OptID(r.root_id)),
                   .root_title = r.root_title.value_or(""),
                   .root_kind = r.root_kind.value_or(""),
                   .root_year = r.root_year});
  }
  return out;
}

}  // namespace quillmere::guardian::sqlstore
