/*
 * Links films and series to the entries of a metadata provider. MatchLibrary takes due works in
 * batches and gives each to MatchOne, which prefers an id it knows or can look up and otherwise
 * searches with ever looser queries. Rank orders the results by name and year, and Confident
 * decides whether the first is applied at once or the best few are stored for review. Apply
 * fetches the details and writes them to the item, then for a series to its seasons and episodes.
 * Fatal separates errors that end the run from those that cost one lookup.
 */
#include "catalog/match.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/strings.h"
#include "base/url.h"
#include "catalog/naming/naming.h"

namespace quillmere::catalog {

namespace {

// Score comparisons allow for the rounding of the weighted sums.
constexpr double kEpsilon = 1e-9;
// Exactly what a perfect name earns when the year is unknown: 0.7 * 1 + 0.3 * 0.5.
constexpr double kConfidentScore = 0.85;
// The lead over the second candidate that settles the choice without looking at names or
// popularity.
constexpr double kConfidentLead = 0.15;
// Below this the candidates are not even kept for review and the work is stored as unmatched.
constexpr double kUsableScore = 0.5;

const RE2& CountryTag() {
  // Only a listed country code in brackets at the very end is cut; a year in brackets stays.
  static const RE2 re(R"((?i)\s*\((?:us|uk|fr|au|ca|nz)\)$)");
  return re;
}
const RE2& Brand() {
  // The space required after the brand protects a title that consists of the brand alone, since
  // WithoutBrand trims the title first.
  static const RE2 re(R"((?i)^(?:marvel studios'?|marvel'?s|marvel\s*:|dc'?s|tom clancy'?s|disney'?s|pixar'?s)\s+)");
  return re;
}

std::vector<std::string> Words(std::string_view key) {
  std::vector<std::string> out;
  for (std::string_view w : strings::Fields(key)) out.emplace_back(w);
  return out;
}

// Works in code points, so that SameWord compares and swaps whole letters; bytes would split
// accented ones.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string WithoutSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// A score rounded to nine decimals, so that the weighted sums of exact names give exactly
// 1, 0.91, 0.85 and 0.7.
double Round(double s) { return std::clamp(std::round(s * 1e9) / 1e9, 0.0, 1.0); }

// The best of the three titles counts. A missing one scores 0 in Similarity and so cannot win by
// being empty.
double NameScore(std::string_view title, const metadata::Candidate& c) {
  return std::max({Similarity(title, c.title), Similarity(title, c.original_title), Similarity(title, c.english_title)});
}

std::string_view ProviderKind(Kind k) { return k == Kind::kSeries ? metadata::kSeries : metadata::kMovie; }

// Appends a value unless it is empty.
void Add(std::vector<Value>& values, std::optional<Value> v) {
  if (v) values.push_back(std::move(*v));
}

}  // namespace

nlohmann::ordered_json ToJSON(const MatchCounters& c) {
  return {{"matched", c.matched}, {"ambiguous", c.ambiguous}, {"not_found", c.not_found}};
}

nlohmann::ordered_json ToJSON(const Candidate& c) {
  nlohmann::ordered_json j = {{"provider", c.provider}, {"external_id", c.external_id}, {"title", c.title}};
  // The year is written as null when unknown, whereas an empty overview or poster address is left
  // out altogether.
  j["year"] = c.year ? nlohmann::ordered_json(*c.year) : nlohmann::ordered_json(nullptr);
  j["score"] = c.score;
  if (!c.overview.empty()) j["overview"] = c.overview;
  if (!c.poster_url.empty()) j["poster_url"] = c.poster_url;
  return j;
}

std::string ProviderImageURL(std::string_view provider, std::string_view path) {
  if (path.empty()) return "";
  // Escaping keeps an "&" or "=" inside a value from being read as another parameter.
  return "/api/v1/admin/metadata/image?provider=" + QueryEscape(provider) + "&path=" + QueryEscape(path);
}

std::string WithoutCountryTag(std::string_view title) {
  std::string s(title);
  RE2::Replace(&s, CountryTag(), "");
  return s;
}

std::string WithoutBrand(std::string_view title) {
  std::string s(strings::TrimSpace(title));
  // The pattern is anchored at the start, so leading spaces have to go before it is tried.
  RE2::Replace(&s, Brand(), "");
  return WithoutCountryTag(s);
}

// Equal words, or words of at least five letters that differ by one swap of neighbours: "freinds"
// answers "friends", but "form" and "from" stay different.
bool SameWord(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::u32string x = Runes(a), y = Runes(b);
  if (x.size() != y.size() || x.size() < 5) return false;
  size_t i = 0;
  while (x[i] == y[i]) i++;  // they differ somewhere
  // A difference in the last letter alone has no neighbour to swap with; the test also keeps i + 1
  // in range below.
  if (i + 1 >= x.size()) return false;
  if (x[i] != y[i + 1] || x[i + 1] != y[i]) return false;
  return x.substr(i + 2) == y.substr(i + 2);
}

double Similarity(std::string_view a, std::string_view b) {
  std::string ta = WithoutBrand(a), tb = WithoutBrand(b);
  std::string sa = SortKey(ta), sb = SortKey(tb);
  // Must come before the equality test, or two titles with empty keys would count as identical.
  if (sa.empty() || sb.empty()) return 0;
  std::string ka = naming::Key(ta), kb = naming::Key(tb);
  if (sa == sb || ka == kb) return 1;
  // Makes "spider man" and "spiderman" equal, which the word count below would score 0.
  if (WithoutSpaces(ka) == WithoutSpaces(kb)) return 1;
  std::vector<std::string> wa = Words(sa), wb = Words(sb);
  // Each word of b answers at most one word of a, so a title repeating a word cannot score
  // above 1.
  std::vector<bool> used(wb.size(), false);
  size_t m = 0;
  for (const std::string& w : wa) {
    for (size_t j = 0; j < wb.size(); j++) {
      if (!used[j] && SameWord(w, wb[j])) {
        used[j] = true;
        m++;
        break;
      }
    }
  }
  // The number of different words in both titles together. Keys "red river valley" and "red river"
  // share 2 words, so 3 + 2 - 2 = 3 and the score is 2/3.
  size_t divisor = wa.size() + wb.size() - m;
  if (divisor == 0) return 0;
  return static_cast<double>(m) / static_cast<double>(divisor);
}

// A score of 1 does not need identical text: the same words in another order reach it too.
// Alternative titles are not considered here.
bool SameName(std::string_view title, const metadata::Candidate& c) { return NameScore(title, c) >= 1; }

// The name weighs 0.7 and the year 0.3. With an exact name, the same year gives 1, a neighbouring
// year 0.91, an unknown year 0.85 and any other year 0.7. The two returned lists run in parallel,
// best first.
std::pair<std::vector<metadata::Candidate>, std::vector<double>> Rank(std::string_view title, int64_t year,
                                                                      std::vector<metadata::Candidate> candidates) {
  struct Scored {
    metadata::Candidate c;
    double s = 0;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (metadata::Candidate& c : candidates) {
    double name = NameScore(title, c);
    bool re_release = false;
    // An alternative title can only raise the name score. The re-release flag belongs to the title
    // that gave the best score, so a better ordinary title clears it again.
    for (const metadata::AltTitle& alt : c.alt_titles) {
      double d = Similarity(title, alt.title);
      if (d > name) {
        name = d;
        re_release = alt.re_release;
      } else if (d == name && alt.re_release) {
        // On a tie the re-release wins, even against the candidate's main titles.
        re_release = true;
      }
    }
    double year_score = 0;
    // For a re-release the candidate's year says little about the file, so it counts as unknown
    // even when the two years agree.
    if (year == 0 || c.year == 0 || re_release) {
      year_score = 0.5;
    } else if (c.year == year) {
      year_score = 1;
    } else if (c.year == year + 1 || c.year == year - 1) {
      year_score = 0.7;
    }
    scored.push_back({std::move(c), Round(0.7 * name + 0.3 * year_score)});
  }
  // The scores are already rounded, so comparing them exactly is meaningful. Candidates equal in
  // score and popularity keep the provider's order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    if (x.s != y.s) return x.s > y.s;
    return x.c.popularity > y.c.popularity;
  });
  std::pair<std::vector<metadata::Candidate>, std::vector<double>> out;
  for (Scored& s : scored) {
    out.first.push_back(std::move(s.c));
    out.second.push_back(s.s);
  }
  return out;
}

// Expects the lists as Rank returns them, best first and of equal length.
bool Confident(std::string_view title, const std::vector<metadata::Candidate>& ranked,
               const std::vector<double>& scores) {
  if (ranked.empty() || scores.empty()) return false;
  double s0 = scores[0];
  if (s0 < kConfidentScore - kEpsilon) return false;
  if (ranked.size() == 1 || scores.size() == 1) return true;
  double s1 = scores[1];
  // 0.91 against 0.7 is settled here; 1 against 0.91 goes on to the names.
  if (s0 - s1 >= kConfidentLead - kEpsilon) return true;
  if (!SameName(title, ranked[0])) return false;
  // Both candidates are close and the first bears the title. It wins if the second is named
  // differently or scores lower, as with two films of one name made a year apart.
  if (!SameName(title, ranked[1]) || s0 > s1 + kEpsilon) return true;
  // On a full tie popularity decides, but only when at least double: 20 against 10 passes, 19 does
  // not. Requiring more than 0 keeps two candidates of unknown popularity undecided.
  return ranked[0].popularity > 0 && ranked[0].popularity >= 2 * ranked[1].popularity;
}

// These errors would meet the following works as well, so the run stops. Other errors of a lookup
// or search count as no answer for that work alone.
bool Fatal(const Error& err) {
  return Is(err, metadata::kErrRefused) || Is(err, metadata::kErrUnavailable) || Is(err, kCanceled) ||
         Is(err, kDeadlineExceeded);
}

namespace detail {

std::vector<std::string> WithoutAWord(std::string_view title) {
  std::vector<std::string_view> words = strings::Fields(title);
  std::vector<std::string> out;
  // A single word would leave nothing to search for, and the upper limit keeps the fallback to six
  // searches.
  if (words.size() < 2 || words.size() > 6) return out;
  for (size_t skip = 0; skip < words.size(); skip++) {
    std::string text;
    size_t letters = 0;
    for (size_t i = 0; i < words.size(); i++) {
      if (i == skip) continue;
      if (!text.empty()) text += ' ';
      text += words[i];
      letters += strings::RuneCount(words[i]);
    }
    // Too few letters would match almost anything: "red river" yields "river" but not "red".
    if (letters >= 4) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace detail

Time Matcher::Stamp() const { return TruncateToMillis(now ? now() : Now()); }

MatchRun Matcher::MatchLibrary(const Context& ctx, const metadata::Provider& provider,
                               const std::function<void(int64_t done)>& progress, const id::ID& library) const {
  MatchRun run;
  int64_t done = 0;
  // A work whose outcome did not take it out of the due list would otherwise come back in
  // every batch: the run ends when a batch holds nothing new.
  std::unordered_set<id::ID> seen;
  while (true) {
    // Asks again from the start each time, since works already handled normally drop out of the
    // due list.
    Result<std::vector<MatchItem>> batch = store->ToMatch(ctx, library, Stamp() - kMatchRetryAfter, kMatchBatch);
    if (!batch) {
      run.error = batch.error();
      return run;
    }
    bool fresh = false;
    for (const MatchItem& work : *batch) {
      if (!seen.insert(work.id).second) continue;
      fresh = true;
      if (ctx.Done()) {
        run.error = ctx.Err();
        return run;
      }
      Result<MatchState> outcome = MatchOne(ctx, provider, work);
      // The counters gathered so far are returned together with the error.
      if (!outcome) {
        run.error = outcome.error();
        return run;
      }
      switch (*outcome) {
        case MatchState::kAuto:
          run.counters.matched++;
          break;
        case MatchState::kPendingReview:
          run.counters.ambiguous++;
          break;
        default:
          run.counters.not_found++;
      }
      done++;
      if (progress) progress(done);
    }
    // An empty batch ends here too, as nothing in it was new.
    if (!fresh) return run;
  }
}

Result<MatchState> Matcher::MatchOne(const Context& ctx, const metadata::Provider& provider,
                                     const MatchItem& work) const {
  std::string source = std::string(metadata::kSourcePrefix) + provider.Name();
  Time at = Stamp();
  std::string_view kind = ProviderKind(work.kind);

  // A provider id known already, or found through another site's id.
  std::string known;
  if (auto it = work.ids.find(provider.Name()); it != work.ids.end()) known = it->second;
  // Tried in this order until one gives an id. A lookup that fails without being fatal, or finds
  // an empty id, moves on to the next site.
  for (std::string_view key : {"imdb", "tvdb"}) {
    if (!known.empty()) break;
    auto it = work.ids.find(std::string(key));
    if (it == work.ids.end() || it->second.empty()) continue;
    Result<std::string> found = provider.FindByExternal(ctx, kind, key, it->second);
    if (!found) {
      if (Fatal(found.error())) return Fail(found.error());
      continue;
    }
    known = *found;
  }
  // An id makes the search and the scores unnecessary, so the titles are not compared at all.
  if (!known.empty()) {
    TRY(Apply(ctx, provider, kind, known, work.id));
    return MatchState::kAuto;
  }

  // The search ladder: each rung only while the earlier ones found nothing and failed not.
  std::vector<metadata::Candidate> found;
  bool failed = false;
  // A fatal error leaves MatchOne through TRY. Any other sets failed, which stops the remaining
  // rungs and leaves found empty.
  auto search = [&](std::string_view title, int year) -> Status {
    Result<std::vector<metadata::Candidate>> got = provider.Search(ctx, kind, title, year);
    if (!got) {
      if (Fatal(got.error())) return Fail(got.error());
      failed = true;
      return Ok();
    }
    found = std::move(*got);
    return Ok();
  };
  int year = static_cast<int>(work.year);
  TRY(search(WithoutCountryTag(work.title), year));
  // The year in the file name may be wrong, so the full title is tried again without one.
  if (!failed && found.empty() && year > 0) TRY(search(work.title, 0));
  if (!failed && found.empty()) {
    std::string bare = WithoutBrand(work.title);
    // Repeats the search only when removing the brand or country tag changed the title.
    if (bare != work.title) TRY(search(bare, year));
  }
  if (!failed && found.empty()) {
    // Last resort for a title with a stray or misspelt word: each variant drops one word, and the
    // first that finds anything ends the loop.
    for (const std::string& text : detail::WithoutAWord(work.title)) {
      TRY(search(text, 0));
      if (failed || !found.empty()) break;
    }
  }

  // Scored against the work's full title, whichever shortened query found the candidates, so a
  // loose search does not loosen the judgement.
  auto [ranked, scores] = Rank(work.title, work.year, std::move(found));
  // Alternative titles cost one request per candidate, so they are fetched only in doubt, for the
  // first three, and when the provider offers them.
  if (!ranked.empty() && !Confident(work.title, ranked, scores)) {
    if (const auto* alt = dynamic_cast<const metadata::AltTitler*>(&provider)) {
      for (size_t i = 0; i < ranked.size() && i < 3; i++) {
        Result<std::vector<metadata::AltTitle>> titles = alt->AlternativeTitles(ctx, kind, ranked[i].id);
        if (!titles && Fatal(titles.error())) return Fail(titles.error());
        ranked[i].alt_titles = titles ? std::move(*titles) : std::vector<metadata::AltTitle>{};
      }
      // The added titles can raise a score and change the order, so both lists are rebuilt before
      // the final decision.
      std::tie(ranked, scores) = Rank(work.title, work.year, std::move(ranked));
    }
  }
  if (!ranked.empty() && scores[0] >= kUsableScore - kEpsilon) {
    if (Confident(work.title, ranked, scores)) {
      TRY(Apply(ctx, provider, kind, ranked[0].id, work.id));
      return MatchState::kAuto;
    }
    MatchUpdate u{.item_id = work.id, .source = source, .state = MatchState::kPendingReview, .now = at};
    // Both lists are cut to the same length, since a score belongs to its candidate only by
    // position.
    size_t keep = std::min(ranked.size(), kReviewCandidates);
    u.candidates.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep));
    u.scores.assign(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(keep));
    TRY(store->ApplyMatch(ctx, u));
    return MatchState::kPendingReview;
  }
  TRY(store->ApplyMatch(ctx, {.item_id = work.id, .source = source, .state = MatchState::kUnmatched, .now = at}));
  return MatchState::kUnmatched;
}

Status Matcher::Apply(const Context& ctx, const metadata::Provider& provider, std::string_view kind,
                      std::string_view provider_id, const id::ID& item) const {
  std::string source = std::string(metadata::kSourcePrefix) + provider.Name();
  Time at = Stamp();
  std::string_view pkind = kind == metadata::kSeries ? metadata::kSeries : metadata::kMovie;
  Result<metadata::Details> details = provider.Details(ctx, pkind, provider_id);
  if (!details) {
    // An id the provider no longer knows is an answer, stored as unmatched; other errors go back
    // to the caller with nothing written.
    if (!Is(details.error(), metadata::kErrNotFound)) return Fail(details.error());
    return store->ApplyMatch(ctx, {.item_id = item, .source = source, .state = MatchState::kUnmatched, .now = at});
  }
  MatchUpdate u{.item_id = item, .source = source};
  u.ids[provider.Name()] = details->id;
  // Runs after the provider's own id is set, so an entry under the same name in the details
  // overrides it.
  for (const auto& [k, v] : details->ids) u.ids[k] = v;
  // Add skips a value that V leaves empty, so a field the provider does not fill is not part of
  // the update.
  Add(u.values, V(kFieldTitle, source, details->title));
  Add(u.values, V(kFieldOriginalTitle, source, details->original_title));
  Add(u.values, V(kFieldYear, source, static_cast<int64_t>(details->year)));
  Add(u.values, V(kFieldSynopsis, source, details->overview));
  Add(u.values, V(kFieldAgeMin, source,
                  details->age_min ? std::optional<int64_t>(*details->age_min) : std::optional<int64_t>()));
  Add(u.values, V(kFieldGenres, source, details->genres));
  u.artwork = details->images;
  u.credits = details->credits;
  u.collection = details->collection;
  // Only this update sets replace and a state; those for seasons and episodes below leave both at
  // their defaults.
  u.replace = true;
  u.state = MatchState::kAuto;
  u.now = at;
  TRY(store->ApplyMatch(ctx, u));
  if (pkind != metadata::kSeries) return Ok();

  // The series' own update is in; its seasons and episodes follow. When one of them fails,
  // the series is made due again, so that the retried job completes them instead of
  // skipping a work already marked as asked.
  Status rest = [&]() -> Status {
    std::vector<Item> seasons = TRY(store->Children(ctx, item));
    for (const Item& season : seasons) {
      // Tests for a missing number, not for zero: season 0, the specials, is still requested.
      if (!season.index) continue;
      Result<metadata::SeasonDetails> sd = provider.Season(ctx, details->id, static_cast<int>(*season.index));
      if (!sd) {
        // A season the provider does not have is passed over, and the others continue.
        if (Is(sd.error(), metadata::kErrNotFound)) continue;
        return Fail(sd.error());
      }
      MatchUpdate su{.item_id = season.id, .source = source, .now = at};
      Add(su.values, V(kFieldTitle, source, sd->title));
      Add(su.values, V(kFieldSynopsis, source, sd->overview));
      if (sd->poster) {
        su.artwork.push_back(*sd->poster);
        // The kind is set here whatever the provider put in the image; episode images get "still"
        // in the same way.
        su.artwork.back().kind = "poster";
      }
      TRY(store->ApplyMatch(ctx, su));
      std::vector<Item> episodes = TRY(store->Children(ctx, season.id));
      for (const Item& episode : episodes) {
        if (!episode.index) continue;
        // Episodes are paired by number, not by position, so gaps on either side do no harm. One
        // the provider does not list is left untouched.
        auto ep = std::find_if(sd->episodes.begin(), sd->episodes.end(),
                               [&](const metadata::Episode& e) { return e.number == *episode.index; });
        if (ep == sd->episodes.end()) continue;
        MatchUpdate eu{.item_id = episode.id, .source = source, .now = at};
        Add(eu.values, V(kFieldTitle, source, ep->title));
        Add(eu.values, V(kFieldSynopsis, source, ep->overview));
        if (ep->still) {
          eu.artwork.push_back(*ep->still);
          eu.artwork.back().kind = "still";
        }
        TRY(store->ApplyMatch(ctx, eu));
      }
    }
    return Ok();
  }();
  // The failure may itself be a cancellation, so the reset runs on a context that ignores it; with
  // the original one it could be refused.
  if (!rest) {
    // The reset is best effort: the error that stopped the run is the one reported.
    (void)store->ResetProviderChecked(WithoutCancel(ctx), item);
    return rest;
  }
  return Ok();
}

Status Matcher::PurgeUnused(const Context& ctx) const { return store->PurgeUnusedCredits(ctx); }

}  // namespace quillmere::catalog
