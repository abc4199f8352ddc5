/*
 * Runs the generated remote-control queries with ids passed as raw bytes, and turns the rows back
 * into ids and grants. Reads use the reader handle directly, while Grant and Revoke each wrap one
 * statement in WithTx. Query errors reach the caller unchanged, except that a device without a row
 * is not treated as a failure.
 */
#include "remote/sqlstore/sqlstore.h"

#include "dbgen/remote.h"

namespace quillmere::remote::sqlstore {

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

Result<std::string> Store::DeviceName(const Context& ctx, const id::ID& device) {
  Result<std::string> name = dbgen::RemoteDeviceName(ctx, db_.Reader(), device.Bytes());
  // No row gives success with an empty string, so callers must handle an empty name.
  if (!name && Is(name.error(), sqlitedb::kErrNoRows)) return std::string();
  return name;
}

Result<std::vector<id::ID>> Store::Granted(const Context& ctx, const id::ID& device, const id::ID& granted_by) {
  std::vector<sqlitedb::Bytes> rows =
      TRY(dbgen::RemoteGranted(ctx, db_.Reader(), {.device_id = device.Bytes(), .granted_by = granted_by.Bytes()}));
  std::vector<id::ID> out;
  out.reserve(rows.size());
  // One id that does not convert fails the whole call; a partial list is never returned.
  for (const sqlitedb::Bytes& b : rows) out.push_back(TRY(id::FromBytes(std::span<const uint8_t>(b))));
  return out;
}

Result<std::vector<remote::Grant>> Store::Grants(const Context& ctx, const id::ID& device, const id::ID& granted_by) {
  std::vector<dbgen::RemoteGrantsRow> rows =
      TRY(dbgen::RemoteGrants(ctx, db_.Reader(), {.device_id = device.Bytes(), .granted_by = granted_by.Bytes()}));
  std::vector<remote::Grant> out;
  out.reserve(rows.size());
  // The rows are taken by non-const reference so that the display name can be moved out.
  for (dbgen::RemoteGrantsRow& r : rows) {
    out.push_back(remote::Grant{.account = TRY(id::FromBytes(std::span<const uint8_t>(r.account_id))),
                                .account_name = std::move(r.display_name),
                                .created_at = FromUnixMilli(r.created_at)});
  }
  return out;
}

Status Store::Grant(const Context& ctx, const id::ID& device, const id::ID& account, const id::ID& granted_by,
                    Time at) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) {
    return dbgen::UpsertRemoteGrant(ctx, tx,
                                    {.device_id = device.Bytes(),
                                     .account_id = account.Bytes(),
                                     .granted_by = granted_by.Bytes(),
                                     .created_at = UnixMilli(at)});
  });
}

Result<bool> Store::Revoke(const Context& ctx, const id::ID& device, const id::ID& account,
                           const id::ID& granted_by) {
  int64_t n = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    n = TRY(dbgen::DeleteRemoteGrant(
        ctx, tx, {.device_id = device.Bytes(), .account_id = account.Bytes(), .granted_by = granted_by.Bytes()}));
    return Ok();
  }));
  // Reached only once WithTx has succeeded, so true means the delete is committed. Revoking a
  // grant that does not exist gives false, not an error.
  return n > 0;
}

}  // namespace quillmere::remote::sqlstore
