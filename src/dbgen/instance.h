// Named queries of server_instance: the one row (id 1) that describes this installation.
#pragma once

#include <string>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct GetInstanceRow {
  sqlitedb::Bytes instance_id;
  int64_t created_at = 0;
  int64_t last_started_at = 0;
  std::string last_version;
};

struct CreateInstanceParams {
  sqlitedb::Bytes instance_id;
  int64_t created_at = 0;
  int64_t last_started_at = 0;
  std::string last_version;
};

struct TouchInstanceParams {
  int64_t last_started_at = 0;
  std::string last_version;
};

Result<GetInstanceRow> GetInstance(const Context& ctx, sqlitedb::DBTX& db);
Status CreateInstance(const Context& ctx, sqlitedb::DBTX& db, const CreateInstanceParams& p);
// Changes nothing (and reports nothing) on a database without the row.
Status TouchInstance(const Context& ctx, sqlitedb::DBTX& db, const TouchInstanceParams& p);

}  // namespace quillmere::dbgen
