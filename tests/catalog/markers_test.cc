// Season markers: the fingerprint comparison, the season's intro, credits and recap, the
// recap announcements, and the run over a library, on fingerprints and cues built here.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "catalog/markers.h"
#include "platform/logging/logger.h"

namespace quillmere::catalog {
namespace {

// Positions of a duration in fingerprint steps.
int64_t Steps(Duration d) { return d.count() / kFingerprintStepNs; }

// Values no other call makes (a seeded generator per call).
Fingerprint Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Fingerprint f(n);
  for (uint32_t& v : f) v = gen();
  return f;
}
// Copies part of from into to at a position.
void Put(Fingerprint& to, int64_t at, const Fingerprint& from) {
  std::copy(from.begin(), from.end(), to.begin() + at);
}

TEST(FindCommon, FindsTheSharedStretchAtItsOffset) {
  Fingerprint a = Noise(1000, 1), b = Noise(900, 2);
  const Fingerprint shared = Noise(300, 3);
  Put(a, 400, shared);
  Put(b, 100, shared);
  std::optional<Common> c = FindCommon(a, b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start_a, 400);
  EXPECT_EQ(c->start_b, 100);
  EXPECT_EQ(c->length, 300);
  // A few bits changed here and there do not break it; a value 7 bits off is no match, but
  // gaps of up to 28 positions are bridged.
  for (int64_t k = 110; k < 400; k += 20) b[k] ^= 0x3f;
  b[250] ^= 0x7f;
  c = FindCommon(a, b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->length, 300);
  // Nothing in common.
  EXPECT_FALSE(FindCommon(Noise(500, 4), Noise(500, 5)));
  EXPECT_FALSE(FindCommon({}, Noise(10, 6)));
}

TEST(FindCommon, SilenceIsNeverARun) {
  Fingerprint silence(2000, 0x5a5a5a5a);
  EXPECT_FALSE(FindCommon(silence, silence));
  // Two alternating values: fewer than a quarter distinct.
  Fingerprint tone(400);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = i % 2 ? 7 : 9;
  EXPECT_FALSE(FindCommon(tone, tone));
}

// An episode's working record with a start and an end window.
MarkerPrint Print(int n, int64_t duration_ms = 1800000) {
  MarkerPrint p;
  p.episode.file_id = id::ID(std::array<uint8_t, 16>{static_cast<uint8_t>(n)});
  p.episode.duration_ms = duration_ms;
  p.intro = Noise(static_cast<size_t>(Steps(seconds(450))), 100 + n);
  p.end = Noise(static_cast<size_t>(Steps(seconds(450))), 200 + n);
  p.end_at = milliseconds(duration_ms) - seconds(450);
  return p;
}
std::string Show(const MarkerMap& m, const MarkerPrint& p) {
  std::ostringstream out;
  auto it = m.find(p.episode.file_id);
  if (it == m.end()) return "";
  for (const Marker& k : it->second) out << k.kind << " " << k.start_ms << "-" << k.end_ms << ";";
  return out.str();
}

TEST(DetectMarkers, IntrosByTheLengthOfTheSharedMusic) {
  struct Case {
    std::string name;
    Duration shared;
    bool found;
  };
  for (const Case& c : {Case{"40 s", seconds(40), true}, Case{"12 s", seconds(12), false},
                        Case{"130 s", seconds(130), false}, Case{"exactly 15 s", milliseconds(15000 + 124), true}}) {
    std::vector<MarkerPrint> p = {Print(1), Print(2)};
    const Fingerprint music = Noise(static_cast<size_t>(Steps(c.shared)), 7);
    const int64_t at = Steps(seconds(60));
    Put(p[0].intro, at, music);
    Put(p[1].intro, at, music);
    MarkerMap m = DetectMarkers(p);
    if (!c.found) {
      EXPECT_EQ(Show(m, p[0]), "") << c.name;
      continue;
    }
    const std::string want = Sprintf("intro %d-%d;", PositionMs(at), PositionMs(at + static_cast<int64_t>(music.size())));
    EXPECT_EQ(Show(m, p[0]), want) << c.name;
    EXPECT_EQ(Show(m, p[1]), want) << c.name;
  }
  // 60 s into the file, the intro starts 1.1 s later.
  EXPECT_EQ(PositionMs(Steps(seconds(60))), 61038);
}

TEST(DetectMarkers, EachEpisodeKeepsItsLongestIntro) {
  // Episode 2 shares 50 s with episode 1 and 45 s with episode 3; episodes 1 and 3 share
  // only what both have with 2.
  std::vector<MarkerPrint> p = {Print(1), Print(2), Print(3)};
  const Fingerprint fifty = Noise(static_cast<size_t>(Steps(seconds(50))), 9);
  const Fingerprint forty_five = Noise(static_cast<size_t>(Steps(seconds(45))), 10);
  Put(p[0].intro, 100, fifty);
  Put(p[1].intro, 200, fifty);
  Put(p[1].intro, 1000, forty_five);
  Put(p[2].intro, 1500, forty_five);
  MarkerMap m = DetectMarkers(p);
  EXPECT_EQ(Show(m, p[1]), Sprintf("intro %d-%d;", PositionMs(200), PositionMs(200 + static_cast<int64_t>(fifty.size()))));
  EXPECT_EQ(Show(m, p[2]),
            Sprintf("intro %d-%d;", PositionMs(1500), PositionMs(1500 + static_cast<int64_t>(forty_five.size()))));
  // A failed record takes part in nothing.
  p[1].failed = true;
  EXPECT_TRUE(DetectMarkers(p).empty());
  // One episode alone has no pair.
  EXPECT_TRUE(DetectMarkers({p[0]}).empty());
}

TEST(DetectMarkers, CreditsNearTheEndRunToTheEnd) {
  struct Case {
    std::string name;
    Duration before_end;  // between the end of the shared music and the end of the file
    bool stretched;
  };
  for (const Case& c : {Case{"10 s before the end", seconds(10), true}, Case{"25 s before", seconds(25), false}}) {
    std::vector<MarkerPrint> p = {Print(1), Print(2)};
    const Fingerprint music = Noise(static_cast<size_t>(Steps(seconds(60))), 11);
    // The run ends (converted) at end_at + PositionMs(at + n): place it so.
    const int64_t at = Steps(seconds(450) - c.before_end - seconds(60) - milliseconds(1100));
    Put(p[0].end, at, music);
    Put(p[1].end, at, music);
    MarkerMap m = DetectMarkers(p);
    const int64_t base = 1800000 - 450000;
    const int64_t end = c.stretched ? 1800000 : base + PositionMs(at + static_cast<int64_t>(music.size()));
    EXPECT_EQ(Show(m, p[0]), Sprintf("credits %d-%d;", base + PositionMs(at), end)) << c.name;
    EXPECT_GT(1800000 - end, c.stretched ? -1 : 20000) << c.name;
  }
}

// Cues every 4 s from..to (each 3 s long), the first announcing a recap, then a later one.
std::vector<Cue> RecapCues(int64_t from_ms, int64_t last_end_ms) {
  std::vector<Cue> cues = {{from_ms, from_ms + 3000, "<i>Previously on Testville</i>"}};
  for (int64_t t = from_ms + 4000; t + 3000 < last_end_ms; t += 4000) cues.push_back({t, t + 3000, "..."});
  cues.push_back({last_end_ms - 3000, last_end_ms, "end of the recap"});
  cues.push_back({last_end_ms + 60000, last_end_ms + 62000, "much later"});
  return cues;
}

TEST(DetectMarkers, ARecapStopsWhereTheIntroStarts) {
  struct Case {
    std::string name;
    int64_t recap_from;
    std::string want;  // of the recap
  };
  const int64_t at = Steps(milliseconds(80000 - 1100));
  const int64_t intro_start = PositionMs(at);
  for (const Case& c : {Case{"recap from 10 s", 10000, Sprintf("recap 10000-%d;", intro_start)},
                        Case{"recap from 70 s", 70000, ""}}) {
    std::vector<MarkerPrint> p = {Print(1), Print(2)};
    const Fingerprint music = Noise(static_cast<size_t>(Steps(seconds(40))), 12);
    Put(p[0].intro, at, music);
    Put(p[1].intro, at, music);
    p[0].cues = RecapCues(c.recap_from, 94500);
    MarkerMap m = DetectMarkers(p);
    EXPECT_EQ(Show(m, p[0]),
              c.want + Sprintf("intro %d-%d;", intro_start, PositionMs(at + static_cast<int64_t>(music.size()))))
        << c.name;
  }
  // Without an intro the recap stands as found, even for a failed record.
  MarkerPrint alone = Print(3);
  alone.failed = true;
  alone.cues = RecapCues(10000, 94500);
  EXPECT_EQ(Show(DetectMarkers({alone}), alone), "recap 10000-95000;");
}

TEST(Recap, Announcements) {
  struct Case {
    std::string text;
    bool yes;
  };
  const std::string long_text = "Previously on Testville, " + std::string(60, 'a') + " and more";
  for (const Case& c : std::vector<Case>{
           {"<i>Previously on Testville</i>", true},
           {"{\\an8}Précédemment dans Kaamelott", true},
           {"PREVIOUSLY", true},
           {"- Précédemment...", true},
           {"Precedemment sur la une", true},
           {"Dans les épisodes précédents", true},
           {"Previously in   the  show", true},
           {"Last time on Testville", true},
           {"Anteriormente en la serie", true},
           {"Zuvor bei Testville", true},
           {"Nelle puntate precedenti", true},
           {"Previously, she had said", false},
           {"previouslyon Testville", false},
           {"Previously on", false},
           {"Previously on…", false},
           {"He said: previously on", false},
           {long_text, false},
       }) {
    EXPECT_EQ(AnnouncesRecap(c.text), c.yes) << c.text;
  }
}

TEST(Recap, TheBlockAroundTheAnnouncement) {
  // Previously on, cues to 45 s with small gaps, 10 s of silence, more cues.
  std::vector<Cue> cues = {{0, 1500, "Cold open"},         {5000, 7000, "<i>Previously on Testville</i>"},
                           {9000, 15000, "..."},           {20000, 30000, "..."},
                           {37000, 45000, "..."},          {55000, 57000, "Today"},
                           {60000, 62000, "more"}};
  std::optional<Marker> r = FindRecap(cues);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start_ms, 0);
  EXPECT_EQ(r->end_ms, 45500);

  struct Case {
    std::string name;
    std::vector<Cue> cues;
  };
  const std::vector<Case> none = {
      {"announced after 3 minutes", {{185000, 187000, "Previously on X"}, {189000, 215000, "."}, {300000, 301000, "."}}},
      {"12 s block", {{1000, 3000, "Previously on X"}, {5000, 13000, "."}, {60000, 61000, "."}}},
      {"200 s block", {{1000, 3000, "Previously on X"}, {5000, 100000, "."}, {105000, 201000, "."}, {260000, 261000, "."}}},
      {"block up to the last cue", {{1000, 3000, "Previously on X"}, {5000, 30000, "."}}},
      {"no announcement", {{1000, 3000, "Hello"}, {5000, 30000, "."}, {60000, 61000, "."}}},
  };
  for (const Case& c : none) EXPECT_FALSE(FindRecap(c.cues)) << c.name;
  // A 7.9 s gap joins, an 8.0 s gap ends the block.
  std::vector<Cue> gaps = {{1000, 3000, "Previously on X"}, {10900, 20000, "."}, {28000, 29000, "."}, {90000, 91000, "."}};
  r = FindRecap(gaps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end_ms, 20500);
}

// A store over a list of episodes, recording what is saved.
class FakeStore final : public MarkerStore {
 public:
  Result<std::vector<MarkerEpisode>> MarkerEpisodes(const Context&, const id::ID&) const override { return episodes; }
  Status SaveMarkers(const Context&, const std::vector<MarkerEpisode>& e, const MarkerMap& m, Time) const override {
    saved.push_back({e, m});
    return Ok();
  }
  std::vector<MarkerEpisode> episodes;
  mutable std::vector<std::pair<std::vector<MarkerEpisode>, MarkerMap>> saved;
};

MarkerEpisode Episode(int season, int n, int64_t duration_ms, bool checked = false) {
  return {.season_id = id::ID(std::array<uint8_t, 16>{1, static_cast<uint8_t>(season)}),
          .file_id = id::ID(std::array<uint8_t, 16>{2, static_cast<uint8_t>(season), static_cast<uint8_t>(n)}),
          .root = "/s",
          .rel_path = Sprintf("S%02dE%02d.mkv", season, n),
          .audio_index = 1,
          .subtitle_index = 2,
          .duration_ms = duration_ms,
          .checked = checked};
}

TEST(MarkLibrary, ComparesOnlySeasonsWithAFileNotChecked) {
  FakeStore store;
  store.episodes = {Episode(1, 1, 3600000, true), Episode(1, 2, 3600000, true),  // checked season
                    Episode(2, 1, 1200000), Episode(2, 2, 1200000, true), Episode(2, 3, 240000)};
  std::vector<std::string> runs;
  const Fingerprint music = Noise(static_cast<size_t>(Steps(seconds(40))), 13);
  Fingerprinter fp = [&](const Context&, const std::string&, const std::string& rel, int stream, Duration from,
                         Duration len) -> Result<Fingerprint> {
    runs.push_back(Sprintf("%s %d %v %v", rel, stream, from, len));
    Fingerprint f = Noise(static_cast<size_t>(Steps(len)), static_cast<uint32_t>(runs.size()));
    if (from == Duration{0}) Put(f, 300, music);
    return f;
  };
  std::vector<std::string> reads;
  CueReader cues = [&](const Context&, const std::string&, const std::string& rel, int stream,
                       Duration limit) -> Result<std::vector<Cue>> {
    reads.push_back(Sprintf("%s %d %v", rel, stream, limit));
    return Fail(quillmere::Error::New("no subtitles today"));
  };
  std::vector<double> progress;
  Result<int64_t> n = MarkLibrary(Context(), store, fp, cues, logging::Logger(), [&](double f) { progress.push_back(f); },
                                  id::New());
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);  // the intro of episodes 1 and 2 of season 2
  // Every episode of the season is read again, checked or not; the 4-minute one is not.
  EXPECT_EQ(runs, (std::vector<std::string>{"S02E01.mkv 1 0s 5m0s", "S02E01.mkv 1 15m0s 5m0s", "S02E02.mkv 1 0s 5m0s",
                                            "S02E02.mkv 1 15m0s 5m0s"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"S02E01.mkv 2 5m0s", "S02E02.mkv 2 5m0s"}));
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].first.size(), 3u);
  EXPECT_EQ(store.saved[0].second.size(), 2u);
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));

  // Long episodes: at most 10 minutes from the start and 7.5 minutes before the end.
  store.episodes = {Episode(3, 1, 3600000)};
  runs.clear();
  ASSERT_TRUE(MarkLibrary(Context(), store, fp, nullptr, logging::Logger(), nullptr, id::New()));
  EXPECT_EQ(runs, (std::vector<std::string>{"S03E01.mkv 1 0s 10m0s", "S03E01.mkv 1 52m30s 7m30s"}));

  // Everything checked: no engine run, nothing saved.
  store.episodes = {Episode(1, 1, 3600000, true)};
  store.saved.clear();
  runs.clear();
  n = MarkLibrary(Context(), store, fp, cues, logging::Logger(), nullptr, id::New());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(store.saved.empty());
}

TEST(MarkLibrary, AFileThatCannotBeReadIsCheckedWithoutMarkers) {
  FakeStore store;
  store.episodes = {Episode(1, 1, 1800000), Episode(1, 2, 1800000)};
  Fingerprinter broken = [](const Context&, const std::string&, const std::string& rel, int, Duration,
                            Duration len) -> Result<Fingerprint> {
    if (rel == "S01E02.mkv") return Fail(quillmere::Error::New("ffmpeg: exit status 1"));
    return Noise(static_cast<size_t>(Steps(len)), 1);
  };
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  Result<int64_t> n = MarkLibrary(Context(), store, broken, nullptr, log, nullptr, id::New());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].first.size(), 2u);
  EXPECT_NE(out.str().find("\"msg\":\"markers: file not compared\""), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\"file_id\":\"" + id::Encode("fil", store.episodes[1].file_id) + "\""), std::string::npos);

  // A cancellation inside the engine ends the run; the season in progress is not saved.
  store.saved.clear();
  auto [ctx, cancel] = WithCancel(Context());
  Fingerprinter cancelling = [&](const Context& c, const std::string&, const std::string&, int, Duration,
                                 Duration) -> Result<Fingerprint> {
    cancel();
    return Fail(c.Err());
  };
  n = MarkLibrary(ctx, store, cancelling, nullptr, log, nullptr, id::New());
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kCanceled));
  EXPECT_TRUE(store.saved.empty());
}

}  // namespace
}  // namespace quillmere::catalog
