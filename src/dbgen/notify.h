// Named queries of the notification inbox (notifications) and of the phones it pushes to
// (push_targets).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct Notification {
  sqlitedb::Bytes id;
  std::optional<sqlitedb::Bytes> account_id;
  std::string kind;
  std::string params;
  std::string dedupe_key;
  int64_t at = 0;
};
Status ScanNotification(sqlitedb::Rows& rows, Notification& n);

struct ListNotificationsParams {
  sqlitedb::Bytes account_id;
  bool admin = false;
  sqlitedb::Bytes after;
  int64_t limit = 0;
};

struct UpsertPushTargetParams {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes account_id;
  std::string handle;
  sqlitedb::Bytes key_sealed;
  int64_t created_at = 0;
};

// One target as the pusher reads it (created_at left out).
struct PushTargetRow {
  sqlitedb::Bytes device_id;
  sqlitedb::Bytes account_id;
  std::string handle;
  sqlitedb::Bytes key_sealed;
};

struct PushTargetsOfAccountParams {
  int64_t now = 0;
  sqlitedb::Bytes account_id;
};

struct PushTargetsOfRoleParams {
  int64_t now = 0;
  std::string role;
};

// Inserts one notification unless its dedupe key exists; 1 when inserted, 0 otherwise.
Result<int64_t> InsertNotification(const Context& ctx, sqlitedb::DBTX& db, const Notification& n);
// The account's notifications (and, with admin, those of no account) newer than after,
// newest first.
Result<std::vector<Notification>> ListNotifications(const Context& ctx, sqlitedb::DBTX& db,
                                                    const ListNotificationsParams& p);
// Removes the notifications added strictly before the time; the number removed.
Result<int64_t> PurgeNotifications(const Context& ctx, sqlitedb::DBTX& db, int64_t before);
// One target per device: registering again replaces handle, key, account and time.
Status UpsertPushTarget(const Context& ctx, sqlitedb::DBTX& db, const UpsertPushTargetParams& p);
Status DeletePushTarget(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& device_id);
// The targets of an active account whose device has a live session of that account.
Result<std::vector<PushTargetRow>> PushTargetsOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                        const PushTargetsOfAccountParams& p);
// The same for every active account of a role.
Result<std::vector<PushTargetRow>> PushTargetsOfRole(const Context& ctx, sqlitedb::DBTX& db,
                                                     const PushTargetsOfRoleParams& p);

}  // namespace quillmere::dbgen
