// The detail page's reads: a file's chapters and its skippable markers.
#include "catalog/detail.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/analysis.h"
#include "dbgen/browse.h"

namespace quillmere::catalog::sqlstore {

// Both reads take one file's rows in the order the query gives them and move them into the
// catalogue's own types, so a file without rows gives an empty list and a failed query returns its
// error.
Result<std::vector<ChapterView>> Store::Chapters(const Context& ctx, const id::ID& file) const {
  std::vector<dbgen::MediaChapter> rows = TRY(dbgen::FileChapters(ctx, db_->Reader(), IdBytes(file)));
  std::vector<ChapterView> out;
  out.reserve(rows.size());
  for (dbgen::MediaChapter& c : rows) out.push_back({.start_ms = c.start_ms, .end_ms = c.end_ms, .title = std::move(c.title)});
  return out;
}

// The kind is passed on as the stored text, without a check against known kinds.
Result<std::vector<Marker>> Store::Markers(const Context& ctx, const id::ID& file) const {
  std::vector<dbgen::FileMarkersRow> rows = TRY(dbgen::FileMarkers(ctx, db_->Reader(), IdBytes(file)));
  std::vector<Marker> out;
  out.reserve(rows.size());
  for (dbgen::FileMarkersRow& m : rows) out.push_back({.kind = std::move(m.kind), .start_ms = m.start_ms, .end_ms = m.end_ms});
  return out;
}

}  // namespace quillmere::catalog::sqlstore
