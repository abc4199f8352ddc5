// Subtitle files to WebVTT: one table of input bytes against the document written, the
// timeline shift, and a comparison of the cue times with ffmpeg's own SRT-to-WebVTT
// conversion.
#include "playback/webvtt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "testing/tempdir.h"

namespace quillmere::playback {
namespace {

// Holds the header line and the empty line that ends it. An input without usable cues is expected
// to give exactly this, so a result is a whole document even when it has nothing to show.
constexpr std::string_view kHead = "WEBVTT\n\n";

// Ends with an empty line because that is what closes a cue in WebVTT. Expected documents are
// therefore built by plain concatenation, and the last cue carries the empty line too.
std::string Cue(std::string_view times, std::string_view text) {
  return std::string(times) + "\n" + std::string(text) + "\n\n";
}

TEST(WebVTTTest, ConvertsSubtitleFiles) {
  struct Case {
    std::string name, codec, in, want;
  };
  // The fractions are short on purpose: ",5" is half a second and must be padded on the right to
  // .500, not read as 5 ms; ",25" becomes .250 likewise.
  const std::string two = "1\n00:00:01,5 --> 00:00:02,25\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
  std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
  // Walks code points rather than bytes, so both UTF-16 inputs come from one text and differ just
  // in their mark and byte order. The text also uses CRLF and has no empty line at its end.
  for (char32_t c : std::u32string(U"1\r\n00:00:01,000 --> 00:00:02,000\r\nÉté 😀\r\n")) {
    auto push = [&](char16_t u) {
      utf16le += static_cast<char>(u & 0xFF);
      utf16le += static_cast<char>(u >> 8);
      utf16be += static_cast<char>(u >> 8);
      utf16be += static_cast<char>(u & 0xFF);
    };
    if (c > 0xFFFF) {
      // Code points above 0xFFFF take two units. For U+1F600, 0xF600 is left after the
      // subtraction: its top bits, 0x3D, give 0xD83D and its low ten, 0x200, give 0xDE00.
      push(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      push(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      push(static_cast<char16_t>(c));
    }
  }
  const std::string ete = Cue("00:00:01.000 --> 00:00:02.000", "Été 😀");
  // Two Format lines are present, and the one under [Events] is the one that describes the
  // dialogue. It names ten columns with the text last, so nine commas are split on and later ones,
  // as in "Later, with, commas", belong to the text.
  const std::string ass_head =
      "[Script Info]\nTitle: x\n\n[V4+ Styles]\nFormat: Name, Fontname\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // A lone number is dropped as a cue number when a time line follows it, as with "2" before the
  // second cue, but "42" before "B" stays text. Bytes that are not UTF-8 are read as Windows-1252,
  // where 0x81 has no character and becomes U+FFFD; after a UTF-8 mark, the invalid run FF FE
  // becomes a single U+FFFD instead. ASS cues come out sorted by start time, without comments and
  // drawings, and a missing or unsuitable Format line gives no cues at all.
  std::vector<Case> cases = {
      {"empty", "srt", "", std::string(kHead)},
      {"fractions padded", "srt", two,
       std::string(kHead) + Cue("00:00:01.500 --> 00:00:02.250", "Hello") + Cue("00:00:03.000 --> 00:00:04.000", "World")},
      {"no empty line between cues", "subrip",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A") + Cue("00:00:03.000 --> 00:00:04.000", "B")},
      {"a number line that stays text", "srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n42\nB\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A\n42\nB")},
      {"position after the end time ignored, empty and zero-length cues left out", "srt",
       "1\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\nA\n\n2\n00:00:03,000 --> 00:00:03,000\nB\n\n"
       "3\n00:00:05,000 --> 00:00:06,000\n<font color=red></font>\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A")},
      {"markup", "srt", "1\n00:00:01,000 --> 00:00:02,000\n<font color=red>Hi</font> & bye <3\n<I>Hi</I> &amp; <B >x</b> < 4\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "Hi &amp; bye &lt;3\n<i>Hi</i> &amp; <b>x</b> &lt; 4")},
      {"Windows-1252", "srt", "1\n00:00:01,000 --> 00:00:02,000\n\x80 \x81 caf\xE9\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "€ \uFFFD café")},
      {"UTF-8 with its mark and an invalid run", "srt", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nA\xFF\xFE" "B\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A\uFFFDB")},
      {"UTF-16 little-endian", "srt", utf16le, std::string(kHead) + ete},
      {"UTF-16 big-endian", "srt", utf16be, std::string(kHead) + ete},
      {"lone CR line ends", "srt", "1\r00:00:01,000 --> 00:00:02,000\rA\rB\r",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A\nB")},
      {"100 hours in", "srt", "1\n100:00:00,000 --> 100:00:01,000\nA\n",
       std::string(kHead) + Cue("100:00:00.000 --> 100:00:01.000", "A")},
      {"ASS: overrides, drawings, commas, line breaks and order", "ass",
       ass_head + "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,Later, with, commas\n"
                  "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,hidden\n"
                  "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\an8}Top\\NNext\\hword\n"
                  "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100\n"
                  "Dialogue: 0,1:02:03.45,1:02:04.00,Default,,0,0,0,,Late\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.500", "Top\nNext word") +
           Cue("00:00:05.000 --> 00:00:06.000", "Later, with, commas") + Cue("01:02:03.450 --> 01:02:04.000", "Late")},
      {"ASS without a format line", "ssa", "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A\n",
       std::string(kHead)},
      {"ASS whose format does not end with the text", "ass",
       "[Events]\nFormat: Start, End, Text, Style\nDialogue: 0:00:01.00,0:00:02.00,A,Default\n", std::string(kHead)},
      {"a genuine WebVTT file passes as it is", "webvtt",
       "WEBVTT\n\n00:01.000 --> 00:02.000 line:0\n<c.x>A</c>\n\n\n\n", "WEBVTT\n\n00:01.000 --> 00:02.000 line:0\n<c.x>A</c>\n\n"},
      {"a WebVTT file without its header is read as SubRip", "webvtt", "00:00:01.000 --> 00:00:02.000\n<c.x>A</c>\n",
       std::string(kHead) + Cue("00:00:01.000 --> 00:00:02.000", "A")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertSubtitle(c.codec, c.in), c.want) << c.name;
  }
}

TEST(WebVTTTest, ShiftsCues) {
  // Holds one block for each outcome: a note without times, a cue straddling the shift, one ending
  // exactly at it, one whose times use commas, a late cue, and a block of blanks.
  const std::string doc =
      "WEBVTT\n\nNOTE a note\n\n1\n00:00:05.000 --> 00:00:12.000 line:0 position:50%\nA\n\n"
      "00:00:08.000 --> 00:00:10.000\ngone\n\n00:00:09,000 --> 00:00:20,000\ncomma\n\n"
      "01:00:00.500 --> 01:00:01.000\nB\n\n  \n\n";
  // The shift is in milliseconds. The cue from 5 to 12 s starts before 10 s, so its start is held
  // at 0 and its end becomes 2 s, with its settings kept. The cue ending at 10 s has nothing left
  // and goes. The comma cue goes too, though it ends at 20 s, because a comma is no WebVTT time
  // separator.
  EXPECT_EQ(ShiftCues(doc, 10000),
            "WEBVTT\n\nNOTE a note\n\n1\n00:00:00.000 --> 00:00:02.000 line:0 position:50%\nA\n\n"
            "00:59:50.500 --> 00:59:51.000\nB\n\n");
  // With a shift of zero or less, these texts come back byte for byte, including the trailing
  // empty lines that the shift above trims.
  EXPECT_EQ(ShiftCues("not webvtt\n\n\n", 0), "not webvtt\n\n\n");
  EXPECT_EQ(ShiftCues("x", -5), "x");
  // Times in parts of up to a million never overflow.
  EXPECT_EQ(ParseCueTime("1000000:00:00.000"), std::make_pair(int64_t{3600000000000}, true));
  // One minute above the limit is refused. The following two fail on form: a fraction needs three
  // digits, and seconds need minutes before them.
  EXPECT_FALSE(ParseCueTime("1000001:00.000").second);
  EXPECT_FALSE(ParseCueTime("00:05.00").second);
  EXPECT_FALSE(ParseCueTime("5.000").second);
  // Hours may be absent: 1 minute and 5.250 s make 65250 ms.
  EXPECT_EQ(ParseCueTime("01:05.250"), std::make_pair(int64_t{65250}, true));
}

// The cue times and texts of a plain SRT file agree with ffmpeg's conversion.
TEST(WebVTTTest, AgreesWithTheEngine) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  // Free of markup, so the texts can be compared line by line. The three cues reach seconds,
  // minutes and hours, which matters because ffmpeg writes the hours only when needed.
  std::string srt =
      "1\n00:00:01,500 --> 00:00:02,250\nPremière ligne\nseconde ligne\n\n"
      "2\n00:01:03,007 --> 00:01:04,000\nPlus tard\n\n"
      "3\n01:00:00,000 --> 01:00:02,000\nUne heure\n";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(dir.Join("in.srt")) << srt;
  Command cmd;
  cmd.path = "/bin/sh";
  // The first argument is the program's own name, and the whole ffmpeg command is one argument to
  // -c. The output format follows from the .vtt extension.
  cmd.args = {"sh", "-c", "ffmpeg -v error -y -i " + dir.Join("in.srt") + " " + dir.Join("out.vtt")};
  ASSERT_TRUE(Output(Context(), cmd));
  std::ifstream f(dir.Join("out.vtt"));
  std::stringstream theirs;
  theirs << f.rdbuf();
  // ffmpeg writes the header, then cues without identifiers as we do.
  auto cues = [](const std::string& vtt) {
    // Collects normalized time lines and text lines in order, so a difference in spacing or in the
    // way hours are written does not count as a disagreement.
    std::vector<std::string> out;
    std::istringstream in(vtt);
    for (std::string line; std::getline(in, line);) {
      // The arrow with its blanks is five characters long, hence the +5 for the end time. Parsing
      // and formatting again turns "00:01.500" into the long form with hours.
      if (size_t arrow = line.find(" --> "); arrow != std::string::npos) {
        // ffmpeg leaves the hours out below one hour.
        out.push_back(FormatCueTime(ParseCueTime(line.substr(0, arrow)).first) + " --> " +
                      FormatCueTime(ParseCueTime(line.substr(arrow + 5)).first));
      } else if (!line.empty() && line != "WEBVTT") {
        out.push_back(line);
      }
    }
    return out;
  };
  EXPECT_EQ(cues(ConvertSubtitle("srt", srt)), cues(theirs.str()));
}

}  // namespace
}  // namespace quillmere::playback
