#include "dbgen/analysis.h"

namespace quillmere::dbgen {

Status ScanMediaStream(sqlitedb::Rows& rows, MediaStream& s) {
  return rows.Scan(s.file_id, s.stream_index, s.kind, s.codec, s.profile, s.level, s.bit_rate, s.width, s.height,
                   s.frame_rate, s.bit_depth, s.pix_fmt, s.color_primaries, s.color_transfer, s.color_space,
                   s.color_range, s.hdr, s.dv_profile, s.channels, s.channel_layout, s.sample_rate, s.language,
                   s.title, s.is_default, s.is_forced, s.hearing_impaired, s.subtitle_format, s.interlaced,
                   s.hdr_peak_nits, s.wpp);
}

}  // namespace quillmere::dbgen
