// Named queries of media analysis: which files of a source wait for analysis, the guarded
// save of one result (summary, streams, chapters, tags) and the reads of a stored analysis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;

// A row of media_streams. An empty text or a 0 means the engine did not report the value.
struct MediaStream {
  Bytes file_id;
  int64_t stream_index = 0;
  std::string kind;  // video, audio, subtitle, data, attachment
  std::string codec;
  std::string profile;
  int64_t level = 0;
  int64_t bit_rate = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string frame_rate;
  int64_t bit_depth = 0;
  std::string pix_fmt;
  std::string color_primaries;
  std::string color_transfer;
  std::string color_space;
  std::string color_range;
  std::string hdr;  // "", none, hdr10, hlg, dolby_vision
  int64_t dv_profile = 0;
  int64_t channels = 0;
  std::string channel_layout;
  int64_t sample_rate = 0;
  std::string language;
  std::string title;
  bool is_default = false;
  bool is_forced = false;
  bool hearing_impaired = false;
  std::string subtitle_format;  // "", text, bitmap
  bool interlaced = false;
  double hdr_peak_nits = 0;
  int64_t wpp = 0;
};
// The thirty columns in table order.
Status ScanMediaStream(sqlitedb::Rows& rows, MediaStream& s);
using InsertStreamParams = MediaStream;

// A row of media_analyses: at most one per file.
struct MediaAnalysis {
  Bytes file_id;
  std::string status;  // ok, unreadable
  std::string error;   // the engine's reason when unreadable
  std::string container;
  int64_t duration_ms = 0;
  int64_t bit_rate = 0;
  int64_t parser_version = 0;
  std::string engine;
  int64_t analyzed_at = 0;
};
Status ScanMediaAnalysis(sqlitedb::Rows& rows, MediaAnalysis& a);
using UpsertAnalysisParams = MediaAnalysis;

// A row of media_chapters; position counts from 0.
struct MediaChapter {
  Bytes file_id;
  int64_t position = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string title;
};
Status ScanMediaChapter(sqlitedb::Rows& rows, MediaChapter& c);
using InsertChapterParams = MediaChapter;

struct FilesToAnalyseRow {
  Bytes id;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
};
struct FilesToAnalyseParams {
  Bytes source_id;
  int64_t parser_version = 0;
  int64_t lim = 0;
};
struct CountFilesToAnalyseParams {
  Bytes source_id;
  int64_t parser_version = 0;
};
struct MarkFileAnalysedParams {
  int64_t parser_version = 0;
  int64_t now = 0;
  Bytes id;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
};
struct SetFileTagsParams {
  std::string tags;  // a JSON object, "{}" when none
  Bytes id;
};

// The files of a source waiting for analysis below a parser version: present, or still
// arriving by download; first seen first, then by id.
Result<std::vector<FilesToAnalyseRow>> FilesToAnalyse(const Context& ctx, sqlitedb::DBTX& db,
                                                      const FilesToAnalyseParams& p);
Result<int64_t> CountFilesToAnalyse(const Context& ctx, sqlitedb::DBTX& db, const CountFilesToAnalyseParams& p);
// Raises the file's analysis version while its size and time are those analysed and it
// still qualifies; 0 rows: it changed meanwhile.
Result<int64_t> MarkFileAnalysed(const Context& ctx, sqlitedb::DBTX& db, const MarkFileAnalysedParams& p);
Status SetFileTags(const Context& ctx, sqlitedb::DBTX& db, const SetFileTagsParams& p);
Status DeleteFileStreams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
Status DeleteFileChapters(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
Status UpsertAnalysis(const Context& ctx, sqlitedb::DBTX& db, const UpsertAnalysisParams& p);
Status InsertStream(const Context& ctx, sqlitedb::DBTX& db, const InsertStreamParams& p);
Status InsertChapter(const Context& ctx, sqlitedb::DBTX& db, const InsertChapterParams& p);
// sqlitedb::kErrNoRows for a file never analysed.
Result<MediaAnalysis> GetAnalysis(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
Result<std::vector<MediaStream>> FileStreams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);
Result<std::vector<MediaChapter>> FileChapters(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id);

}  // namespace quillmere::dbgen
