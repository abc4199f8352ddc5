/*
 * Stores the inbox and the push targets in SQLite through the dbgen queries. Writes run in a
 * transaction and reads use the database's reader. Ids are stored as bytes, times as Unix
 * milliseconds and parameters as JSON text, and List and For turn them back and check them. A
 * phone's key is stored only sealed: Put seals it and For opens it, both with the associated data
 * from KeyAD.
 */
#include "notify/sqlstore/sqlstore.h"

#include "dbgen/notify.h"

namespace quillmere::notify::sqlstore {

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

std::shared_ptr<Targets> NewTargets(sqlitedb::DB& db, std::shared_ptr<const secretbox::Box> box) {
  return std::make_shared<Targets>(db, std::move(box));
}

// Ties a sealed key to its table, column and device, so it does not open in another device's row.
// Put and For must build the same value: changing either name would make the keys already stored
// impossible to open.
secretbox::Bytes KeyAD(const id::ID& device) {
  return secretbox::AD("push_targets", "key_sealed", std::span<const uint8_t>(device.Raw()));
}

namespace {

Result<id::ID> IDOf(const sqlitedb::Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

}  // namespace

Result<bool> Store::Add(const Context& ctx, const Notification& n) {
  // Starting from an object makes empty parameters "{}"; a null would be refused by List.
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [k, v] : n.params) params[k] = v;
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8. That becomes an ordinary error here, before
    // anything is written.
    text = params.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("notify: params: %w", Error::New(e.what())));
  }
  dbgen::Notification row{.id = n.id.Bytes(),
                          .account_id = n.account ? std::optional(n.account->Bytes()) : std::nullopt,
                          .kind = n.kind,
                          .params = std::move(text),
                          .dedupe_key = n.key,
                          .at = UnixMilli(n.at)};
  int64_t inserted = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // This TRY returns from the lambda, not from Add; the outer one then passes the error on. The
    // lambda can return only a Status, so the count leaves through the captured variable.
    inserted = TRY(dbgen::InsertNotification(ctx, tx, row));
    return Ok();
  }));
  return inserted > 0;
}

Result<std::vector<Notification>> Store::List(const Context& ctx, const id::ID& account, bool admin,
                                              const id::ID& after, int limit) {
  std::vector<dbgen::Notification> rows = TRY(dbgen::ListNotifications(
      ctx, db_.Reader(), {.account_id = account.Bytes(), .admin = admin, .after = after.Bytes(), .limit = limit}));
  std::vector<Notification> out;
  out.reserve(rows.size());
  for (dbgen::Notification& r : rows) {
    Notification n{.id = TRY(IDOf(r.id)), .kind = std::move(r.kind), .key = std::move(r.dedupe_key),
                   .at = FromUnixMilli(r.at)};
    if (r.account_id) n.account = TRY(IDOf(*r.account_id));
    // With exceptions turned off, text that does not parse yields a discarded value, which is not
    // an object either, so one check covers both cases.
    nlohmann::json params = nlohmann::json::parse(r.params, nullptr, false);
    if (!params.is_object()) return Fail(Errorf("notify: params of %s: not a JSON object", n.id.String()));
    for (const auto& [k, v] : params.items()) {
      // One bad row fails the whole list: {"n":"3"} is accepted, {"n":3} is not.
      if (!v.is_string()) return Fail(Errorf("notify: params of %s: %q is not a text", n.id.String(), k));
      n.params[k] = v.get<std::string>();
    }
    out.push_back(std::move(n));
  }
  return out;
}

Result<int64_t> Store::Purge(const Context& ctx, Time before) {
  int64_t removed = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    removed = TRY(dbgen::PurgeNotifications(ctx, tx, UnixMilli(before)));
    return Ok();
  }));
  return removed;
}

Result<std::vector<Target>> Targets::For(const Context& ctx, const std::optional<id::ID>& account) {
  const int64_t now = UnixMilli(Now());
  std::vector<dbgen::PushTargetRow> rows =
      account ? TRY(dbgen::PushTargetsOfAccount(ctx, db_.Reader(), {.now = now, .account_id = account->Bytes()}))
              : TRY(dbgen::PushTargetsOfRole(ctx, db_.Reader(), {.now = now, .role = "admin"}));
  std::vector<Target> out;
  out.reserve(rows.size());
  for (dbgen::PushTargetRow& r : rows) {
    Target t{.device = TRY(IDOf(r.device_id)), .account = TRY(IDOf(r.account_id)), .handle = std::move(r.handle)};
    // The device id has to be decoded first, as the associated data is made from it. A key that
    // does not open fails the whole call, so no targets are returned at all.
    t.key = TRY_WRAP(box_->Open(r.key_sealed, KeyAD(t.device)), "notify: push target key: %w");
    out.push_back(std::move(t));
  }
  return out;
}

Status Targets::Put(const Context& ctx, const Target& t) {
  // Sealed before the transaction begins, so a failure here leaves the database untouched.
  secretbox::Bytes sealed = TRY(box_->Seal(t.key, KeyAD(t.device)));
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::UpsertPushTarget(ctx, tx,
                                   {.device_id = t.device.Bytes(),
                                    .account_id = t.account.Bytes(),
                                    .handle = t.handle,
                                    .key_sealed = sealed,
                                    .created_at = UnixMilli(Now())});
  });
}

Status Targets::Remove(const Context& ctx, const id::ID& device) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) { return dbgen::DeletePushTarget(ctx, tx, device.Bytes()); });
}

}  // namespace quillmere::notify::sqlstore
