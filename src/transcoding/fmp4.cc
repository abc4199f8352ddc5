// Part playlists (reading, joining, writing in one step) and the track times of
// fragmented-MP4 files, read from untrusted bytes: every size is checked against what
// remains before it is used, and every product of values read is made in 128 bits.
#include "transcoding/fmp4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "storage/sharedfile/sharedfile.h"

namespace quillmere::transcoding {

namespace {

// ParsePlaylist stops at a longer line and returns what it has read up to there.
constexpr size_t kLongestLine = 64 << 10;
constexpr std::string_view kTargetDuration = "#EXT-X-TARGETDURATION:";
const Error kErrNoSample = Error::New("transcoding: no sample of the track in the segment");

using Wide = __int128;

// Reads a big-endian number; the caller must have checked that at + 4 bytes exist. The cast
// through unsigned char keeps a byte of 0x80 or more from being sign-extended.
uint32_t U32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
uint64_t U64(std::string_view b, size_t at) { return uint64_t{U32(b, at)} << 32 | U32(b, at + 4); }
// The first word of these boxes is one version byte and 24 flag bits, so 0x01000205 gives
// 0x000205.
uint32_t Flags(std::string_view b) { return U32(b, 0) & 0xFFFFFF; }

// Whole text as a number, nothing before or after it.
template <typename T>
bool ReadNumber(std::string_view s, T& out) {
  // On a partial match such as "12a", out already holds 12 although the answer is false, so
  // callers must look at the result first.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A duration of segment: seconds rounded to the microsecond (halves away from zero); 0 for
// a negative, unreadable or absurdly long value.
Duration SegmentDuration(std::string_view text) {
  double secs = 0;
  // from_chars also accepts "inf" and "nan" for a double, hence the test for a finite value before
  // the arithmetic.
  if (!ReadNumber(strings::TrimSpace(text), secs) || !std::isfinite(secs) || secs < 0) return Duration{0};
  const double us = std::round(secs * 1e6);
  if (us >= 9e15) return Duration{0};  // beyond what nanoseconds hold
  return microseconds(static_cast<int64_t>(us));
}

// ⌈seconds − 0.0005⌉ of a segment duration.
int64_t TargetOf(Duration d) {
  // Works in nanoseconds with integer rounding up: 4.0004 s becomes 3999900000 and gives 4, while
  // 4.0006 s becomes 4000100000 and gives 5.
  const int64_t v = d.count() - 500000;
  return v > 0 ? (v + 999999999) / 1000000000 : 0;
}

// The timescale must not be 0, which TrackOf ensures. 45000 units at 90000 per second give
// 500000000 ns; a result outside 64 bits is clamped to the nearest limit instead of wrapping.
Duration FromUnits(Wide v, uint32_t timescale) {
  Wide ns = v * 1000000000 / timescale;
  constexpr Wide kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  return Duration{static_cast<int64_t>(std::clamp(ns, kMin, kMax))};
}

// A plain file name: no folder, not "." or "..".
bool PlainName(std::string_view n) { return !n.empty() && n != "." && n != ".." && path::Base(n) == n; }

}  // namespace

// --- Part playlists ---

std::string PlaylistName(int n) { return n > 0 ? Sprintf("part%d.m3u8", n) : "index.m3u8"; }
std::string InitName(int n) { return n > 0 ? Sprintf("init%d.mp4", n) : "init.mp4"; }

Duration PlaylistPart::Total() const {
  Duration d{0};
  for (const PlaylistSeg& s : segs) d += s.dur;
  return d;
}

// The "seg" and ".m4s" ends are each optional, but what is left must be a number as a whole.
// StepDown takes -1 as a part that cannot be continued.
int64_t PlaylistPart::LastNumber() const {
  if (segs.empty()) return -1;
  std::string_view n = segs.back().uri;
  if (n.starts_with("seg")) n.remove_prefix(3);
  if (n.ends_with(".m4s")) n.remove_suffix(4);
  int64_t v = 0;
  return ReadNumber(n, v) ? v : -1;
}

// Tags wait in pending until an address line claims them. Tags at the end with no address after
// them are dropped, so a segment without its address line yet does not count.
PlaylistPart ParsePlaylist(std::string_view bytes) {
  PlaylistPart p;
  std::vector<std::string> pending;
  Duration dur{0};
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    // Without a newline nl is npos, and the whole rest is taken as the last line.
    std::string_view raw = bytes.substr(0, nl);
    if (raw.size() > kLongestLine) break;
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    std::string_view line = strings::TrimSpace(raw);
    if (line.empty()) continue;
    if (line == "#EXT-X-ENDLIST") {
      p.ended = true;
    } else if (line.starts_with("#EXT-X-MAP:")) {
      p.map_line = line;
    } else if (line.starts_with("#EXTINF:")) {
      // The number ends at the comma, or at the line's end when there is none. The line itself is
      // also kept as a tag, so JoinPlaylist writes it back unchanged apart from trimmed spaces.
      std::string_view rest = line.substr(8);
      dur = SegmentDuration(rest.substr(0, rest.find(',')));
      pending.emplace_back(line);
    } else if (!line.starts_with("#")) {
      p.segs.push_back(PlaylistSeg{std::move(pending), std::string(line), dur});
      // A moved-from vector has no guaranteed content, so it is cleared before it is used again.
      // Resetting dur gives an address without its own "#EXTINF:" the duration 0.
      pending.clear();
      dur = Duration{0};
    } else if (p.map_line.empty() && p.segs.empty() && pending.empty()) {
      p.header.emplace_back(line);
    } else {
      pending.emplace_back(line);
    }
  }
  return p;
}

std::string JoinPlaylist(const std::vector<PlaylistPart>& parts) {
  if (parts.empty()) return "";
  int64_t target = 0;
  for (const PlaylistPart& p : parts) {
    for (const std::string& h : p.header) {
      int64_t v = 0;
      // Both the declared targets and the measured segments count: a declared 4 with a segment of
      // 5.2 s gives 6. An unreadable declaration is passed over.
      if (std::string_view(h).starts_with(kTargetDuration) && ReadNumber(std::string_view(h).substr(kTargetDuration.size()), v)) {
        target = std::max(target, v);
      }
    }
    for (const PlaylistSeg& s : p.segs) target = std::max(target, TargetOf(s.dur));
  }
  std::string out;
  auto line = [&out](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  for (const std::string& h : parts.front().header) {
    // The target is replaced where the first part's header has it; a header without that line gets
    // none.
    if (std::string_view(h).starts_with(kTargetDuration)) {
      line(std::string(kTargetDuration) + std::to_string(target));
    } else {
      line(h);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const PlaylistPart& p = parts[i];
    if (i > 0) {
      if (p.segs.empty()) break;
      line("#EXT-X-DISCONTINUITY");
    }
    // Each part has its own initialisation section, so its map line must come after the
    // discontinuity and before its segments.
    if (!p.map_line.empty()) line(p.map_line);
    for (const PlaylistSeg& s : p.segs) {
      for (const std::string& t : s.tags) line(t);
      line(s.uri);
    }
  }
  if (parts.back().ended) line("#EXT-X-ENDLIST");
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // The playlist is rebuilt from the parts whenever it is lost, so it is not synced; the
  // temporary name is made anew, never followed through a link left under it.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name has reappeared since the unlink, rather than writing
  // into a file made by someone else.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathErrno("open", tmp, errno));
  // One write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
  // is simply repeated.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error err = Error::PathErrno("write", tmp, errno);
      ::close(fd);
      return Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // A close can report a late write error. The rename comes after it, so path keeps its old
  // content on each failure up to here.
  if (::close(fd) != 0) return Fail(Error::PathErrno("close", tmp, errno));
  return sharedfile::Rename(tmp, path);
}

// --- Boxes and track times ---

void Boxes(std::string_view b, const std::function<bool(std::string_view, std::string_view)>& visit) {
  // Eight bytes are the smallest header: a 32-bit size, which counts the header too, and a
  // four-letter type. The views passed to visit point into the caller's bytes.
  while (b.size() >= 8) {
    uint64_t size = U32(b, 0);
    uint64_t header = 8;
    // Size 1 announces a 64-bit size after the type, and size 0 a box that reaches to the end.
    // With size 1 but fewer than 16 bytes left, size stays 1 and the check below ends the walk.
    if (size == 1 && b.size() >= 16) {
      size = U64(b, 8);
      header = 16;
    } else if (size == 0) {
      size = b.size();
    }
    // A size below the header would make the body length wrap around, and a size beyond the rest
    // would leave the buffer.
    if (size < header || size > b.size()) return;
    if (!visit(b.substr(4, 4), b.substr(header, size - header))) return;
    b.remove_prefix(size);
  }
}

// Searches one level only; nested boxes are reached by calling it again on the body found. The
// result is a view and must not outlive bytes.
std::optional<std::string_view> Child(std::string_view bytes, std::string_view type) {
  std::optional<std::string_view> found;
  Boxes(bytes, [&](std::string_view t, std::string_view body) {
    if (t != type) return true;
    found = body;
    return false;
  });
  return found;
}

Result<TrackInfo> TrackOf(std::string_view init, std::string_view handler) {
  TrackInfo info;
  std::optional<std::string_view> moov = Child(init, "moov");
  if (moov && handler.size() == 4) {
    Boxes(*moov, [&](std::string_view type, std::string_view trak) {
      if (type != "trak") return true;
      std::optional<std::string_view> mdia = Child(trak, "mdia");
      if (!mdia) return true;
      std::optional<std::string_view> hdlr = Child(*mdia, "hdlr");
      // The handler type follows four bytes of version and flags and four more bytes.
      if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != handler) return true;
      std::optional<std::string_view> tkhd = Child(trak, "tkhd"), mdhd = Child(*mdia, "mdhd");
      // Answering true moves on to the next "trak", so an incomplete track does not hide a later
      // complete one. 24 bytes cover the furthest read below, at offset 20.
      if (!tkhd || !mdhd || tkhd->size() < 24 || mdhd->size() < 24) return true;
      // Version 1 stores two 64-bit times before this field (4 + 8 + 8 = 20), version 0 two 32-bit
      // ones (4 + 4 + 4 = 12). The timescale in "mdhd" sits at the same offsets.
      info.id = U32(*tkhd, (*tkhd)[0] == 1 ? 20 : 12);
      info.timescale = U32(*mdhd, (*mdhd)[0] == 1 ? 20 : 12);
      return false;
    });
    if (std::optional<std::string_view> mvex = Child(*moov, "mvex")) {
      Boxes(*mvex, [&](std::string_view type, std::string_view trex) {
        if (type != "trex" || trex.size() < 16 || U32(trex, 4) != info.id) return true;
        info.default_duration = U32(trex, 12);
        return false;
      });
    }
  }
  // An id of 0 means no track matched; a timescale of 0 would make FromUnits divide by zero.
  if (info.id == 0 || info.timescale == 0) return Fail(kErrNoSample);
  return info;
}

Result<TrackTimes> ReadTrackTimes(const std::string& init_path, const std::string& segment_path,
                                  std::string_view handler) {
  const std::string init = TRY(sharedfile::ReadFile(init_path));
  const std::string seg = TRY(sharedfile::ReadFile(segment_path));
  const TrackInfo track = TRY(TrackOf(init, handler));
  bool any = false;
  Wide first_dts = 0, min_pts = 0, pts_end = 0, dts_end = 0;
  // Takes one sample with duration d and composition offset c, and moves the decode time t on.
  // Presentation order can differ from decode order, so the presentation bounds are a running
  // minimum and maximum, while dts_end follows the last sample read.
  auto sample = [&](Wide& t, Wide d, Wide c) {
    const Wide p = t + c;
    if (!any) {
      any = true;
      first_dts = t;
      min_pts = p;
      pts_end = p + d;
    } else {
      min_pts = std::min(min_pts, p);
      pts_end = std::max(pts_end, p + d);
    }
    t += d;
    dts_end = t;
  };
  Boxes(seg, [&](std::string_view type, std::string_view moof) {
    if (type != "moof") return true;
    bool done = false;
    Boxes(moof, [&](std::string_view t, std::string_view traf) {
      if (t != "traf") return true;
      std::optional<std::string_view> tfhd = Child(traf, "tfhd");
      // A fragment of another track is passed over; the search in this "moof" ends at the first
      // one that matches.
      if (!tfhd || tfhd->size() < 8 || U32(*tfhd, 4) != track.id) return true;
      done = true;
      // 1. The default duration.
      Wide dflt = track.default_duration;
      const uint32_t hf = Flags(*tfhd);
      if (hf & 0x08) {
        // Optional fields come in a fixed order, so the offset depends on which earlier ones are
        // present: flags 0x0B put the duration at 8 + 8 + 4 = 20. This value overrides the one
        // from "trex".
        const size_t at = 8 + (hf & 0x01 ? 8 : 0) + (hf & 0x02 ? 4 : 0);
        if (tfhd->size() >= at + 4) dflt = U32(*tfhd, at);
      }
      // 2. The decode time of the first sample.
      Wide dts = 0;
      if (std::optional<std::string_view> tfdt = Child(traf, "tfdt"); tfdt && tfdt->size() >= 8) {
        dts = (*tfdt)[0] == 1 && tfdt->size() >= 12 ? Wide(U64(*tfdt, 4)) : Wide(U32(*tfdt, 4));
      }
      // 3, 4. The samples.
      std::optional<std::string_view> trun = Child(traf, "trun");
      if (!trun || trun->size() < 8) return false;
      const uint32_t rf = Flags(*trun);
      const bool signed_offsets = (*trun)[0] == 1;
      const uint64_t count = U32(*trun, 4);
      size_t at = 8 + (rf & 0x001 ? 4 : 0) + (rf & 0x004 ? 4 : 0);
      // Each flag adds one four-byte field to every record: duration, size, flags, composition
      // offset. With flags 0x301 the records start at 12 and are 8 bytes long.
      const size_t record = 4 * ((rf & 0x100 ? 1 : 0) + (rf & 0x200 ? 1 : 0) + (rf & 0x400 ? 1 : 0) + (rf & 0x800 ? 1 : 0));
      if (record == 0) {
        // Every sample has the default duration and no offset: the count, which nothing in
        // the box bounds, is applied at once.
        if (count > 0 && at <= trun->size()) {
          // The first sample sets the starting times, and the rest count as one long sample. For
          // 100 samples of 1024 units from 0, the calls end at 1024 and then at 102400; with a
          // count of 1 the second call adds nothing.
          sample(dts, dflt, 0);
          sample(dts, dflt * Wide(count - 1), 0);
        }
        return false;
      }
      // The count is not relied on: the loop also ends when no whole record is left in the box.
      for (uint64_t i = 0; i < count && at + record <= trun->size(); ++i, at += record) {
        size_t f = at;
        Wide d = dflt, c = 0;
        // f moves past only the fields that are present; size and flags are skipped because the
        // times don't need them.
        if (rf & 0x100) d = U32(*trun, f), f += 4;
        if (rf & 0x200) f += 4;
        if (rf & 0x400) f += 4;
        // Version 1 offsets are signed, so a sample may be presented before its decode time.
        if (rf & 0x800) c = signed_offsets ? Wide(static_cast<int32_t>(U32(*trun, f))) : Wide(U32(*trun, f));
        sample(dts, d, c);
      }
      return false;
    });
    (void)done;
    return true;
  });
  if (!any) return Fail(kErrNoSample);
  return TrackTimes{FromUnits(min_pts, track.timescale), FromUnits(first_dts, track.timescale),
                    FromUnits(pts_end, track.timescale), FromUnits(dts_end, track.timescale)};
}

std::optional<Duration> KeptSoundEnd(const std::string& folder, const std::vector<PlaylistPart>& kept) {
  if (kept.empty()) return std::nullopt;
  const PlaylistPart& last = kept.back();
  constexpr std::string_view kURI = "URI=\"";
  const size_t at = last.map_line.find(kURI);
  if (at == std::string::npos || last.segs.empty()) return std::nullopt;
  std::string_view rest = std::string_view(last.map_line).substr(at + kURI.size());
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view init = rest.substr(0, quote), seg = last.segs.back().uri;
  // Both names come from playlist text; requiring plain names keeps the reads inside folder.
  if (!PlainName(init) || !PlainName(seg)) return std::nullopt;
  Result<TrackTimes> t = ReadTrackTimes(path::JoinPath(folder, init), path::JoinPath(folder, seg), "soun");
  // LaunchPart treats a sound_end of 0 as not set, so an end of 0 or less is reported as none.
  if (!t || t->pts_end <= Duration{0}) return std::nullopt;
  return t->pts_end;
}

}  // namespace quillmere::transcoding
