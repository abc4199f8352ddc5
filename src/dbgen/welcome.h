// Named queries of the welcome module: the newcomers' speed measurements (welcome_checks).
#pragma once

#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct InsertWelcomeCheckParams {
  sqlitedb::Bytes account_id;
  int64_t at = 0;
  int64_t down_bps = 0;
  int64_t rtt_ms = 0;
  std::string network;
  std::string device;
};

struct TrimWelcomeChecksParams {
  sqlitedb::Bytes account_id;
  int64_t keep = 0;
};

// The newest measurement of an account, with its display name.
struct LatestWelcomeChecksRow {
  sqlitedb::Bytes account_id;
  int64_t at = 0;
  int64_t down_bps = 0;
  int64_t rtt_ms = 0;
  std::string network;
  std::string device;
  std::string display_name;
};

Status InsertWelcomeCheck(const Context& ctx, sqlitedb::DBTX& db, const InsertWelcomeCheckParams& p);
// Deletes the account's rows but its keep newest (greatest at, then greatest id).
Status TrimWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db, const TrimWelcomeChecksParams& p);
// The newest row of every account that has one, newest first, at most 1000.
Result<std::vector<LatestWelcomeChecksRow>> LatestWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db);
Status PurgeWelcomeChecks(const Context& ctx, sqlitedb::DBTX& db);

}  // namespace quillmere::dbgen
