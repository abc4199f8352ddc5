// The media-analysis store over SQLite: one summary row, the streams and the chapters of
// each analysed file, saved only for the file as it was analysed.
#pragma once

#include <memory>
#include <vector>

#include "dbgen/analysis.h"
#include "mediaanalysis/mediaanalysis.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::mediaanalysis::sqlstore {

// One file's stored analysis.
struct Stored {
  std::string status;  // "ok" or "unreadable"
  std::string error;
  Time analyzed_at;
  Analysis analysis;  // its tags are not read back
};

class Store final : public mediaanalysis::Store {
 public:
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  quillmere::Result<bool> Save(const Context& ctx, const Result& r) override;
  quillmere::Result<std::vector<mediaanalysis::Pending>> ToAnalyse(const Context& ctx, const id::ID& source,
                                                                   int64_t version, int64_t limit) override;
  // The number of files ToAnalyse would give at the current parser version, without limit.
  quillmere::Result<int64_t> Pending(const Context& ctx, const id::ID& source);
  // sqlitedb::kErrNoRows, unchanged, for a file never analysed.
  quillmere::Result<Stored> Get(const Context& ctx, const id::ID& file);

 private:
  sqlitedb::DB* db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

// A stored stream row as the record every reader uses (a flag is true only for 1), and back.
Stream FromRow(const dbgen::MediaStream& r);
dbgen::MediaStream ToRow(const id::ID& file, const Stream& s);

}  // namespace quillmere::mediaanalysis::sqlstore
