/*
 * Finds audio that neighbouring episodes share and recap announcements in their subtitles, and
 * stores both as time ranges. MarkLibrary groups the episodes by season, turns each into a
 * MarkerPrint with PrintOf, gives the season to DetectMarkers and saves the result before it goes
 * on. DetectMarkers runs FindCommon on the start and end windows of nearby episodes and FindRecap
 * on each episode's own cues, then settles overlaps between recap and intro. Fingerprint positions
 * count from the start of their window, so credits need the window's own start added.
 */
#include "catalog/markers.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace quillmere::catalog {

namespace {

// Limits the votes a frequent value can cast: a long silence repeating one value would otherwise
// pair every position with every other.
constexpr int kIndexPerValue = 8;
constexpr size_t kOffsets = 16;
constexpr int kMaxBitErrors = 6;
// In steps, from one near match to the next; 28 steps are about 3.5 s.
constexpr int64_t kMaxGap = 28;

constexpr Duration kShortest = seconds(300);     // shorter episodes are not compared
constexpr Duration kStartWindow = seconds(600);  // at most, from the start
constexpr Duration kEndWindow = seconds(450);    // at most, before the end
constexpr Duration kCueWindow = seconds(300);
// With steps of about 0.124 s, a common stretch of 122 to 968 positions qualifies as an intro.
constexpr int64_t kIntroMinNs = 15'000'000'000, kIntroMaxNs = 120'000'000'000;
constexpr int64_t kCreditsMinNs = 15'000'000'000, kCreditsMaxNs = 450'000'000'000;
constexpr int64_t kCreditsToEndMs = 20000;
constexpr int64_t kRecapBeforeIntroMs = 15000;

constexpr int64_t kRecapAnchorUntilMs = 180000;
constexpr int64_t kRecapGapMs = 8000;
constexpr int64_t kRecapShortestMs = 14500, kRecapLongestMs = 179500;
constexpr int64_t kRecapTailMs = 500;
constexpr size_t kAnnouncementMaxRunes = 80;

const RE2& Formatting() {
  // Removes tags such as <i> and brace codes such as {\an8}, which would otherwise stand before or
  // inside the announcement.
  static const RE2 re(R"(<[^>]*>|\{[^}]*\})");
  return re;
}

const RE2& Announcement() {
  // Anchored at the start, after any punctuation. A bare "Previously..." counts only when nothing
  // else follows, so "Previously, we met" is not an announcement.
  static const RE2 re(
      R"((?i)^\W*(?:pr[ée]c[ée]demment(?:\s+(?:dans|sur)\s|\W*$)|dans les [ée]pisodes pr[ée]c[ée]dents|previously(?:\s+(?:on|in)\s|\W*$)|last time on\s|anteriormente(?:\s+en\s|\W*$)|zuvor\s+bei\s|bisher\s+bei\s|nelle puntate precedenti|nella puntata precedente))");
  return re;
}

bool Cancelled(const quillmere::Error& e) { return Is(e, kCanceled) || Is(e, kDeadlineExceeded); }

// One file's credits from a run (start s, length n) of its end fingerprint.
Marker CreditsOf(const MarkerPrint& p, int64_t s, int64_t n) {
  // For a 40-minute file the end window starts at 1,950,000 ms. A run at 1000 of length 2000 then
  // spans 2,074,939 to 2,322,619 ms, and stays so because over 20 s remain after it.
  const int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(p.end_at).count();
  Marker m{.kind = "credits", .start_ms = base + PositionMs(s), .end_ms = base + PositionMs(s + n)};
  // Credits that stop less than 20 s before the end run to the end.
  if (p.episode.duration_ms - m.end_ms <= kCreditsToEndMs) m.end_ms = p.episode.duration_ms;
  // Pulling the end back to the file's duration can leave nothing; one millisecond keeps the end
  // after the start.
  if (m.end_ms <= m.start_ms) m.end_ms = m.start_ms + 1;
  return m;
}

// Keeps the candidate when the slot is empty or the candidate is strictly longer.
void Keep(std::optional<Marker>& slot, Marker candidate) {
  if (!slot || candidate.end_ms - candidate.start_ms > slot->end_ms - slot->start_ms) slot = std::move(candidate);
}

// The working record of one episode: its two fingerprint windows and its first cues.
Result<MarkerPrint> PrintOf(const Context& ctx, const MarkerEpisode& e, const Fingerprinter& fingerprint,
                            const CueReader& cues) {
  MarkerPrint p{.episode = e};
  const Duration duration = milliseconds(e.duration_ms);
  // Not an error: the episode stays in the season's list and has its check recorded, but gets no
  // comparison and no cues, hence no recap either.
  if (duration < kShortest || e.audio_index < 0) {
    p.failed = true;
    return p;
  }
  p.intro = TRY(fingerprint(ctx, e.root, e.rel_path, e.audio_index, Duration{0}, std::min(duration / 4, kStartWindow)));
  // Each window takes at most a quarter of the file, so the two cannot overlap. A 40-minute file
  // gives 0 to 600 s and 1950 to 2400 s.
  const Duration end_len = std::min(duration / 4, kEndWindow);
  p.end_at = duration - end_len;
  p.end = TRY(fingerprint(ctx, e.root, e.rel_path, e.audio_index, p.end_at, end_len));
  if (cues && e.subtitle_index >= 0) {
    Result<std::vector<Cue>> read = cues(ctx, e.root, e.rel_path, e.subtitle_index, kCueWindow);
    // Unreadable subtitles cost only the recap, but a cancelled or expired context must still end
    // the run.
    if (read) {
      p.cues = std::move(*read);
    } else if (Cancelled(read.error())) {
      return Fail(read.error());
    }
  }
  return p;
}

}  // namespace

// Multiplying before dividing keeps the rounding loss below one millisecond at any position: 100
// gives 13,483 ms.
int64_t PositionMs(int64_t n) { return (n * kFingerprintStepNs + 1'100'000'000) / 1'000'000; }

std::optional<Common> FindCommon(const Fingerprint& a, const Fingerprint& b) {
  // 1. Where each value occurs in b (its first few places).
  std::unordered_map<uint32_t, std::vector<int64_t>> index;
  index.reserve(b.size());
  for (size_t j = 0; j < b.size(); ++j) {
    std::vector<int64_t>& at = index[b[j]];
    if (at.size() < kIndexPerValue) at.push_back(static_cast<int64_t>(j));
  }
  // 2. One vote per equal pair for its offset.
  std::unordered_map<int64_t, int64_t> votes;
  for (size_t i = 0; i < a.size(); ++i) {
    auto it = index.find(a[i]);
    if (it == index.end()) continue;
    // If a[10] equals b[50], offset 40 gets a vote. A shared stretch gathers its votes on one
    // offset, chance matches scatter.
    for (int64_t j : it->second) ++votes[j - static_cast<int64_t>(i)];
  }
  // 3. The 16 offsets with the most votes (the smaller offset first on a tie).
  std::vector<std::pair<int64_t, int64_t>> ranked(votes.begin(), votes.end());
  // The tie rule also makes the outcome independent of the hash map's iteration order.
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (ranked.size() > kOffsets) ranked.resize(kOffsets);
  // 4. The longest run of near matches along each offset.
  std::optional<Common> best;
  const int64_t na = static_cast<int64_t>(a.size()), nb = static_cast<int64_t>(b.size());
  for (const auto& [d, count] : ranked) {
    int64_t first = -1, last = -1;
    // Weighs the run from first to last. One of equal length does not replace the best, so the
    // offset with more votes keeps it.
    auto close = [&] {
      if (first < 0) return;
      const int64_t len = last - first + 1;
      if (best && len <= best->length) return;
      std::unordered_set<uint32_t> distinct(a.begin() + first, a.begin() + last + 1);
      // At least a quarter of the values must be distinct: a run of 200 needs 50.
      if (static_cast<int64_t>(distinct.size()) * 4 < len) return;
      best = Common{.start_a = first, .start_b = first + d, .length = len};
    };
    // Starts where both indexes are valid: with d = -30, k begins at 30 and b at 0.
    for (int64_t k = std::max<int64_t>(0, -d); k < na && k + d < nb; ++k) {
      // A mismatch is only skipped; the run ends once the next near match lies too far from the
      // last one.
      if (std::popcount(a[k] ^ b[k + d]) > kMaxBitErrors) continue;
      if (first >= 0 && k - last > kMaxGap) {
        close();
        first = -1;
      }
      if (first < 0) first = k;
      last = k;
    }
    // The run still open when one fingerprint ends has not been weighed yet.
    close();
  }
  return best;
}

MarkerMap DetectMarkers(const std::vector<MarkerPrint>& prints) {
  const size_t n = prints.size();
  std::vector<std::optional<Marker>> intro(n), credits(n);
  for (size_t i = 0; i < n; ++i) {
    // Each pair is compared once and serves both episodes. Looking two ahead lets an episode find
    // a partner when its direct neighbour failed or lacks the music.
    for (size_t j = i + 1; j <= i + 2 && j < n; ++j) {
      const MarkerPrint &p = prints[i], &q = prints[j];
      if (p.failed || q.failed) continue;
      if (std::optional<Common> c = FindCommon(p.intro, q.intro)) {
        const int64_t ns = c->length * kFingerprintStepNs;
        // A stretch outside the limits is dropped, not trimmed, and no shorter one is sought for
        // this pair.
        if (ns >= kIntroMinNs && ns <= kIntroMaxNs) {
          // Each file gets its own start, since the same music may begin at different times.
          Keep(intro[i], {.kind = "intro", .start_ms = PositionMs(c->start_a), .end_ms = PositionMs(c->start_a + c->length)});
          Keep(intro[j], {.kind = "intro", .start_ms = PositionMs(c->start_b), .end_ms = PositionMs(c->start_b + c->length)});
        }
      }
      if (std::optional<Common> c = FindCommon(p.end, q.end)) {
        const int64_t ns = c->length * kFingerprintStepNs;
        if (ns >= kCreditsMinNs && ns <= kCreditsMaxNs) {
          Keep(credits[i], CreditsOf(p, c->start_a, c->length));
          Keep(credits[j], CreditsOf(q, c->start_b, c->length));
        }
      }
    }
  }
  MarkerMap out;
  for (size_t i = 0; i < n; ++i) {
    std::optional<Marker> recap = FindRecap(prints[i].cues);
    // A recap that runs into the intro ends where the intro starts, unless little of it
    // would be left.
    if (recap && intro[i] && intro[i]->start_ms < recap->end_ms) {
      // For a recap from 5 s to 60 s, an intro at 50 s cuts it to 45 s, while one at 15 s leaves
      // 10 s and drops it. An intro that starts before the recap drops it too.
      if (intro[i]->start_ms - recap->start_ms < kRecapBeforeIntroMs) {
        recap.reset();
      } else {
        recap->end_ms = intro[i]->start_ms;
      }
    }
    std::vector<Marker> markers;
    for (std::optional<Marker>* m : {&recap, &intro[i], &credits[i]}) {
      if (*m) markers.push_back(std::move(**m));
    }
    // A file without markers is left out of the map, which tells SaveMarkers to clear its old
    // ones.
    if (!markers.empty()) out[prints[i].episode.file_id] = std::move(markers);
  }
  return out;
}

bool AnnouncesRecap(std::string_view text) {
  std::string cleaned(text);
  RE2::GlobalReplace(&cleaned, Formatting(), "");
  std::string joined = strings::Join(strings::Fields(cleaned), " ");
  // Counted in characters after the tags and extra spaces are gone, so neither formatting nor
  // accents use up the limit.
  if (strings::RuneCount(joined) > kAnnouncementMaxRunes) return false;
  return RE2::PartialMatch(joined, Announcement());
}

std::optional<Marker> FindRecap(const std::vector<Cue>& cues) {
  // 1. The first announcement of the first 3 minutes.
  size_t anchor = cues.size();
  // Relies on cues in time order: the first one past the limit ends the search.
  for (size_t i = 0; i < cues.size() && cues[i].start_ms <= kRecapAnchorUntilMs; ++i) {
    if (AnnouncesRecap(cues[i].text)) {
      anchor = i;
      break;
    }
  }
  if (anchor == cues.size()) return std::nullopt;
  // 2 and 3. The closely spaced cues around it; a block that reaches the last cue read may
  // go on beyond it, so it tells nothing.
  size_t first = anchor, last = anchor;
  while (first > 0 && cues[first].start_ms - cues[first - 1].end_ms < kRecapGapMs) --first;
  while (last + 1 < cues.size() && cues[last + 1].start_ms - cues[last].end_ms < kRecapGapMs) ++last;
  if (last + 1 == cues.size()) return std::nullopt;
  // 4. Between 15 s and 180 s with its last half second.
  const int64_t span = cues[last].end_ms - cues[first].start_ms;
  if (span < kRecapShortestMs || span > kRecapLongestMs) return std::nullopt;
  // Cues from 2 s to 40 s give a marker from 2,000 to 40,500 ms.
  return Marker{.kind = "recap", .start_ms = cues[first].start_ms, .end_ms = cues[last].end_ms + kRecapTailMs};
}

Result<int64_t> MarkLibrary(const Context& ctx, const MarkerStore& store, const Fingerprinter& fingerprint,
                            const CueReader& cues, const logging::Logger& log,
                            const std::function<void(double)>& progress, const id::ID& library) {
  // 1 and 2. The episodes by season, in the store's order.
  std::vector<MarkerEpisode> episodes = TRY(store.MarkerEpisodes(ctx, library));
  std::vector<std::vector<MarkerEpisode>> seasons;
  std::unordered_map<id::ID, size_t> at;
  for (MarkerEpisode& e : episodes) {
    auto [it, added] = at.try_emplace(e.season_id, seasons.size());
    if (added) seasons.emplace_back();
    seasons[it->second].push_back(std::move(e));
  }
  // 3.
  int64_t total = 0;
  for (size_t s = 0; s < seasons.size(); ++s) {
    const std::vector<MarkerEpisode>& season = seasons[s];
    // One unchecked file redoes the whole season, because each result depends on the neighbouring
    // episodes.
    if (std::any_of(season.begin(), season.end(), [](const MarkerEpisode& e) { return !e.checked; })) {
      std::vector<MarkerPrint> prints;
      for (const MarkerEpisode& e : season) {
        if (ctx.Done()) return Fail(ctx.Err());
        Result<MarkerPrint> p = PrintOf(ctx, e, fingerprint, cues);
        if (!p) {
          if (Cancelled(p.error())) return Fail(p.error());
          log.Warn(ctx, "markers: file not compared", logging::String("file_id", id::Encode("fil", e.file_id)),
                   logging::Err(p.error()));
          // The failed record keeps its place, so the distance between the other episodes does not
          // change.
          p = MarkerPrint{.episode = e, .failed = true};
        }
        prints.push_back(std::move(*p));
      }
      MarkerMap found = DetectMarkers(prints);
      for (const auto& [file, markers] : found) total += static_cast<int64_t>(markers.size());
      // Passes the full season, so episodes without markers are recorded as checked too and do not
      // trigger the work again.
      TRY(store.SaveMarkers(ctx, season, found, Now()));
    }
    // Seasons that needed no work count as well, so the fraction reaches 1.
    if (progress) progress(static_cast<double>(s + 1) / static_cast<double>(seasons.size()));
  }
  return total;
}

}  // namespace quillmere::catalog
