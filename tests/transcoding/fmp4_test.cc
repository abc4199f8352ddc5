// Part playlists and fMP4 track times on bytes built here.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#include "transcoding/fmp4.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

// Each line ends in a newline so that Playlist can append directly. The target of 2 matters to
// JoinsParts, which expects a joined list to carry a target worked out from the segments instead.
constexpr std::string_view kEngineHeader =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n";

// Each pair is the duration text and the segment name. The duration goes in as text, so a test can
// compare the kept #EXTINF line character by character and can choose the number of decimals.
std::string Playlist(std::string_view init, const std::vector<std::pair<std::string, std::string>>& segs,
                     bool ended = false) {
  std::string s(kEngineHeader);
  s += "#EXT-X-MAP:URI=\"" + std::string(init) + "\"\n";
  for (const auto& [dur, name] : segs) s += "#EXTINF:" + dur + ",\n" + name + "\n";
  if (ended) s += "#EXT-X-ENDLIST\n";
  return s;
}

TEST(Playlist, ParsesTheEnginesPlaylist) {
  const PlaylistPart p = ParsePlaylist(Playlist("init.mp4", {{"2.000000", "seg00000.m4s"}, {"1.960000", "seg00001.m4s"}}));
  EXPECT_EQ(p.header, (std::vector<std::string>{"#EXTM3U", "#EXT-X-VERSION:7", "#EXT-X-TARGETDURATION:2",
                                                 "#EXT-X-MEDIA-SEQUENCE:0", "#EXT-X-PLAYLIST-TYPE:EVENT"}));
  EXPECT_EQ(p.map_line, "#EXT-X-MAP:URI=\"init.mp4\"");
  ASSERT_EQ(p.segs.size(), 2u);
  EXPECT_EQ(p.segs[0].dur, seconds(2));
  // The fraction must survive parsing: 1.960000 becomes 1960 ms, which with the first segment's
  // 2000 ms gives the 3960 ms total checked below.
  EXPECT_EQ(p.segs[1].dur, milliseconds(1960));
  EXPECT_EQ(p.segs[1].tags, std::vector<std::string>{"#EXTINF:1.960000,"});
  EXPECT_FALSE(p.ended);
  EXPECT_EQ(p.LastNumber(), 1);
  EXPECT_EQ(p.Total(), milliseconds(3960));
  // The end mark is read even when the list holds a map line and no segment at all.
  EXPECT_TRUE(ParsePlaylist(Playlist("init.mp4", {}, true)).ended);
}

TEST(Playlist, DurationsAndNumbers) {
  struct Row {
    const char* extinf;
    const char* uri;
    Duration dur;
    int64_t last;
  };
  // Negative, non-numeric, infinite and huge durations all count as zero, while "2.5 " with a
  // trailing space still reads as 2500 ms. The number comes from the digits that end the name
  // before its extension, so "seg00007.m4s" gives 7, "00042" gives 42, and a name without such
  // digits gives -1.
  for (const Row& r : {Row{"-2.0", "seg00007.m4s", Duration{0}, 7}, Row{"abc", "seg7.m4s", Duration{0}, 7},
                       Row{"inf", "seg.m4s", Duration{0}, -1}, Row{"1.25", "other.ts", milliseconds(1250), -1},
                       Row{"2.5 ", "00042", milliseconds(2500), 42}, Row{"1e300", "segx.m4s", Duration{0}, -1}}) {
    // The text after the comma is a title, which must not disturb the duration but has to stay in
    // the stored tag.
    const PlaylistPart p = ParsePlaylist(std::string("#EXTM3U\n#EXTINF:") + r.extinf + ",title\n" + r.uri + "\n");
    ASSERT_EQ(p.segs.size(), 1u) << r.extinf;
    EXPECT_EQ(p.segs[0].dur, r.dur) << r.extinf;
    EXPECT_EQ(p.segs[0].tags.front(), std::string("#EXTINF:") + r.extinf + ",title") << "the line is kept";
    EXPECT_EQ(p.LastNumber(), r.last) << r.uri;
  }
  EXPECT_EQ(ParsePlaylist("#EXTM3U\n").LastNumber(), -1);
  // Tags after the last segment are dropped; a line past 64 KiB ends the reading.
  const PlaylistPart cut = ParsePlaylist("#EXTM3U\n#EXTINF:2,\nseg00000.m4s\n#EXTINF:2,\n" +
                                         std::string(70000, 'x') + "\nseg00001.m4s\n");
  // The second #EXTINF is read before the 70000-character line stops the reading, so it never gets
  // a name and must not become a segment. The short name after the long line is not reached
  // either.
  EXPECT_EQ(cut.segs.size(), 1u);
}

TEST(Playlist, JoinsParts) {
  const PlaylistPart first =
      ParsePlaylist(Playlist("init.mp4", {{"2.000000", "seg00000.m4s"}, {"1.960000", "seg00001.m4s"}}));
  PlaylistPart second =
      ParsePlaylist(Playlist("init1.mp4", {{"2.500000", "seg00002.m4s"}, {"2.000000", "seg00003.m4s"}}));
  // The expected text takes its header from the first part, but the target rises from 2 to 3
  // because the 2.5 s segment does not fit in 2. The second part starts with a discontinuity and
  // its own map line, since its segments need init1.mp4.
  const std::string body =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.000000,\nseg00000.m4s\n#EXTINF:1.960000,\nseg00001.m4s\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXT-X-MAP:URI=\"init1.mp4\"\n#EXTINF:2.500000,\nseg00002.m4s\n#EXTINF:2.000000,\nseg00003.m4s\n";
  EXPECT_EQ(JoinPlaylist({first, second}), body);
  // Neither part was ended until now, so the end mark in the joined text can come only from the
  // last part.
  second.ended = true;
  EXPECT_EQ(JoinPlaylist({first, second}), body + "#EXT-X-ENDLIST\n");
  // An empty middle part ends the list; 2.0004 s counts as 2, 2.0006 s as 3.
  const PlaylistPart empty = ParsePlaylist(Playlist("init1.mp4", {}));
  const PlaylistPart third = ParsePlaylist(Playlist("init2.mp4", {{"2.0006", "seg00002.m4s"}}));
  const std::string cut = JoinPlaylist({first, empty, third});
  // The empty part loses its map line too, so no map stands in the list without segments after it.
  EXPECT_EQ(cut.find("init1.mp4"), std::string::npos);
  EXPECT_EQ(cut.find("seg00002.m4s"), std::string::npos);
  // The first part's longest segment is 2 s, so a target of 3 can come only from the third part,
  // whose segment is itself left out.
  EXPECT_NE(cut.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << "every part counts for the target";
  EXPECT_NE(JoinPlaylist({ParsePlaylist(Playlist("init.mp4", {{"2.0004", "seg00000.m4s"}}))})
                .find("#EXT-X-TARGETDURATION:2\n"),
            std::string::npos);
  EXPECT_EQ(JoinPlaylist({}), "");
}

TEST(Playlist, WritesInOneStep) {
  testing::TempDir tmp;
  const std::string p = tmp.Join("index.m3u8");
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the replacement starts.
  std::ofstream(p) << "old";
  ASSERT_TRUE(WriteFileAtomic(p, "#EXTM3U\n"));
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#EXTM3U\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the result is readable and
  // writable by its owner alone, whatever mode the earlier file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  // A link left under the temporary name is replaced, never followed.
  fs::create_symlink(tmp.Join("elsewhere"), p + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  // The link dangles, so opening it for writing would have created "elsewhere". Its absence shows
  // that the write did not go through the link.
  EXPECT_FALSE(fs::exists(tmp.Join("elsewhere")));
  // The parent folder does not exist, and the failure must come back as a false result.
  EXPECT_FALSE(WriteFileAtomic(tmp.Join("missing/index.m3u8"), "x"));
}

// --- Boxes ---

std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Box fields are big-endian, so the high half goes first.
std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
// The size counts its own 8-byte header: a body of "12" gives a size of 10.
std::string Box(std::string_view type, const std::string& body) { return U32(uint32_t(8 + body.size())) + std::string(type) + body; }
// The version takes the top byte and the flags the lower 24 bits, so version 1 with no flags
// becomes 0x01000000. Flags wider than 24 bits would spill into the version.
std::string Full(std::string_view type, int version, uint32_t flags, const std::string& body) {
  return Box(type, U32(uint32_t(version) << 24 | flags) + body);
}

// An initialisation section with a video track 1 and a sound track 2 (timescale 48000,
// default duration 1024); version 1 headers when v1.
std::string Init(bool v1 = false) {
  auto trak = [&](uint32_t id, std::string_view handler, uint32_t timescale) {
    // Version 1 widens the two leading times to 64 bits, which moves the track id from byte 8 to
    // byte 16 after the version and flags. A reader that ignores the version would take part of a
    // time for the id.
    std::string tkhd = v1 ? U64(0) + U64(0) + U32(id) + U32(0) : U32(0) + U32(0) + U32(id) + U32(0) + U32(0) + U32(0);
    // The timescale shifts in the same way, again because of the two wider times before it.
    std::string mdhd = v1 ? U64(0) + U64(0) + U32(timescale) + U64(0) : U32(0) + U32(0) + U32(timescale) + U32(0) + U32(0);
    return Box("trak", Full("tkhd", v1, 0, tkhd) +
                           Box("mdia", Full("mdhd", v1, 0, mdhd) + Full("hdlr", 0, 0, U32(0) + std::string(handler) + U32(0))));
  };
  auto trex = [](uint32_t id, uint32_t dur) { return Full("trex", 0, 0, U32(id) + U32(1) + U32(dur) + U32(0) + U32(0)); };
  // The default durations sit in mvex, apart from the tracks, and are matched by track id. The two
  // tracks differ in timescale and default duration, so picking the wrong one shows in the
  // results.
  return Box("ftyp", "iso6") +
         Box("moov", trak(1, "vide", 90000) + trak(2, "soun", 48000) + Box("mvex", trex(1, 3000) + trex(2, 1024)));
}

// A fragment of track id with a tfdt of version 1 and a trun of the given version, flags
// and sample records.
std::string Moof(uint32_t id, uint64_t dts, int trun_version, uint32_t flags, uint32_t count, const std::string& records,
                 uint32_t tfhd_flags = 0, const std::string& tfhd_rest = "") {
  // The count is written independently of the records, so a test can make them disagree. Bytes in
  // tfhd_rest must follow the field order that tfhd_flags announces, because nothing here checks
  // them against each other.
  return Box("moof", Full("mfhd", 0, 0, U32(1)) +
                         Box("traf", Full("tfhd", 0, tfhd_flags, U32(id) + tfhd_rest) + Full("tfdt", 1, 0, U64(dts)) +
                                         Full("trun", trun_version, flags, U32(count) + records))) +
         Box("mdat", "xxxx");
}

TEST(Boxes, SizesBoundTheWalk) {
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> types;
  };
  // These two valid boxes take 10 and 8 bytes. Placed before or after a damaged box, they show
  // whether the walk kept what came first and where it stopped.
  const std::string two = Box("aaaa", "12") + Box("bbbb", "");
  // A size of 1 means that a 64-bit size follows the type, so 20 covers a 16-byte header and
  // "body". A size below the header or past the remaining bytes ends the walk, even with valid
  // boxes behind it. The all-ones size would wrap if it were added to a position without a check.
  for (const Row& r : {Row{"plain", two, {"aaaa", "bbbb"}},
                       Row{"size 0 runs to the end", two + U32(0) + "cccc" + "rest", {"aaaa", "bbbb", "cccc"}},
                       Row{"too large", two + U32(100) + "dddd" + "short", {"aaaa", "bbbb"}},
                       Row{"smaller than its header", U32(4) + "eeee" + two, {}},
                       Row{"64-bit size", U32(1) + "ffff" + U64(20) + "body" + two, {"ffff", "aaaa", "bbbb"}},
                       Row{"64-bit size without room for it", two + U32(1) + "gggg" + "abc", {"aaaa", "bbbb"}},
                       Row{"64-bit size beyond the bytes", U32(1) + "hhhh" + U64(~uint64_t{0}) + two, {}},
                       Row{"fewer than 8 bytes", "abc", {}}}) {
    std::vector<std::string> seen;
    // Returning true asks for the next box, so the walk ends only because of the bytes themselves.
    Boxes(r.bytes, [&](std::string_view type, std::string_view) {
      seen.emplace_back(type);
      return true;
    });
    EXPECT_EQ(seen, r.types) << r.name;
  }
  // The body starts after 16 bytes here; skipping only the usual 8 would include the 64-bit size.
  EXPECT_EQ(Child(U32(1) + "ffff" + U64(20) + "body", "ffff"), "body");
  EXPECT_FALSE(Child(two, "zzzz"));
}

TEST(Boxes, TracksAndTimes) {
  for (bool v1 : {false, true}) {
    Result<TrackInfo> t = TrackOf(Init(v1), "soun");
    ASSERT_TRUE(t) << v1;
    EXPECT_EQ(t->id, 2u);
    EXPECT_EQ(t->timescale, 48000u);
    EXPECT_EQ(t->default_duration, 1024u);
  }
  EXPECT_FALSE(TrackOf(Init(), "subt"));
  // A handler must match in full; a prefix of "soun" is not enough.
  EXPECT_FALSE(TrackOf(Init(), "sou"));
  EXPECT_FALSE(TrackOf("garbage", "soun"));

  testing::TempDir tmp;
  std::ofstream(tmp.Join("init.mp4")) << Init();
  struct Row {
    const char* name;
    std::string segment;
    bool ok;
    TrackTimes want;
  };
  // The 128-bit product is needed because 0xFFFFFFFF samples of 1024 units, times a billion,
  // exceed 64 bits. Division truncates, so 1024 units become 21,333,333 ns, and expected values
  // must round the same way as the reader.
  auto units = [](int64_t v) { return Duration{static_cast<int64_t>(__int128{v} * 1000000000 / 48000)}; };
  const std::string video = Moof(1, 0, 0, 0x100, 1, U32(3000));
  // Presentation and decode times part only through the 0x800 offsets. With decode time 48000 and
  // offset -1000, the sample is shown from 47000 to 48024 units, while decoding ends at 49024. In
  // the tfhd row, two samples of 2000 replace the trex default of 1024: 48000 + 4000 = 52000.
  // Per-sample fields come in the order duration, size, flags, offset.
  const std::vector<Row> rows = {
      // 93 samples of the default 1024 from 0 (no sample record), then one of 768: 96,000 units.
      {"default durations", video + Moof(2, 0, 0, 0, 93, "") + Moof(2, 95232, 0, 0x100, 1, U32(768)), true,
       TrackTimes{Duration{0}, Duration{0}, seconds(2), seconds(2)}},
      {"tfhd default duration after a base offset and an index",
       Moof(2, 48000, 0, 0, 2, "", 0x08 | 0x01 | 0x02, U64(0) + U32(1) + U32(2000)), true,
       TrackTimes{seconds(1), seconds(1), units(52000), units(52000)}},
      {"version 1 offset of 0xFFFFFC18 counts -1000", Moof(2, 48000, 1, 0x100 | 0x800, 1, U32(1024) + U32(0xFFFFFC18)),
       true, TrackTimes{units(47000), seconds(1), units(48024), units(49024)}},
      {"version 0 offset of 0xFFFFFC18 counts 4294966296", Moof(2, 0, 0, 0x800, 1, U32(0xFFFFFC18)), true,
       TrackTimes{units(4294966296), Duration{0}, units(4294966296 + 1024), units(1024)}},
      {"data offset and first-sample flags before the records, sizes and flags read over",
       Moof(2, 0, 0, 0x001 | 0x004 | 0x100 | 0x200 | 0x400, 2,
            U32(0) + U32(0) + U32(1000) + U32(9) + U32(0) + U32(2000) + U32(9) + U32(0)),
       true, TrackTimes{Duration{0}, Duration{0}, units(3000), units(3000)}},
      {"a count beyond the records stops at the box's end", Moof(2, 0, 0, 0x100, 1000000, U32(480) + U32(480)), true,
       TrackTimes{Duration{0}, Duration{0}, units(960), units(960)}},
      {"a huge count without records", Moof(2, 0, 0, 0, 0xFFFFFFFF, ""), true,
       TrackTimes{Duration{0}, Duration{0}, units(int64_t{0xFFFFFFFF} * 1024), units(int64_t{0xFFFFFFFF} * 1024)}},
      {"the largest decode time does not wrap", Moof(2, ~uint64_t{0}, 0, 0x100, 1, U32(1024)), true,
       TrackTimes{Duration::max(), Duration::max(), Duration::max(), Duration::max()}},
      {"only the other track", video, false, {}},
      {"a trun shorter than 8 bytes", Box("moof", Box("traf", Full("tfhd", 0, 0, U32(2)) + Box("trun", "abc"))), false,
       {}},
  };
  for (const Row& r : rows) {
    // All rows share one file name, so the earlier bytes are cleared first, and the temporary
    // stream closes before the segment is read.
    std::ofstream(tmp.Join("seg.m4s"), std::ios::trunc) << r.segment;
    Result<TrackTimes> got = ReadTrackTimes(tmp.Join("init.mp4"), tmp.Join("seg.m4s"), "soun");
    // This has to be an ASSERT, because the lines below use the error or the value according to
    // r.ok.
    ASSERT_EQ(static_cast<bool>(got), r.ok) << r.name;
    if (!r.ok) {
      // A segment holding only the other track and one with a trun too short to read give the same
      // message, since neither yields a sample.
      EXPECT_EQ(got.error().Message(), "transcoding: no sample of the track in the segment") << r.name;
      continue;
    }
    EXPECT_EQ(got->first_pts, r.want.first_pts) << r.name;
    EXPECT_EQ(got->first_dts, r.want.first_dts) << r.name;
    EXPECT_EQ(got->pts_end, r.want.pts_end) << r.name;
    EXPECT_EQ(got->dts_end, r.want.dts_end) << r.name;
  }
  EXPECT_FALSE(ReadTrackTimes(tmp.Join("init.mp4"), tmp.Join("missing.m4s"), "soun"));
}

TEST(Boxes, SoundEndOfTheKeptParts) {
  testing::TempDir tmp;
  // The subfolder gets a real init.mp4, so the row that names it fails because of the folder in
  // the name and not because the file is absent.
  fs::create_directories(tmp.Join("sub"));
  std::ofstream(tmp.Join("init.mp4")) << Init();
  std::ofstream(tmp.Join("sub/init.mp4")) << Init();
  std::ofstream(tmp.Join("seg00001.m4s")) << Moof(2, 0, 0, 0x100, 1, U32(96000));
  // The record states a duration of 0, which overrides the default of 1024, so this segment's
  // sound ends at 0.
  std::ofstream(tmp.Join("seg00009.m4s")) << Moof(2, 0, 0, 0x100, 1, U32(0));
  // The map line is passed in whole so that rows can supply malformed ones.
  auto part = [](const std::string& map, const std::string& seg) {
    return ParsePlaylist("#EXTM3U\n" + map + "\n#EXTINF:2,\n" + seg + "\n");
  };
  struct Row {
    const char* name;
    std::vector<PlaylistPart> kept;
    std::optional<Duration> want;
  };
  // The first part in the second row names files that do not exist, yet the answer is 2 s, so only
  // the last part is consulted. Its URI ends at the closing quote, and the BYTERANGE after it is
  // left alone.
  for (const Row& r : {Row{"2 s at 48 kHz", {part(R"(#EXT-X-MAP:URI="init.mp4")", "seg00001.m4s")}, seconds(2)},
                       Row{"the last kept part counts",
                           {part(R"(#EXT-X-MAP:URI="nothing.mp4")", "x.m4s"),
                            part(R"(#EXT-X-MAP:URI="init.mp4",BYTERANGE="1@0")", "seg00001.m4s")},
                           seconds(2)},
                       Row{"no kept part", {}, std::nullopt},
                       Row{"a map line without URI=\"", {part("#EXT-X-MAP:URI=init.mp4", "seg00001.m4s")}, std::nullopt},
                       Row{"an empty name", {part(R"(#EXT-X-MAP:URI="")", "seg00001.m4s")}, std::nullopt},
                       Row{"a folder in the name", {part(R"(#EXT-X-MAP:URI="sub/init.mp4")", "seg00001.m4s")}, std::nullopt},
                       Row{"a folder in the segment", {part(R"(#EXT-X-MAP:URI="init.mp4")", "../seg00001.m4s")}, std::nullopt},
                       Row{"an end at 0", {part(R"(#EXT-X-MAP:URI="init.mp4")", "seg00009.m4s")}, std::nullopt},
                       Row{"no segment", {ParsePlaylist("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n")}, std::nullopt}}) {
    // Comparing optionals keeps "no answer" apart from a time of zero: the segment that ends at 0
    // must give nullopt, and Duration{0} would fail here.
    EXPECT_EQ(KeptSoundEnd(tmp.path(), r.kept), r.want) << r.name;
  }
}

}  // namespace
}  // namespace quillmere::transcoding
