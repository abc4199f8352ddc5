/*
 * Keeps media analyses in SQLite: it lists the files waiting for one, saves each result and reads
 * it back. Save works in one transaction that first marks the file, matched by the size and time
 * it was picked with, then replaces its tags, streams, chapters and summary row. A file that
 * changed in between ends that transaction, and the caller gets false instead of an error. Streams
 * cross to and from their rows through ToRow and FromRow, which must stay in step.
 */
#include "mediaanalysis/sqlstore/sqlstore.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::mediaanalysis::sqlstore {

namespace {

// The stored reason of an unreadable file: at most 500 bytes of valid UTF-8.
constexpr size_t kMaxError = 500;

// Ends the saving transaction of a file that changed under its analysis; never returned.
const Error kErrChanged = Error::Fixed("file changed during analysis");

// The cast drops anything below a millisecond, so 1999.9 ms gives 1999; durations of an Analysis
// are already rounded to the millisecond and lose nothing.
int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// wpp is a number in the row and a bool in the record, so it is compared with 1: 0 or 2 reads as
// false. The row's file id is dropped, as a Stream does not know its file.
Stream FromRow(const dbgen::MediaStream& r) {
  return Stream{
      .index = r.stream_index,
      .kind = r.kind,
      .codec = r.codec,
      .profile = r.profile,
      .level = r.level,
      .bit_rate = r.bit_rate,
      .width = r.width,
      .height = r.height,
      .frame_rate = r.frame_rate,
      .bit_depth = r.bit_depth,
      .pix_fmt = r.pix_fmt,
      .color_primaries = r.color_primaries,
      .color_transfer = r.color_transfer,
      .color_space = r.color_space,
      .color_range = r.color_range,
      .hdr = r.hdr,
      .dv_profile = r.dv_profile,
      .hdr_peak_nits = r.hdr_peak_nits,
      .interlaced = r.interlaced,
      .wpp = r.wpp == 1,
      .channels = r.channels,
      .channel_layout = r.channel_layout,
      .sample_rate = r.sample_rate,
      .language = r.language,
      .title = r.title,
      .is_default = r.is_default,
      .forced = r.is_forced,
      .hearing_impaired = r.hearing_impaired,
      .subtitle_format = r.subtitle_format,
  };
}

// The file id comes in separately because a Stream carries none. A field added to Stream has to be
// added here and in FromRow, or it silently comes back with its default.
dbgen::MediaStream ToRow(const id::ID& file, const Stream& s) {
  return dbgen::MediaStream{
      .file_id = file.Bytes(),
      .stream_index = s.index,
      .kind = s.kind,
      .codec = s.codec,
      .profile = s.profile,
      .level = s.level,
      .bit_rate = s.bit_rate,
      .width = s.width,
      .height = s.height,
      .frame_rate = s.frame_rate,
      .bit_depth = s.bit_depth,
      .pix_fmt = s.pix_fmt,
      .color_primaries = s.color_primaries,
      .color_transfer = s.color_transfer,
      .color_space = s.color_space,
      .color_range = s.color_range,
      .hdr = s.hdr,
      .dv_profile = s.dv_profile,
      .channels = s.channels,
      .channel_layout = s.channel_layout,
      .sample_rate = s.sample_rate,
      .language = s.language,
      .title = s.title,
      .is_default = s.is_default,
      .is_forced = s.forced,
      .hearing_impaired = s.hearing_impaired,
      .subtitle_format = s.subtitle_format,
      .interlaced = s.interlaced,
      .hdr_peak_nits = s.hdr_peak_nits,
      .wpp = s.wpp ? 1 : 0,
  };
}

// The element type is written mediaanalysis::Pending because inside this class the plain name is
// the counting method.
quillmere::Result<std::vector<mediaanalysis::Pending>> Store::ToAnalyse(const Context& ctx, const id::ID& source,
                                                                        int64_t version, int64_t limit) {
  std::vector<dbgen::FilesToAnalyseRow> rows =
      TRY(dbgen::FilesToAnalyse(ctx, db_->Reader(), {.source_id = source.Bytes(), .parser_version = version,
                                                     .lim = limit}));
  std::vector<mediaanalysis::Pending> out;
  out.reserve(rows.size());
  for (const dbgen::FilesToAnalyseRow& r : rows) {
    // One id that cannot be decoded fails the whole listing; the row is not skipped.
    id::ID file = TRY_WRAP(id::FromBytes(r.id), "analysis store: %w");
    // The size and time noted here return in Result::file, where Save uses them to recognise the
    // file.
    out.push_back({.file_id = file, .rel_path = r.rel_path, .size = r.size_bytes, .mtime = r.mtime});
  }
  return out;
}

// Counts against kParserVersion, so it agrees with ToAnalyse only when that is asked for the same
// version.
quillmere::Result<int64_t> Store::Pending(const Context& ctx, const id::ID& source) {
  return dbgen::CountFilesToAnalyse(ctx, db_->Reader(), {.source_id = source.Bytes(), .parser_version = kParserVersion});
}

quillmere::Result<bool> Store::Save(const Context& ctx, const Result& r) {
  const bool unreadable = !r.unreadable.empty();
  // An unreadable result's analysis is empty; the file still moves to the current version.
  const int64_t version = unreadable ? kParserVersion : r.analysis.parser_version;
  const int64_t at = UnixMilli(r.at);
  const sqlitedb::Bytes file = r.file.file_id.Bytes();
  Status s = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Runs before the other writes, since its row count decides whether they may happen. A file
    // picked at 1000 bytes and recorded at 1200 by now no longer matches, and n is 0.
    int64_t n = TRY(dbgen::MarkFileAnalysed(
        ctx, tx, {.parser_version = version, .now = at, .id = file, .size_bytes = r.file.size, .mtime = r.file.mtime}));
    // Leaving with an error, not Ok, is what keeps the transaction from being completed; the error
    // is turned into false after WithTx.
    if (n == 0) return Fail(kErrChanged);
    // Written even when there are no tags, so those of an earlier analysis do not outlive it.
    std::string tags = "{}";
    if (!r.analysis.tags.empty()) {
      // By default dump throws on text that is not valid UTF-8, which tags read from a file may
      // contain; the replace handler substitutes the bad bytes instead.
      tags = nlohmann::json(r.analysis.tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    TRY(dbgen::SetFileTags(ctx, tx, {.tags = tags, .id = file}));
    // The old rows go first because the new analysis may have fewer: with 5 streams stored and 3
    // found, 2 would otherwise remain. For an unreadable file nothing is inserted afterwards.
    TRY(dbgen::DeleteFileStreams(ctx, tx, file));
    TRY(dbgen::DeleteFileChapters(ctx, tx, file));
    // The reason is made valid UTF-8 before it is cut, as replacing bad bytes can lengthen the
    // text and the limit applies to what is stored.
    TRY(dbgen::UpsertAnalysis(
        ctx, tx,
        {.file_id = file,
         .status = unreadable ? "unreadable" : "ok",
         .error = std::string(strings::TruncateUTF8(strings::ToValidUTF8(r.unreadable), kMaxError)),
         .container = r.analysis.container,
         .duration_ms = Ms(r.analysis.duration),
         .bit_rate = r.analysis.bit_rate,
         .parser_version = version,
         .engine = r.analysis.engine,
         .analyzed_at = at}));
    for (const Stream& st : r.analysis.streams) {
      TRY_WRAP(dbgen::InsertStream(ctx, tx, ToRow(r.file.file_id, st)), "stream %d: %w", st.index);
    }
    // A Chapter has no number of its own, so its place in the list, from 0, becomes its position.
    int64_t position = 0;
    for (const Chapter& c : r.analysis.chapters) {
      TRY(dbgen::InsertChapter(ctx, tx,
                               {.file_id = file,
                                .position = position++,
                                .start_ms = Ms(c.start),
                                .end_ms = Ms(c.end),
                                .title = c.title}));
    }
    return Ok();
  });
  if (!s) {
    // Tested before the general failure: a changed file is an expected outcome, while other errors
    // are returned with the file's path.
    if (Is(s.error(), kErrChanged)) return false;
    return Fail(Errorf("analysis store: %s: %w", r.file.rel_path, s.error()));
  }
  return true;
}

// The summary is read first, so a file never analysed ends here with the query's own error, before
// its streams and chapters are looked up.
quillmere::Result<Stored> Store::Get(const Context& ctx, const id::ID& file) {
  const sqlitedb::Bytes key = file.Bytes();
  dbgen::MediaAnalysis a = TRY(dbgen::GetAnalysis(ctx, db_->Reader(), key));
  std::vector<dbgen::MediaStream> streams = TRY(dbgen::FileStreams(ctx, db_->Reader(), key));
  std::vector<dbgen::MediaChapter> chapters = TRY(dbgen::FileChapters(ctx, db_->Reader(), key));
  Stored out{.status = a.status, .error = a.error, .analyzed_at = FromUnixMilli(a.analyzed_at)};
  out.analysis.container = a.container;
  out.analysis.duration = milliseconds(a.duration_ms);
  out.analysis.bit_rate = a.bit_rate;
  out.analysis.parser_version = a.parser_version;
  out.analysis.engine = a.engine;
  for (const dbgen::MediaStream& s : streams) out.analysis.streams.push_back(FromRow(s));
  for (const dbgen::MediaChapter& c : chapters) {
    out.analysis.chapters.push_back({.start = milliseconds(c.start_ms), .end = milliseconds(c.end_ms), .title = c.title});
  }
  return out;
}

}  // namespace quillmere::mediaanalysis::sqlstore
