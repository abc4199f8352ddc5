// Named queries of media analysis: the stored description of a file's streams.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace quillmere::dbgen
