// Trailers in the store: a work's extras with their file facts, the files a library's local
// trailers are linked from and the links replaced as a whole, and a provider's videos with
// the record of each ask.
#include "base/strings.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/browse.h"
#include "dbgen/trailers.h"
#include "mediaanalysis/sqlstore/sqlstore.h"

namespace quillmere::catalog::sqlstore {

namespace {

// TRY leaves the function at the first id that cannot be read, so one bad row fails the whole
// list.
Result<std::vector<LocalFile>> ToLocalFiles(const std::vector<dbgen::LibraryFileRow>& rows) {
  std::vector<LocalFile> out;
  out.reserve(rows.size());
  for (const dbgen::LibraryFileRow& r : rows) {
    // An empty root_id becomes the zero id instead of an error, since a trailer candidate belongs
    // to no work yet; the other two ids must be readable.
    out.push_back({.file_id = TRY(id::FromBytes(r.file_id)),
                   .source_id = TRY(id::FromBytes(r.source_id)),
                   .root_id = r.root_id.empty() ? id::ID() : TRY(id::FromBytes(r.root_id)),
                   .rel_path = r.rel_path});
  }
  return out;
}

}  // namespace

Result<std::vector<Trailer>> Store::TrailersOf(const Context& ctx, const id::ID& item) const {
  std::vector<dbgen::TrailersOfRow> rows = TRY(dbgen::TrailersOf(ctx, db_->Reader(), IdBytes(item)));
  std::vector<Trailer> out;
  out.reserve(rows.size());
  for (dbgen::TrailersOfRow& r : rows) {
    // The file columns are optional, as a provider's video has no file: missing text becomes empty
    // and missing numbers 0.
    Trailer t{.id = TRY(id::FromBytes(r.id)),
              .item_id = TRY(id::FromBytes(r.item_id)),
              .kind = std::move(r.kind),
              .source = std::move(r.source),
              .name = std::move(r.name),
              .language = r.language.value_or(""),
              .youtube = r.external_key.value_or(""),
              .official = r.official,
              .position = r.position,
              .source_root = r.root_path.value_or(""),
              .rel_path = r.rel_path.value_or(""),
              .present = r.presence == "present",
              .online = r.source_state == "online",
              .mtime = r.mtime.value_or(0),
              .size = r.size_bytes.value_or(0),
              .container = r.container.value_or(""),
              .duration = std::chrono::milliseconds(r.duration_ms.value_or(0))};
    if (r.file_id) t.file_id = TRY(id::FromBytes(*r.file_id));
    // Each local trailer costs one more query. The order of the streams matters later:
    // Service::TrailersOf shows the first video and the first audio stream.
    if (t.source == "local" && r.file_id) {
      std::vector<dbgen::MediaStream> streams = TRY(dbgen::StreamsOfFiles(ctx, db_->Reader(), {*r.file_id}));
      for (const dbgen::MediaStream& s : streams) t.streams.push_back(mediaanalysis::sqlstore::FromRow(s));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::pair<std::vector<LocalFile>, std::vector<LocalFile>>> Store::TrailerFiles(const Context& ctx,
                                                                                      const id::ID& library) const {
  std::vector<dbgen::LibraryFileRow> extras = TRY(dbgen::LibraryExtraFiles(ctx, db_->Reader(), IdBytes(library)));
  // Without extras there is nothing to link, so the works are not read. An empty second list
  // therefore does not mean that the library has no works.
  if (extras.empty()) return std::pair<std::vector<LocalFile>, std::vector<LocalFile>>();
  std::vector<dbgen::LibraryFileRow> works = TRY(dbgen::LibraryWorkFiles(ctx, db_->Reader(), IdBytes(library)));
  // Extras come first and works second; both lists have the same type, so the compiler would not
  // notice a swap.
  return std::pair(TRY(ToLocalFiles(extras)), TRY(ToLocalFiles(works)));
}

Status Store::ReplaceLocalTrailers(const Context& ctx, const id::ID& library, const std::vector<LocalTrailer>& links,
                                   Time now) const {
  // The files that remain linked are handed to the delete, so that it can spare their rows and a
  // trailer keeps its public id between passes.
  std::vector<id::ID> keep;
  keep.reserve(links.size());
  for (const LocalTrailer& l : links) keep.push_back(l.file_id);
  // Delete and upserts share one transaction, so that a failure halfway does not leave the library
  // with part of its links.
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    if (Status s = dbgen::DeleteLocalTrailers(ctx, tx, {IdBytes(library), LibsArg(keep)}); !s)
      return Fail(Wrap("old trailers", s.error()));
    for (const LocalTrailer& l : links) {
      // The id made here is meant for a new row; a file that already has one keeps its own.
      Status s = dbgen::UpsertLocalTrailer(ctx, tx,
                                           {.id = IdBytes(id::NewAt(now)),
                                            .item_id = IdBytes(l.item_id),
                                            .kind = l.kind,
                                            .file_id = IdBytes(l.file_id),
                                            .name = l.name,
                                            .created_at = UnixMilli(now)});
      if (!s) return Fail(Wrap("trailer", s.error()));
    }
    return Ok();
  });
}

Result<std::vector<VideoRef>> Store::VideosToAsk(const Context& ctx, const id::ID& library, std::string_view provider,
                                                 Time retry_before, int64_t limit) const {
  std::vector<dbgen::VideosToAskRow> rows =
      TRY(dbgen::VideosToAsk(ctx, db_->Reader(),
                             {.library_id = IdBytes(library),
                              .provider = std::string(provider),
                              .retry_before = UnixMilli(retry_before),
                              .lim = limit}));
  std::vector<VideoRef> out;
  out.reserve(rows.size());
  // One unreadable id or kind fails the whole batch.
  for (const dbgen::VideosToAskRow& r : rows)
    out.push_back({.item_id = TRY(id::FromBytes(r.item_id)), .kind = TRY(ParseKind(r.kind)), .external_id = r.external_id});
  return out;
}

Status Store::ReplaceVideos(const Context& ctx, const VideoRef& work, std::string_view provider,
                            const std::vector<metadata::Video>& videos, Time now) const {
  const sqlitedb::Bytes item = IdBytes(work.item_id);
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The delete is bound to the work and this provider, so videos from another provider stay.
    if (Status s = dbgen::DeleteVideos(ctx, tx, {item, std::string(provider)}); !s)
      return Fail(Wrap("old videos", s.error()));
    // An empty list is valid: the old videos go and only the ask is recorded. The index becomes
    // the position, so the provider's first video gets 0, and the stable SortTrailers keeps that
    // order among equals.
    for (size_t i = 0; i < videos.size(); i++) {
      const metadata::Video& v = videos[i];
      Status s = dbgen::InsertVideo(
          ctx, tx,
          {.id = IdBytes(id::NewAt(now)),
           .item_id = item,
           .kind = v.kind,
           .external_key = v.key,
           .language = v.language.empty() ? std::nullopt : std::optional<std::string>(v.language),
           .name = v.name,
           .official = v.official,
           .provider = std::string(provider),
           .position = static_cast<int64_t>(i),
           .created_at = UnixMilli(now)});
      if (!s) return Fail(Wrap("video", s.error()));
    }
    // Written even when there are no videos. Without it the work would stay due and the loop in
    // Matcher::SyncVideos would get it again and again. The external id is kept too, so that a
    // work matched to another id is asked anew.
    Status s = dbgen::UpsertVideoSync(ctx, tx, {item, std::string(provider), work.external_id, UnixMilli(now)});
    if (!s) return Fail(Wrap("video check", s.error()));
    return Ok();
  });
}

}  // namespace quillmere::catalog::sqlstore
