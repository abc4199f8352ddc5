// The main run's JSON as an Analysis, and the first frame of a detail run. Pure: no file,
// no process.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "mediaanalysis/ffprobe/ffprobe.h"

namespace quillmere::mediaanalysis::ffprobe {

using Json = nlohmann::ordered_json;

namespace detail {

namespace {

// Bitmap subtitle codecs; every other subtitle codec is text.
bool BitmapSubtitle(std::string_view codec) {
  // Names are matched exactly and in lower case. A codec missing from this list, or an empty name,
  // makes BuildStream report the subtitle as text.
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle" || codec == "xsub";
}

// Canonical tag names by lower-case tag name; other tags are not kept.
const std::unordered_map<std::string, std::string>& CanonicalTags() {
  // Keys must be lower case, because CollectTags lowers a name before looking it up. Several
  // spellings share one canonical name, so a file with both "date" and "year" competes for a
  // single entry. The table is allocated once and never freed, so no destructor can run while it
  // is still in use at exit.
  static const auto* table = new std::unordered_map<std::string, std::string>{
      {"title", "title"},
      {"artist", "artist"},
      {"album", "album"},
      {"album_artist", "album_artist"},
      {"albumartist", "album_artist"},
      {"album artist", "album_artist"},
      {"track", "track"},
      {"tracknumber", "track"},
      {"disc", "disc"},
      {"discnumber", "disc"},
      {"date", "date"},
      {"year", "date"},
      {"tdrc", "date"},
      {"originaldate", "date"},
      {"tdor", "date"},
      {"genre", "genre"},
      {"compilation", "compilation"},
      {"tcmp", "compilation"},
      {"musicbrainz_albumid", "musicbrainz_album"},
      {"musicbrainz album id", "musicbrainz_album"},
      {"musicbrainz_artistid", "musicbrainz_artist"},
      {"musicbrainz artist id", "musicbrainz_artist"},
      {"musicbrainz_trackid", "musicbrainz_track"},
      {"musicbrainz track id", "musicbrainz_track"},
      {"replaygain_track_gain", "replaygain_track_gain"},
      {"replaygain_album_gain", "replaygain_album_gain"},
      {"youtube", "youtube"},
  };
  return *table;
}

// A tag value as kept: at most 1024 bytes, cut at a character boundary.
std::string CutTag(std::string_view v) { return std::string(strings::TruncateUTF8(v, kMaxTag)); }

}  // namespace

std::string VersionOf(std::string_view first_line) {
  // Words are cut by the same notion of white space that trims them: a lone byte that reads
  // as a space character on its own (0x85, 0xA0) but is not valid text used to make an
  // empty word forever.
  std::vector<std::string_view> fields = strings::Fields(first_line);
  if (fields.size() >= 3 && fields[1] == "version") return std::string(fields[2]);
  return "";
}

// Trimming comes first, so leading blank lines are skipped and the result is the first line with
// content. With CRLF endings the carriage return is left before the newline and is removed
// separately. The text is then cut to 300 bytes at most.
std::string FirstLine(std::string_view errors) {
  std::string_view t = strings::TrimSpace(errors);
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t = strings::TrimRight(t.substr(0, nl), "\r");
  return std::string(strings::TruncateUTF8(t, 300));
}

// ffprobe names a demuxer by a comma-separated list of the formats it handles: "matroska,webm"
// becomes "matroska" and "mov,mp4,m4a" becomes "mp4". Other lists are cut to their first name, and
// a name without a comma is kept whole.
std::string Container(std::string_view name) {
  if (name.find("matroska") != std::string_view::npos) return "matroska";
  if (name.size() >= 7 && name.substr(0, 7) == "mov,mp4") return "mp4";
  if (name == "mpegts") return "mpegts";
  if (size_t comma = name.find(','); comma != std::string_view::npos && comma > 0) {
    return std::string(name.substr(0, comma));
  }
  return std::string(name);
}

// Side data is examined before the transfer, because a Dolby Vision stream may also carry the
// "smpte2084" transfer and would then be taken for plain HDR10. The first matching entry supplies
// the profile; in the other cases the profile is 0.
std::pair<std::string, int64_t> HDR(std::string_view transfer, const std::vector<SideData>& side_data) {
  for (const SideData& sd : side_data) {
    if (strings::ToLower(sd.type).find("dovi") != std::string::npos) {
      return {std::string(kDolbyVision), sd.dv_profile};
    }
  }
  if (transfer == "smpte2084") return {std::string(kHDR10), 0};
  if (transfer == "arib-std-b67") return {std::string(kHLG), 0};
  return {std::string(kHDRNone), 0};
}

// A positive printed depth wins. Otherwise the pixel format decides: "yuv420p10le" gives 10,
// "yuv422p12le" gives 12 and "yuv420p" gives 8. With neither value known the answer is 0.
int64_t BitDepth(std::string_view raw_bits, std::string_view pix_fmt) {
  if (int64_t n = Atoi64(raw_bits); n > 0) return n;
  if (pix_fmt.empty()) return 0;
  auto has = [&](std::string_view s) { return pix_fmt.find(s) != std::string_view::npos; };
  if (has("p10") || has("10le") || has("10be")) return 10;
  if (has("p12") || has("12le") || has("12be")) return 12;
  return 8;
}

// The average rate is preferred to the real one. ffprobe prints "0/0" for an undefined rate, so
// that counts as missing. The fraction stays text, which keeps a rate such as "24000/1001" exact.
std::string FrameRate(std::string_view avg, std::string_view real) {
  for (std::string_view r : {avg, real}) {
    if (!r.empty() && r != "0/0") return std::string(r);
  }
  return "";
}

// Placeholder values become empty because ApplyFirstFrame fills in only empty colour fields; a
// kept "unknown" would block the value from the first frame.
std::string Known(std::string_view s) {
  if (s == "unknown" || s == "reserved") return "";
  return std::string(s);
}

// The first name that matches, ignoring case, settles the answer even if its value is empty; later
// duplicates are not consulted.
std::string Tag(const Tags& tags, std::string_view name) {
  for (const auto& [k, v] : tags) {
    if (strings::EqualFold(k, name)) return CutTag(strings::TrimSpace(v));
  }
  return "";
}

// Order carries priority: earlier objects, and earlier tags within an object, win. With
// "TRACKNUMBER" = "3" in the first object and "track" = "4" in the second, the result is track =
// "3".
std::map<std::string, std::string> CollectTags(const std::vector<Tags>& objects) {
  static const RE2 kYouTube("^YouTube ([A-Za-z0-9_-]{11})$");
  std::map<std::string, std::string> out;
  std::string youtube;
  for (const Tags& tags : objects) {
    for (const auto& [name, raw] : tags) {
      std::string_view value = strings::TrimSpace(raw);
      auto it = CanonicalTags().find(strings::ToLower(name));
      if (it == CanonicalTags().end()) {
        // A comment is not a kept tag, but one reading exactly "YouTube " plus an 11-character id
        // yields that id. Only the first such comment counts.
        std::string id;
        if (youtube.empty() && strings::EqualFold(name, "comment") && RE2::FullMatch(value, kYouTube, &id)) {
          youtube = id;
        }
        continue;
      }
      // An empty value must not claim the name, or it would hide a filled one found later.
      if (value.empty()) continue;
      out.emplace(it->second, CutTag(value));  // the first value of a name wins
    }
  }
  // Added last, so an explicit "youtube" tag takes precedence: emplace leaves an existing entry
  // alone.
  if (!youtube.empty()) out.emplace("youtube", youtube);
  return out;
}

// The whole text must be a non-negative decimal number. "N/A", "128k", "-5", an empty text and a
// value beyond 64 bits all read as 0, which callers treat as unknown.
int64_t Atoi64(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return 0;
  return n;
}

// The whole text must be a finite, non-negative number; anything else, such as "N/A", gives a zero
// duration.
Duration Seconds(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) return Duration{};
  double ns = std::trunc(v * 1e9);
  // A time that does not fit in nanoseconds is not a time anyone can play.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max() - 1'000'000)) return Duration{};
  // The limit above keeps this conversion in range, since converting a double that does not fit is
  // undefined. Its margin of one millisecond leaves room for rounding up.
  int64_t n = static_cast<int64_t>(ns);
  // Rounds to the nearest millisecond, halves upward: "0.0625" is 62,500,000 ns, so 62 plus 1
  // gives 63 ms.
  int64_t ms = n / 1'000'000 + (n % 1'000'000 >= 500'000 ? 1 : 0);
  return milliseconds(ms);
}

// Reads "a/b" as a quotient: "10000000/10000" gives 1000. A text without a slash, trailing
// characters, or a denominator that is zero, negative or NaN gives 0.
double Fraction(std::string_view s) {
  strings::Cut c = strings::CutAt(s, "/");
  if (!c.found) return 0;
  double a = 0, b = 0;
  auto [ea, ra] = std::from_chars(c.before.data(), c.before.data() + c.before.size(), a);
  auto [eb, rb] = std::from_chars(c.after.data(), c.after.data() + c.after.size(), b);
  if (c.before.empty() || c.after.empty() || ra != std::errc() || rb != std::errc() ||
      ea != c.before.data() + c.before.size() || eb != c.after.data() + c.after.size() || !(b > 0)) {
    return 0;
  }
  double q = a / b;
  // from_chars also accepts "inf" and "nan", and a division can overflow, so the quotient itself
  // is checked.
  return std::isfinite(q) ? q : 0;
}

}  // namespace detail

namespace {

using namespace detail;

// Typed reads of ffprobe's JSON. A member that is absent or null reads as empty; a member
// of another type than expected is a decoding failure, remembered in err.
class Reader {
 public:
  // The typed reads record only their first failure and then go on with empty values. Callers can
  // therefore read many members and check once, but must do so before using the results.
  Error err;

  // The pointer refers into o and is valid only as long as that document. An o that is not an
  // object reads as having no members, without recording a failure.
  const Json* Get(const Json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string Text(const Json& o, std::string_view key) {
    const Json* v = Get(o, key);
    if (!v) return "";
    // The comma expression records the failure, then returns the empty value; the other typed
    // reads use the same form.
    if (!v->is_string()) return Wrong(key, "a text"), "";
    return v->get<std::string>();
  }
  int64_t Int(const Json& o, std::string_view key) {
    const Json* v = Get(o, key);
    if (!v) return 0;
    // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it is
    // refused. A number printed with a fraction is refused too.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return v->get<int64_t>();
    }
    return Wrong(key, "an integer"), 0;
  }
  double Number(const Json& o, std::string_view key) {
    const Json* v = Get(o, key);
    if (!v) return 0;
    if (!v->is_number()) return Wrong(key, "a number"), 0;
    return v->get<double>();
  }
  // Returns a reference into o, or to a shared empty object that is never freed, so callers can
  // iterate without a null check. List does the same with an empty array.
  const Json& Object(const Json& o, std::string_view key) {
    const Json* v = Get(o, key);
    if (!v) return Empty();
    if (!v->is_object()) return Wrong(key, "an object"), Empty();
    return *v;
  }
  const Json& List(const Json& o, std::string_view key) {
    const Json* v = Get(o, key);
    if (!v) return EmptyList();
    if (!v->is_array()) return Wrong(key, "a list"), EmptyList();
    return *v;
  }
  // A tags object: texts by name, in the order printed.
  Tags TagsOf(const Json& o) {
    // A null value is skipped, while another non-text value ends the loop with a failure recorded.
    // The printed order survives because Json is ordered_json, and the first-wins rules of Tag and
    // CollectTags depend on it.
    Tags out;
    const Json& t = Object(o, "tags");
    for (auto it = t.begin(); it != t.end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) {
        Wrong("tags", "an object of texts");
        break;
      }
      out.emplace_back(it.key(), it->get<std::string>());
    }
    return out;
  }

 private:
  void Wrong(std::string_view key, std::string_view want) {
    if (err.IsNone()) err = Errorf("%s: %s is expected", std::string(key), std::string(want));
  }
  static const Json& Empty() {
    static const Json* e = new Json(Json::object());
    return *e;
  }
  static const Json& EmptyList() {
    static const Json* e = new Json(Json::array());
    return *e;
  }
};

// The output as JSON: ffprobe prints tags as the file holds them (AVI and ID3v1 tags are
// often Latin-1), so invalid sequences are replaced before parsing rather than failing
// a valid file.
quillmere::Result<Json> Parse(std::string_view out) {
  // The last argument turns exceptions off, so malformed input comes back as a discarded value
  // that can be reported as an ordinary error.
  Json j = Json::parse(strings::ToValidUTF8(out), nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("malformed JSON"));
  if (!j.is_object()) return Fail(Error::New("a JSON object is expected"));
  return j;
}

// Fills the fields common to all streams, then those of its kind. It cannot fail by itself: a
// member of the wrong type is left in rd.err for Normalize to find.
Stream BuildStream(Reader& rd, const Json& js) {
  Stream s;
  s.index = rd.Int(js, "index");
  s.codec = rd.Text(js, "codec_name");
  s.profile = rd.Text(js, "profile");
  s.level = rd.Int(js, "level");
  // ffprobe prints bit rates, sample rates and raw sample bits as texts but indexes, channels and
  // sizes as numbers, hence Atoi64 over Text here and Int elsewhere.
  s.bit_rate = Atoi64(rd.Text(js, "bit_rate"));
  Tags tags = rd.TagsOf(js);
  s.language = Tag(tags, "language");
  // "und" is the ISO 639 code for an undetermined language, so it is stored as no language.
  if (s.language == "und") s.language.clear();
  s.title = Tag(tags, "title");
  const Json& disposition = rd.Object(js, "disposition");
  auto flag = [&](std::string_view key) { return rd.Int(disposition, key) == 1; };
  s.is_default = flag("default");
  s.forced = flag("forced");
  s.hearing_impaired = flag("hearing_impaired");

  const std::string type = rd.Text(js, "codec_type");
  if (type == "audio") {
    s.kind = kAudio;
    s.channels = rd.Int(js, "channels");
    s.channel_layout = rd.Text(js, "channel_layout");
    s.sample_rate = Atoi64(rd.Text(js, "sample_rate"));
    s.bit_depth = Atoi64(rd.Text(js, "bits_per_raw_sample"));
  } else if (type == "video" && flag("attached_pic")) {
    s.kind = kAttachment;  // a cover picture
  } else if (type == "video") {
    s.kind = kVideo;
    s.width = rd.Int(js, "width");
    s.height = rd.Int(js, "height");
    s.pix_fmt = rd.Text(js, "pix_fmt");
    s.frame_rate = FrameRate(rd.Text(js, "avg_frame_rate"), rd.Text(js, "r_frame_rate"));
    s.bit_depth = BitDepth(rd.Text(js, "bits_per_raw_sample"), s.pix_fmt);
    s.color_primaries = Known(rd.Text(js, "color_primaries"));
    s.color_transfer = Known(rd.Text(js, "color_transfer"));
    s.color_space = Known(rd.Text(js, "color_space"));
    s.color_range = Known(rd.Text(js, "color_range"));
    std::vector<SideData> side;
    for (const Json& sd : rd.List(js, "side_data_list")) {
      side.push_back({.type = rd.Text(sd, "side_data_type"), .dv_profile = rd.Int(sd, "dv_profile")});
    }
    // Needs color_transfer already set and cleaned. When the transfer is missing here,
    // ApplyFirstFrame may settle the kind later.
    std::tie(s.hdr, s.dv_profile) = HDR(s.color_transfer, side);
    const std::string order = rd.Text(js, "field_order");
    // The four two-letter orders are the interlaced ones; "progressive", "unknown" or no value
    // leaves this false.
    s.interlaced = order == "tt" || order == "bb" || order == "tb" || order == "bt";
  } else if (type == "subtitle") {
    s.kind = kSubtitle;
    s.subtitle_format = BitmapSubtitle(s.codec) ? "bitmap" : "text";
  } else if (type == "attachment") {
    s.kind = kAttachment;
  } else {
    s.kind = kData;
  }
  return s;
}

}  // namespace

// Reads everything first and checks rd.err once at the end, so a single wrong type rejects the
// whole analysis instead of returning a partial one.
quillmere::Result<Analysis> Normalize(std::string_view out, const std::string& engine) {
  quillmere::Result<Json> parsed = Parse(out);
  if (!parsed) return Fail(Errorf("ffprobe: unexpected output: %w", parsed.error()));
  const Json& j = *parsed;
  Reader rd;
  Analysis a;
  const Json& format = rd.Object(j, "format");
  a.container = Container(rd.Text(format, "format_name"));
  a.duration = Seconds(rd.Text(format, "duration"));
  a.bit_rate = Atoi64(rd.Text(format, "bit_rate"));
  a.parser_version = kParserVersion;
  a.engine = engine;

  const Json& streams = rd.List(j, "streams");
  const Json* first_audio = nullptr;
  // Streams past the limit are ignored, not treated as an error; chapters are handled the same way
  // below.
  for (size_t i = 0; i < streams.size() && i < kMaxStreams; ++i) {
    if (!streams[i].is_object()) {
      rd.err = Error::New("streams: a list of objects is expected");
      break;
    }
    a.streams.push_back(BuildStream(rd, streams[i]));
    // Points into parsed, which lives until the function returns.
    if (!first_audio && rd.Text(streams[i], "codec_type") == "audio") first_audio = &streams[i];
  }
  // Tags identify music (and songs saved from YouTube); files with a picture get none.
  bool video = false;
  // Tests the kind rather than codec_type, so a cover picture does not count as a picture track.
  for (const Stream& s : a.streams) video = video || s.kind == kVideo;
  if (!video) {
    // The format's tags go first and so win over those of the first audio stream, which fill in
    // only the names still missing.
    std::vector<Tags> objects{rd.TagsOf(format)};
    if (first_audio) objects.push_back(rd.TagsOf(*first_audio));
    a.tags = CollectTags(objects);
  }
  const Json& chapters = rd.List(j, "chapters");
  for (size_t i = 0; i < chapters.size() && i < kMaxChapters; ++i) {
    const Json& c = chapters[i];
    a.chapters.push_back({.start = Seconds(rd.Text(c, "start_time")),
                          .end = Seconds(rd.Text(c, "end_time")),
                          .title = Tag(rd.TagsOf(c), "title")});
  }
  if (!rd.err.IsNone()) return Fail(Errorf("ffprobe: unexpected output: %w", rd.err));
  return a;
}

// Works in two phases: every value is read from the first frame, then s is changed. The split is
// what leaves s untouched when a read fails.
void ApplyFirstFrame(Stream& s, std::string_view out) {
  quillmere::Result<Json> parsed = Parse(out);
  if (!parsed) return;
  Reader rd;
  const Json& frames = rd.List(*parsed, "frames");
  if (!rd.err.IsNone() || frames.empty() || !frames[0].is_object()) return;
  const Json& f = frames[0];
  std::string primaries = Known(rd.Text(f, "color_primaries"));
  std::string transfer = Known(rd.Text(f, "color_transfer"));
  std::string space = Known(rd.Text(f, "color_space"));
  struct Peak {
    double content = 0;
    std::string luminance;
  };
  std::vector<Peak> peaks;
  for (const Json& sd : rd.List(f, "side_data_list")) {
    peaks.push_back({.content = rd.Number(sd, "max_content"), .luminance = rd.Text(sd, "max_luminance")});
  }
  if (!rd.err.IsNone()) return;  // the output does not decode: nothing changes
  if (s.color_primaries.empty()) s.color_primaries = primaries;
  if (s.color_space.empty()) s.color_space = space;
  // The content light level is the measured peak; the mastering display's maximum only
  // stands in until one is found.
  for (const Peak& p : peaks) {
    // The first positive content light level ends the search, even after a mastering entry has set
    // a value: luminance "10000000/10000" sets 1000, then a later max_content of 800 replaces it.
    // Without one, the last positive luminance stands.
    if (p.content > 0) {
      s.hdr_peak_nits = p.content;
      break;
    }
    if (double l = Fraction(p.luminance); l > 0) s.hdr_peak_nits = l;
  }
  // A transfer known from the main run also decided the HDR kind there, so both stay as they are.
  if (!s.color_transfer.empty()) return;
  s.color_transfer = transfer;
  // Dolby Vision came from the main run's side data and outranks the transfer. Otherwise the kind
  // follows the new transfer: "smpte2084" gives HDR10, an empty one gives none.
  if (s.hdr != kDolbyVision) s.hdr = HDR(transfer, {}).first;
}

}  // namespace quillmere::mediaanalysis::ffprobe
