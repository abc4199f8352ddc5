/*
 * Translates between the scanner's types and the generated queries, with ids as bytes and times as
 * Unix milliseconds. A scan calls StartRun, then LiveFiles, then Apply once per batch, SetFullScan
 * if it was full, and FinishRun last. Apply holds its batch in one transaction, while the other
 * writes are single statements on the writer. FinishRun finds the row by the id that StartRun
 * stored.
 */
#include "scanner/sqlstore/sqlstore.h"

#include "base/format.h"
#include "dbgen/scanning.h"

namespace quillmere::scanner::sqlstore {

using sqlitedb::Bytes;

namespace {

std::optional<Bytes> FingerprintBytes(const std::optional<Fingerprint>& f) {
  if (!f) return std::nullopt;
  return Bytes(f->begin(), f->end());
}

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Status Store::StartRun(const Context& ctx, const Run& run) {
  return dbgen::StartScanRun(ctx, db_->Writer(),
                             {run.id.Bytes(), run.source_id.Bytes(), run.full ? "full" : "incremental",
                              UnixMilli(run.started_at)});
}

Result<std::vector<Known>> Store::LiveFiles(const Context& ctx, const id::ID& source) {
  std::vector<dbgen::LiveFilesRow> rows = TRY(dbgen::LiveFiles(ctx, db_->Reader(), source.Bytes()));
  std::vector<Known> out;
  out.reserve(rows.size());
  for (dbgen::LiveFilesRow& row : rows) {
    Result<id::ID> id = id::FromBytes(std::span<const uint8_t>(row.id));
    // Skipping the row instead would make Plan take its file for a new one and insert it again.
    if (!id) return Fail(Errorf("scanner store: %w", id.error()));
    Known k{.id = *id,
            .rel_path = std::move(row.rel_path),
            .size = row.size_bytes,
            .mtime = FromUnixMilli(row.mtime),
            .presence = std::move(row.presence),
            .presence_since = FromUnixMilli(row.presence_since),
            .missed_scans = row.missed_scans};
    // Any other length counts as no fingerprint, which also keeps the copy within the 32-byte
    // array. Plan then computes a new one once the file is listed and settled.
    if (row.quick_fingerprint && row.quick_fingerprint->size() == 32) {
      Fingerprint f{};
      std::copy(row.quick_fingerprint->begin(), row.quick_fingerprint->end(), f.begin());
      k.fingerprint = f;
    }
    out.push_back(std::move(k));
  }
  return out;
}

Status Store::Apply(const Context& ctx, const id::ID& source, const std::vector<Op>& ops, Time t) {
  // Taken once, so all rows of a batch carry the same stamp.
  const int64_t at = UnixMilli(t);
  const Bytes src = source.Bytes();
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const Op& op : ops) {
      Status st = Ok();
      switch (op.kind) {
        case OpKind::kInsert:
          // Values are matched by position here and below, so their order must follow the
          // generated parameter struct.
          st = dbgen::InsertFile(ctx, tx,
                                 {op.id.Bytes(), src, op.rel_path, op.size, UnixMilli(op.mtime),
                                  FingerprintBytes(op.fingerprint), op.presence, at, at, at, at, at});
          break;
        case OpKind::kUpdate:
        case OpKind::kMove:
          // One statement serves both kinds: the row is named by its id and the path is just a
          // written value, so a move keeps the row.
          st = dbgen::UpdateFileSeen(ctx, tx,
                                     {op.rel_path, op.size, UnixMilli(op.mtime), FingerprintBytes(op.fingerprint),
                                      op.presence, at, at, op.content_changed, op.id.Bytes()});
          break;
        case OpKind::kMarkMissing:
          // Sent for a row that has just vanished and, in full scans, for one already missing; the
          // operation does not say which.
          st = dbgen::MarkFileMissing(ctx, tx, {at, op.id.Bytes()});
          break;
        case OpKind::kMarkDeleted:
          st = dbgen::MarkFileDeleted(ctx, tx, {at, op.id.Bytes()});
          break;
        default:
          continue;
      }
      // The first failure leaves the transaction with an error, so the rest of the batch is not
      // attempted.
      if (!st) return Fail(Errorf("scanner store: %s: %w", op.rel_path, st.error()));
    }
    return Ok();
  });
}

Status Store::SetFullScan(const Context& ctx, const id::ID& source, Time t) {
  return dbgen::SetSourceFullScan(ctx, db_->Writer(), {UnixMilli(t), source.Bytes()});
}

Status Store::FinishRun(const Context& ctx, const Run& run) {
  const Counters& c = run.counters;
  std::optional<int64_t> finished;
  // A run without an end time passes no value rather than time zero.
  if (run.finished_at) finished = UnixMilli(*run.finished_at);
  return dbgen::FinishScanRun(ctx, db_->Writer(),
                              {run.state, run.abort_reason, c.seen, c.new_files, c.changed, c.moved, c.missing,
                               c.deleted, c.settling, run.errors, finished, run.id.Bytes()});
}

}  // namespace quillmere::scanner::sqlstore
