// Named queries of curation: the files an administrator deletes, and the film titles that
// older builds took raw from file names, read again once.
#pragma once

#include <string>
#include <vector>

#include "dbgen/catalog.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

struct RemovedFileParams {
  int64_t now = 0;
  Bytes id;
};
// A file removed from its disk by an administrator: deleted at that time, whatever its
// presence (the scanner's MarkFileDeleted takes only a missing one); an unknown id changes
// nothing.
Status MarkRemovedFile(const Context& ctx, sqlitedb::DBTX& db, const RemovedFileParams& p);

// A top-level film's file-name title with one of its files on disk.
struct FilenameTitleRow {
  Bytes item_id;
  std::string value;  // JSON text
  std::string rel_path;
};
// Every top-level film's "filename" title, once per present, settling file of the film, by
// film then relative path.
Result<std::vector<FilenameTitleRow>> FilenameTitles(const Context& ctx, sqlitedb::DBTX& db);

struct SetFilenameTitleParams {
  std::string value;  // JSON text
  int64_t collected_at = 0;
  Bytes item_id;
};
Status SetFilenameTitle(const Context& ctx, sqlitedb::DBTX& db, const SetFilenameTitleParams& p);

}  // namespace quillmere::dbgen
