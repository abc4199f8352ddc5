// Named queries of history retention: each deletes, in one statement, at most `max` rows
// of one history table older than the cut-off (the daily maintenance job repeats it while
// a statement deletes `max` rows, so no single write holds the writer for long).
#pragma once

#include <cstdint>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// The parameters every retention statement takes.
struct PurgeBeforeParams {
  int64_t cutoff = 0;  // Unix milliseconds
  int64_t max = 2000;
};

// Sessions revoked or expired (idle or absolute) before the cut-off and last used before it.
Result<int64_t> PurgeDeadSessions(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);
// Devices last seen before the cut-off that no session refers to any more.
Result<int64_t> PurgeIdleDevices(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);
Result<int64_t> PurgeAuditEvents(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);
// Playback sessions that ended before the cut-off (a running one has no end and stays).
Result<int64_t> PurgePlaybackSessions(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);
// Guardian events acknowledged or resolved, from before the cut-off.
Result<int64_t> PurgeGuardianSettled(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);
// Guardian events of severity "info" from before the cut-off.
Result<int64_t> PurgeGuardianInfo(const Context& ctx, sqlitedb::DBTX& db, const PurgeBeforeParams& p);

}  // namespace quillmere::dbgen
