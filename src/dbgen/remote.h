// Named queries of remote control: the accounts a TV's signed-in account allowed to drive it
// (remote_grants), and the device names shown with commands and TVs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct RemoteGrantedParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes granted_by;
};

// One grant with the allowed account's display name.
struct RemoteGrantsRow {
  sqlitedb::Bytes account_id;
  std::string display_name;
  int64_t created_at = 0;
};

struct UpsertRemoteGrantParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes granted_by;
  int64_t created_at = 0;
};

struct DeleteRemoteGrantParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes granted_by;
};

// The device's name (kErrNoRows when there is no such device).
Result<std::string> RemoteDeviceName(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& device_id);
// The accounts allowed on the device by granted_by.
Result<std::vector<sqlitedb::Bytes>> RemoteGranted(const Context& ctx, sqlitedb::DBTX& db, const RemoteGrantedParams& p);
// The same grants with names, oldest first.
Result<std::vector<RemoteGrantsRow>> RemoteGrants(const Context& ctx, sqlitedb::DBTX& db, const RemoteGrantedParams& p);
// One grant per device and account: a second acceptance takes the new granted_by and time.
Status UpsertRemoteGrant(const Context& ctx, sqlitedb::DBTX& db, const UpsertRemoteGrantParams& p);
// Deletes the grant only when granted_by gave it; the number of rows deleted.
Result<int64_t> DeleteRemoteGrant(const Context& ctx, sqlitedb::DBTX& db, const DeleteRemoteGrantParams& p);

}  // namespace quillmere::dbgen
