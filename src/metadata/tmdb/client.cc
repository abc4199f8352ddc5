// The TMDB client: requests, the decoding of TMDB's answers into the contract's records,
// the French flavour of genre names and role notes, and the choice of one poster, backdrop
// and logo per work.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalog/naming/naming.h"
#include "catalog/rating/rating.h"
#include "metadata/tmdb/tmdb.h"

namespace quillmere::metadata::tmdb {

using nlohmann::json;

namespace {

// The patterns, built once.
const RE2& KeyForm() {
  // Decides how Get sends the key: exactly 32 lowercase hex digits go into the query string, and
  // anything else travels as a bearer token.
  static const RE2 re("[0-9a-f]{32}");
  return re;
}
const RE2& VideoKey() {
  static const RE2 re(R"([A-Za-z0-9_\-]{1,32})");
  return re;
}
const RE2& ImagePath() {
  // One segment only, with its leading slash and a known extension. Image appends the path
  // straight to a URL, so the pattern also keeps out further slashes, "..", "?" and "#".
  static const RE2 re(R"(/[A-Za-z0-9_\-]+\.(jpg|png|webp))");
  return re;
}
const RE2& ImageSize() {
  static const RE2 re(R"(w\d{2,4}|h\d{2,4}|original)");
  return re;
}
const RE2& IsoDate() {
  // Tests the shape only, four, two and two digits, not whether the day exists.
  static const RE2 re(R"(\d{4}-\d{2}-\d{2})");
  return re;
}
const RE2& Decimal() {
  // Needs at least one digit, so an empty id fails. Methods that put an id into a path unescaped
  // rely on this test.
  static const RE2 re("[0-9]+");
  return re;
}

bool Full(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// An unacceptable path turns into the empty string, which callers treat the same as a missing
// image.
std::string ValidImage(std::string_view path) { return Full(path, ImagePath()) ? std::string(path) : std::string(); }
std::string ISODate(std::string_view date) { return Full(date, IsoDate()) ? std::string(date) : std::string(); }
bool IsDecimal(std::string_view id) { return Full(id, Decimal()); }

// The year of a TMDB date: its first four characters when they are a number, else 0.
int YearOf(std::string_view date) {
  if (date.size() < 4) return 0;
  int year = 0;
  auto [end, ec] = std::from_chars(date.data(), date.data() + 4, year);
  // The end pointer must reach the fourth character: "19a4" parses as 19 and stops early, so it
  // gives 0 and not the year 19.
  if (ec != std::errc() || end != date.data() + 4) return 0;
  return year;
}

// Role notes of an actor's character text in French.
std::string LocalRole(std::string character) {
  for (const auto& [from, to] : kFrenchRoleNotes) {
    // The search resumes after the inserted text, not at its start. Otherwise a replacement that
    // contains the text it replaces would be found again without end.
    for (size_t at = character.find(from); at != std::string::npos; at = character.find(from, at + to.size()))
      character.replace(at, from.size(), to);
  }
  return character;
}

// TMDB video types kept, and the kind each becomes.
std::string VideoKind(std::string_view type) {
  if (type == "Trailer") return "trailer";
  if (type == "Teaser") return "teaser";
  // The empty string marks a type that is not kept, and Videos drops such entries.
  return "";
}

// One path segment: escaped, and never "." or ".." (which the transport would resolve
// against the path instead of sending).
std::string Segment(std::string_view id) {
  std::string s = PathEscape(id);
  if (s == "." || s == "..") {
    std::string dots;
    // One "%2E" for each dot, so ".." becomes "%2E%2E" and stays an ordinary segment. Dots need no
    // escaping in a URL, which is why PathEscape alone is not relied on here.
    for (size_t i = 0; i < s.size(); ++i) dots += "%2E";
    return dots;
  }
  return s;
}

// Reads the members of TMDB's answers with the types they must have. An absent or null
// member is the type's zero value; a member of another type fails the whole answer (the
// first such problem is kept).
class Reader {
 public:
  const json* Member(const json& o, std::string_view key) {
    // A value that is not an object has no members and raises no problem here. The wrong type is
    // reported by whichever call fetched that value, such as Obj or List.
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    // The pointer leads into o, so the parsed answer must stay alive and unchanged while it is
    // used.
    return &*it;
  }
  std::string Str(const json& o, std::string_view key) {
    const json* m = Member(o, key);
    if (!m) return "";
    if (!m->is_string()) {
      // Reading goes on with a zero value after a mismatch, which spares the callers a check at
      // each member. In return they must consult Done before handing out what they built.
      Problem(key, "a text");
      return "";
    }
    return m->get<std::string>();
  }
  int64_t Int(const json& o, std::string_view key) {
    const json* m = Member(o, key);
    if (!m) return 0;
    // In nlohmann::json an unsigned number also counts as an integer, so this case has to come
    // first. 9223372036854775808 would turn negative in an int64_t, so it is recorded as a
    // problem.
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        Problem(key, "an integer");
        return 0;
      }
      return static_cast<int64_t>(m->get<uint64_t>());
    }
    // Floating values are refused even when whole: 7.0 is not accepted as an integer.
    if (!m->is_number_integer()) {
      Problem(key, "an integer");
      return 0;
    }
    return m->get<int64_t>();
  }
  double Num(const json& o, std::string_view key) {
    const json* m = Member(o, key);
    if (!m) return 0;
    // Integers pass as well as fractions, so a popularity of 12 and one of 12.5 are both read.
    if (!m->is_number()) {
      Problem(key, "a number");
      return 0;
    }
    return m->get<double>();
  }
  bool Bool(const json& o, std::string_view key) {
    const json* m = Member(o, key);
    if (!m) return false;
    if (!m->is_boolean()) {
      Problem(key, "a boolean");
      return false;
    }
    return m->get<bool>();
  }
  // The objects of an array member; an element that is not an object fails the answer.
  std::vector<const json*> List(const json& o, std::string_view key) {
    std::vector<const json*> out;
    const json* m = Member(o, key);
    if (!m) return out;
    if (!m->is_array()) {
      Problem(key, "a list");
      return out;
    }
    for (const json& e : *m) {
      if (!e.is_object()) {
        Problem(key, "a list of objects");
        // Elements collected so far are discarded, so the caller's loop does not run on part of a
        // list that is going to be rejected anyway.
        return std::vector<const json*>{};
      }
      out.push_back(&e);
    }
    return out;
  }
  // An object member; an empty object when absent or null.
  const json& Obj(const json& o, std::string_view key) {
    // Static so that the returned reference stays valid. Reads on it give zero values, which lets
    // callers chain Obj and List over sections the answer lacks.
    static const json kEmpty = json::object();
    const json* m = Member(o, key);
    if (!m) return kEmpty;
    if (!m->is_object()) {
      Problem(key, "an object");
      return kEmpty;
    }
    return *m;
  }
  bool Has(const json& o, std::string_view key) { return Member(o, key) != nullptr; }

  // The answer's error, or none.
  Status Done() const {
    // An empty problem_ stands for success, so Problem must always store a non-empty text, as its
    // format guarantees.
    if (problem_.empty()) return Ok();
    return Fail(Errorf("%w: unexpected TMDB answer: %s", kErrUnavailable, problem_));
  }

 private:
  void Problem(std::string_view key, std::string_view what) {
    // Only the first problem is stored. Later ones do not overwrite it, so the error names the
    // member where reading first went wrong.
    if (problem_.empty()) problem_ = Sprintf("member %q is not %s", key, what);
  }

  std::string problem_;
};

// Parses an answer whose top level must be an object.
Result<json> ParseAnswer(const std::string& body) {
  // The false turns exceptions off: bad JSON comes back as a discarded value, which has to be
  // tested before the json is used.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("%w: unexpected TMDB answer: %s", kErrUnavailable, "invalid JSON"));
  if (!j.is_object()) return Fail(Errorf("%w: unexpected TMDB answer: %s", kErrUnavailable, "not an object"));
  return j;
}

// The shared members of a search hit or a work: id, titles and year.
struct WorkHead {
  std::string id, title, original, date;
};
WorkHead Head(Reader& r, const json& o) {
  WorkHead h;
  // TMDB's numeric id becomes text, as the contract's records hold it. An absent id reads as 0 and
  // becomes "0".
  h.id = std::to_string(r.Int(o, "id"));
  h.title = r.Str(o, "title");
  // Films carry title, original_title and release_date, series carry name, original_name and
  // first_air_date. Falling back when the first is empty lets one function read both.
  if (h.title.empty()) h.title = r.Str(o, "name");
  h.original = r.Str(o, "original_title");
  if (h.original.empty()) h.original = r.Str(o, "original_name");
  h.date = r.Str(o, "release_date");
  if (h.date.empty()) h.date = r.Str(o, "first_air_date");
  return h;
}

Credit CreditOf(Reader& r, const json& person, std::string role, std::string character) {
  // Role and character come from the caller because they depend on the list being read: crew
  // entries name a job, cast entries a character. A bad photo path is blanked and the credit kept.
  return Credit{.id = std::to_string(r.Int(person, "id")),
                .name = r.Str(person, "name"),
                .role = std::move(role),
                .character = std::move(character),
                .photo_path = ValidImage(r.Str(person, "profile_path"))};
}

metadata::Image ImageOf(Reader& r, const json& e, std::string kind) {
  // The path is taken unchecked here, and ValidImages does the filtering. A null iso_639_1 reads
  // as the empty string, which is how Pick recognises an image without language.
  return metadata::Image{.kind = std::move(kind),
                         .path = r.Str(e, "file_path"),
                         .language = r.Str(e, "iso_639_1"),
                         .width = static_cast<int>(r.Int(e, "width")),
                         .height = static_cast<int>(r.Int(e, "height"))};
}

// The valid images of one list of TMDB's "images".
std::vector<metadata::Image> ValidImages(Reader& r, const json& images, std::string_view list, std::string kind) {
  std::vector<metadata::Image> out;
  for (const json* e : r.List(images, list)) {
    metadata::Image im = ImageOf(r, *e, kind);
    // Images with a bad path are skipped without failing the answer, unlike members of a wrong
    // type, which the reader records.
    if (Full(im.path, ImagePath())) out.push_back(std::move(im));
  }
  return out;
}

// One image of a kind: the first in the wanted language (or, wanting none, the first
// without language); else the fallback path when valid; else, but for logos, the first.
std::optional<metadata::Image> Pick(std::string kind, std::string_view want, std::string_view fallback,
                                    const std::vector<metadata::Image>& list) {
  for (const metadata::Image& im : list) {
    // The list keeps TMDB's order, so of several images in the wanted language the earliest wins.
    // An empty want matches images whose language is empty.
    if (im.language == want) return im;
  }
  // The fallback is only a path, so the image made from it has no language, width or height set.
  if (Full(fallback, ImagePath())) return metadata::Image{.kind = std::move(kind), .path = std::string(fallback)};
  // A logo in another language is not offered as a substitute, so a work may end up without one. A
  // poster or backdrop is better in any language than missing.
  if (kind != "logo" && !list.empty()) return list.front();
  return std::nullopt;
}

// Whatever is not kSeries is looked up as a film, including an unknown kind.
std::string_view Section(std::string_view kind) { return kind == kSeries ? "/tv/" : "/movie/"; }

// Entries with year 0, no overview and no poster say too little to be offered, unless
// nothing else is left.
std::vector<Candidate> WithoutEmpty(std::vector<Candidate> list) {
  std::vector<Candidate> kept;
  for (const Candidate& c : list) {
    if (c.year != 0 || !c.overview.empty() || !c.poster_path.empty()) kept.push_back(c);
  }
  // If the filter would remove everything, the unfiltered list goes back, so a search with only
  // sparse hits is not reported as empty.
  return kept.empty() ? list : kept;
}

std::string Defaulted(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

}  // namespace

// The query parameters of one request.
struct Client::Query {
  outbound::FormValues params;
};

std::string_view DefaultAPIBase() { return QM_TMDB_API_BASE; }
std::string_view DefaultImageBase() { return QM_TMDB_IMAGE_BASE; }

namespace {
std::string HostOf(std::string_view base) {
  Result<Url> u = ParseURL(base);
  // A base that does not parse yields an empty host instead of an error.
  return u ? strings::ToLower(u->host) : std::string();
}
}  // namespace

std::string APIHost() { return HostOf(DefaultAPIBase()); }
std::string ImageHost() { return HostOf(DefaultImageBase()); }

Client::Client(Options o) : o_(std::move(o)) {
  // The defaults are filled in first because the prefix and country below are cut from the final
  // language.
  o_.language = Defaulted(std::move(o_.language), kDefaultLanguage);
  o_.api_base = Defaulted(std::move(o_.api_base), DefaultAPIBase());
  o_.image_base = Defaulted(std::move(o_.image_base), DefaultImageBase());
  if (!o_.http) {
    // Built only when the caller supplied no transport. Its hosts are those of the built-in bases,
    // not of an api_base or image_base set in the options.
    o_.http = outbound::New({.hosts = {APIHost(), ImageHost()},
                             .max_body = kMaxBody,
                             .min_interval = kMinInterval,
                             .user_agent = std::string(kUserAgent)});
  }
  // "fr-FR" gives prefix "fr" and country "FR". A language without a two-letter second part, such
  // as "fr" or "zh-Hant", gets the country "US".
  strings::Cut c = strings::CutAt(o_.language, "-");
  prefix_ = std::string(c.before);
  country_ = c.found && c.after.size() == 2 ? strings::ToUpper(c.after) : "US";
}

std::shared_ptr<Client> New(Options o) { return std::make_shared<Client>(std::move(o)); }

Result<std::string> Client::Get(const Context& ctx, const std::string& path, const Query& q) const {
  // A copy, because the key may be added and the caller's query is const.
  outbound::FormValues params = q.params;
  http::Header header;
  header.Set("Accept", "application/json");
  // Trimmed before the form is tested: with a trailing newline a 32-digit key would miss the
  // pattern and be sent as a bearer token instead.
  std::string_view key = strings::TrimSpace(o_.key);
  if (Full(key, KeyForm())) {
    params.emplace_back("api_key", std::string(key));
  } else {
    header.Set("Authorization", "Bearer " + std::string(key));
  }
  std::string url = o_.api_base + path;
  if (!params.empty()) url += "?" + outbound::EncodeForm(params);
  Result<outbound::Response> resp = o_.http->Get(ctx, url, header);
  if (!resp) return Fail(Errorf("%w: %v", kErrUnavailable, resp.error()));
  // Callers tell these outcomes apart: a refused key, an unknown id, and all the rest as
  // unavailable. FindByExternal depends on 404 keeping its own error.
  switch (resp->status) {
    case 200:
      return std::move(resp->body);
    case 401:
      return Fail(kErrRefused);
    case 404:
      return Fail(kErrNotFound);
    default:
      return Fail(Errorf("%w: TMDB answered %d", kErrUnavailable, resp->status));
  }
}

Status Client::Check(const Context& ctx) const {
  // The body is thrown away. A 200 is proof enough that TMDB is reachable and takes the key, and a
  // 401 surfaces as kErrRefused.
  TRY(Get(ctx, "/configuration", {}));
  return Ok();
}

Result<std::vector<Candidate>> Client::SearchIn(const Context& ctx, std::string_view kind, std::string_view title,
                                                int year, std::string_view language) const {
  Query q{{{"query", std::string(title)}, {"language", std::string(language)}, {"include_adult", "false"}}};
  bool series = kind == kSeries;
  // The two search endpoints name the year parameter differently. A year of 0 or below leaves it
  // out and searches across all years.
  if (year > 0) q.params.emplace_back(series ? "first_air_date_year" : "year", std::to_string(year));
  json j = TRY(ParseAnswer(TRY(Get(ctx, series ? "/search/tv" : "/search/movie", q))));
  Reader r;
  std::vector<Candidate> out;
  for (const json* e : r.List(j, "results")) {
    // Later hits are not read, so a wrongly typed member in the 21st does not fail the search.
    if (out.size() == 20) break;
    WorkHead h = Head(r, *e);
    out.push_back(Candidate{.id = std::move(h.id),
                            .title = std::move(h.title),
                            .original_title = std::move(h.original),
                            .year = YearOf(h.date),
                            .popularity = r.Num(*e, "popularity"),
                            .overview = r.Str(*e, "overview"),
                            .poster_path = ValidImage(r.Str(*e, "poster_path"))});
  }
  // Checked after the loop, since the loop goes on past bad members. One of them turns the whole
  // search into an error instead of returning partly zeroed candidates.
  TRY(r.Done());
  return out;
}

Result<std::vector<Candidate>> Client::Search(const Context& ctx, std::string_view kind, std::string_view title,
                                              int year) const {
  std::vector<Candidate> list = TRY(SearchIn(ctx, kind, title, year, o_.language));
  if (prefix_ != "en") {
    // Titles are compared by their naming key, not letter by letter, against both the localised
    // and the original title.
    std::string want = catalog::naming::Key(title);
    bool known = std::any_of(list.begin(), list.end(), [&](const Candidate& c) {
      return catalog::naming::Key(c.title) == want || catalog::naming::Key(c.original_title) == want;
    });
    // The second request is made only when no hit answers to the title, which is the case when the
    // user typed an English title that the local results do not carry. If that request fails, the
    // whole search fails.
    if (!known) {
      std::vector<Candidate> english = TRY(SearchIn(ctx, kind, title, year, "en-US"));
      for (Candidate& e : english) {
        // Matched by id, so a work found by both searches stays one entry. It keeps its localised
        // title and gains only the English one.
        auto same = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.id == e.id; });
        if (same != list.end()) {
          same->english_title = e.title;
          continue;
        }
        // Saved before the next line replaces title. A hit titled "The Intouchables" with the
        // original title "Intouchables" ends with english_title "The Intouchables" and title
        // "Intouchables".
        e.english_title = e.title;
        if (!e.original_title.empty()) e.title = e.original_title;
        list.push_back(std::move(e));
      }
    }
  }
  return WithoutEmpty(std::move(list));
}

Result<std::vector<AltTitle>> Client::AlternativeTitles(const Context& ctx, std::string_view kind,
                                                        std::string_view id) const {
  // The id goes into the path without escaping, so it must be digits only. Others are answered as
  // not found without a request.
  if (!IsDecimal(id)) return Fail(kErrNotFound);
  json j = TRY(ParseAnswer(TRY(Get(ctx, std::string(Section(kind)).append(id).append("/alternative_titles"), {}))));
  Reader r;
  std::vector<AltTitle> out;
  // Films list their titles under "titles" and series under "results". The name that is absent
  // reads as an empty list, so no branch on kind is needed.
  for (std::string_view list : {"titles", "results"}) {
    for (const json* e : r.List(j, list)) {
      std::string title = r.Str(*e, "title");
      // Once 100 titles are kept the rest are skipped, not cut off by a break, so their title
      // member is still type-checked.
      if (title.empty() || out.size() == 100) continue;
      bool re_release = strings::ToLower(r.Str(*e, "type")).find("re-release") != std::string::npos;
      out.push_back(AltTitle{std::move(title), re_release});
    }
  }
  TRY(r.Done());
  return out;
}

Result<metadata::Details> Client::Details(const Context& ctx, std::string_view kind, std::string_view id) const {
  if (!IsDecimal(id)) return Fail(kErrNotFound);
  bool series = kind == kSeries;
  // append_to_response folds four further answers into this one request. For the language "fr-FR"
  // the images asked for are "fr,en,null", where null stands for images without language.
  Query q{{{"language", o_.language},
           {"include_image_language", prefix_ + ",en,null"},
           {"append_to_response",
            series ? "content_ratings,external_ids,images,credits" : "release_dates,external_ids,images,credits"}}};
  json j = TRY(ParseAnswer(TRY(Get(ctx, std::string(Section(kind)).append(id), q))));
  Reader r;
  metadata::Details d;
  WorkHead h = Head(r, j);
  d.id = std::move(h.id);
  d.title = std::move(h.title);
  d.original_title = std::move(h.original);
  d.year = YearOf(h.date);
  d.overview = r.Str(j, "overview");

  bool fr = prefix_ == "fr";
  for (const json* g : r.List(j, "genres")) {
    std::string name = r.Str(*g, "name");
    if (fr) {
      // A genre missing from the table keeps the name TMDB sent.
      auto it = std::ranges::find(kFrenchGenres, name, [](const auto& g) { return g.first; });
      if (it != kFrenchGenres.end()) name = it->second;
    }
    d.genres.push_back(std::move(name));
  }

  // Certifications by country: the first non-empty one of each country's release dates,
  // then every non-empty series rating.
  std::map<std::string, std::string, std::less<>> certs;
  for (const json* c : r.List(r.Obj(j, "release_dates"), "results")) {
    std::string country = r.Str(*c, "iso_3166_1");
    for (const json* rd : r.List(*c, "release_dates")) {
      std::string cert = r.Str(*rd, "certification");
      if (cert.empty()) continue;
      // emplace leaves an existing entry alone, so a country listed twice keeps its first
      // certification. The break ends only this country's dates.
      certs.emplace(country, std::move(cert));
      break;
    }
  }
  for (const json* c : r.List(r.Obj(j, "content_ratings"), "results")) {
    std::string rating = r.Str(*c, "rating");
    // Assignment, in contrast to the emplace above: a later rating for the same country replaces
    // the earlier one.
    if (!rating.empty()) certs[r.Str(*c, "iso_3166_1")] = std::move(rating);
  }
  // The viewer's own country comes first, then France, then the United States. A certificate that
  // Normalize cannot turn into an age does not end the search, and the next country is tried.
  for (std::string_view country : {std::string_view(country_), std::string_view("FR"), std::string_view("US")}) {
    auto it = certs.find(country);
    if (it == certs.end()) continue;
    if (std::optional<int> age = catalog::rating::Normalize(it->second)) {
      d.age_min = age;
      break;
    }
  }

  const json& ext = r.Obj(j, "external_ids");
  if (std::string imdb = r.Str(ext, "imdb_id"); !imdb.empty()) d.ids["imdb"] = std::move(imdb);
  // An absent or null id reads as 0 and is left out, so the map holds no "0" that could be
  // mistaken for a real id.
  if (int64_t tvdb = r.Int(ext, "tvdb_id"); tvdb > 0) d.ids["tvdb"] = std::to_string(tvdb);

  const json& images = r.Obj(j, "images");
  // The poster follows the user's language, then the work's main poster_path, then the first of
  // the list. The image is added only if one of these exists.
  if (auto poster = Pick("poster", prefix_, r.Str(j, "poster_path"), ValidImages(r, images, "posters", "poster")))
    d.images.push_back(std::move(*poster));
  // Wants the empty language, so a backdrop not tied to any language is preferred over a localised
  // one.
  if (auto backdrop = Pick("backdrop", "", r.Str(j, "backdrop_path"), ValidImages(r, images, "backdrops", "backdrop")))
    d.images.push_back(std::move(*backdrop));
  // No fallback path is passed, so only a logo in the user's language is taken.
  if (auto logo = Pick("logo", prefix_, "", ValidImages(r, images, "logos", "logo")))
    d.images.push_back(std::move(*logo));

  // Credits are appended in a fixed order: creators, then directors and writers as the crew list
  // gives them, then actors.
  for (const json* p : r.List(j, "created_by")) d.credits.push_back(CreditOf(r, *p, "creator", ""));
  const json& credits = r.Obj(j, "credits");
  // Directors and writers are counted apart, five of each, and "Screenplay" and "Writer" share one
  // count. Someone listed for both directing and writing gets two credits.
  int directors = 0, writers = 0;
  for (const json* p : r.List(credits, "crew")) {
    std::string job = r.Str(*p, "job");
    if (job == "Director" && directors < 5) {
      ++directors;
      d.credits.push_back(CreditOf(r, *p, "director", ""));
    } else if ((job == "Screenplay" || job == "Writer") && writers < 5) {
      ++writers;
      d.credits.push_back(CreditOf(r, *p, "writer", ""));
    }
  }
  int actors = 0;
  for (const json* p : r.List(credits, "cast")) {
    // The counter is compared before it is raised, so twenty actors pass and the twenty-first ends
    // the loop.
    if (actors++ == 20) break;
    std::string character = r.Str(*p, "character");
    d.credits.push_back(CreditOf(r, *p, "actor", fr ? LocalRole(std::move(character)) : std::move(character)));
  }

  const json& coll = r.Obj(j, "belongs_to_collection");
  // A film outside any collection has null here, which reads as an empty object with id 0, so the
  // collection stays unset.
  if (int64_t cid = r.Int(coll, "id"); cid > 0) {
    d.collection = CollectionRef{.id = std::to_string(cid),
                                 .name = r.Str(coll, "name"),
                                 .poster_path = ValidImage(r.Str(coll, "poster_path")),
                                 .backdrop_path = ValidImage(r.Str(coll, "backdrop_path"))};
  }
  // Must come after the last read: until then d may hold zero values that stand for wrongly typed
  // members.
  TRY(r.Done());
  return d;
}

Result<std::vector<Video>> Client::Videos(const Context& ctx, std::string_view kind, std::string_view id) const {
  std::vector<std::string> languages = {o_.language};
  // Without this test a user whose language is already en-US would get the same videos twice.
  if (o_.language != "en-US") languages.push_back("en-US");
  // This method does not require a decimal id, so the id is escaped as one path segment instead.
  std::string path = std::string(Section(kind)) + Segment(id) + "/videos";
  std::vector<Video> out;
  for (const std::string& language : languages) {
    json j = TRY(ParseAnswer(TRY(Get(ctx, path, Query{{{"language", language}}}))));
    // A fresh reader for each answer. A failure in either language returns at once and drops what
    // the first one gave.
    Reader r;
    std::vector<Video> list;
    for (const json* e : r.List(j, "results")) {
      std::string kind_of = VideoKind(r.Str(*e, "type"));
      std::string key = r.Str(*e, "key");
      // The record built below has no field for the site, so a key is kept only when it is one for
      // YouTube.
      if (r.Str(*e, "site") != "YouTube" || kind_of.empty() || !Full(key, VideoKey())) continue;
      list.push_back(Video{.key = std::move(key),
                           .kind = std::move(kind_of),
                           .name = r.Str(*e, "name"),
                           .language = r.Str(*e, "iso_639_1"),
                           .official = r.Bool(*e, "official")});
    }
    TRY(r.Done());
    // Official trailers, official teasers, other trailers, other teasers.
    auto rank = [](const Video& v) { return (v.official ? 0 : 2) + (v.kind == "trailer" ? 0 : 1); };
    // Ranks run from 0 to 3, an unofficial teaser being 2 + 1 = 3. The sort is stable, so videos
    // of equal rank stay in TMDB's order.
    std::stable_sort(list.begin(), list.end(), [&](const Video& a, const Video& b) { return rank(a) < rank(b); });
    // Sorting happens within one language, so even a teaser in the user's language stands before
    // an official English trailer.
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

Result<std::vector<metadata::Image>> Client::Images(const Context& ctx, std::string_view kind,
                                                    std::string_view id) const {
  if (!IsDecimal(id)) return Fail(kErrNotFound);
  json j = TRY(ParseAnswer(TRY(Get(ctx, std::string(Section(kind)).append(id).append("/images"),
                                   Query{{{"include_image_language", prefix_ + ",en,null"}}}))));
  Reader r;
  std::vector<metadata::Image> out;
  static constexpr std::pair<std::string_view, std::string_view> kLists[] = {
      {"posters", "poster"}, {"backdrops", "backdrop"}, {"logos", "logo"}};
  for (auto [list, kind_of] : kLists) {
    std::vector<metadata::Image> valid = ValidImages(r, j, list, std::string(kind_of));
    // Cut after the invalid paths are gone, so each of the three lists contributes up to 40 usable
    // images, 120 in all.
    if (valid.size() > 40) valid.resize(40);
    out.insert(out.end(), valid.begin(), valid.end());
  }
  TRY(r.Done());
  return out;
}

Result<SeasonDetails> Client::Season(const Context& ctx, std::string_view series_id, int number) const {
  if (!IsDecimal(series_id)) return Fail(kErrNotFound);
  json j = TRY(
      ParseAnswer(TRY(Get(ctx, Sprintf("/tv/%s/season/%d", series_id, number), Query{{{"language", o_.language}}}))));
  Reader r;
  // The number is the one asked for and is not read back from the answer. An answer without name
  // or overview leaves those texts empty.
  SeasonDetails s{.number = number, .title = r.Str(j, "name"), .overview = r.Str(j, "overview")};
  // The poster is set only for a valid path, so callers never meet a poster with an empty one.
  if (std::string poster = ValidImage(r.Str(j, "poster_path")); !poster.empty())
    s.poster = metadata::Image{.kind = "poster", .path = std::move(poster)};
  for (const json* e : r.List(j, "episodes")) {
    Episode ep{.number = static_cast<int>(r.Int(*e, "episode_number")),
               .title = r.Str(*e, "name"),
               .overview = r.Str(*e, "overview")};
    if (std::string still = ValidImage(r.Str(*e, "still_path")); !still.empty())
      ep.still = metadata::Image{.kind = "still", .path = std::move(still)};
    s.episodes.push_back(std::move(ep));
  }
  TRY(r.Done());
  return s;
}

Result<std::string> Client::FindByExternal(const Context& ctx, std::string_view kind, std::string_view source,
                                           std::string_view id) const {
  std::string external;
  if (source == "imdb") external = "imdb_id";
  if (source == "tvdb") external = "tvdb_id";
  // Unlike Section, an unknown kind is not taken for a film: it leaves the list name empty and
  // ends in nothing found.
  std::string_view list = kind == kSeries ? "tv_results" : kind == kMovie ? "movie_results" : "";
  // These inputs cannot name a work, so they give a successful empty result without a request.
  if (external.empty() || list.empty() || id.empty() || id.find_first_of("/?#") != std::string_view::npos)
    return std::string();
  // An id TMDB does not know at all is "nothing found", like an empty answer.
  Result<std::string> body = Get(ctx, "/find/" + Segment(id), Query{{{"external_source", external}}});
  // Only not found is softened. Other failures stay in body and are returned by the TRY below.
  if (!body && Is(body.error(), kErrNotFound)) return std::string();
  json j = TRY(ParseAnswer(TRY(std::move(body))));
  Reader r;
  std::vector<const json*> found = r.List(j, list);
  // The first hit is taken. Reading its id may itself record a problem, so Done is asked only
  // after this line.
  std::string out = found.empty() ? "" : std::to_string(r.Int(*found.front(), "id"));
  TRY(r.Done());
  return out;
}

Result<ImageData> Client::Image(const Context& ctx, std::string_view path, std::string_view size) const {
  if (!Full(path, ImagePath()) || !Full(size, ImageSize())) return Fail(kErrNotFound);
  // The path brings its own slash: size "w500" and path "/abc.jpg" add "/w500/abc.jpg" to the
  // base.
  std::string url = o_.image_base + "/" + std::string(size) + std::string(path);
  // Goes to the transport directly and not through Get, so the API key is not sent with image
  // requests.
  Result<outbound::Response> resp = o_.http->Get(ctx, url);
  if (!resp) return Fail(Errorf("%w: %v", kErrUnavailable, resp.error()));
  if (resp->status == 404) return Fail(kErrNotFound);
  if (resp->status != 200) return Fail(Errorf("%w: image answered %d", kErrUnavailable, resp->status));
  std::string type = resp->header.Get("Content-Type");
  // Compared exactly with the header, so a content type with parameters after it is refused. The
  // bytes themselves are not examined here.
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return Fail(Errorf("%w: not an image (%s)", kErrUnavailable, type));
  return ImageData{std::move(resp->body), std::move(type)};
}

Result<PersonDetails> Client::Person(const Context& ctx, std::string_view id) const {
  if (!IsDecimal(id)) return Fail(kErrNotFound);
  std::string path = "/person/" + std::string(id);
  json j = TRY(ParseAnswer(TRY(Get(ctx, path, Query{{{"language", o_.language}}}))));
  Reader r;
  // A date not in the form 2001-02-03 is left empty and does not fail the person.
  PersonDetails p{.biography = std::string(strings::TrimSpace(r.Str(j, "biography"))),
                  .birthday = ISODate(r.Str(j, "birthday")),
                  .deathday = ISODate(r.Str(j, "deathday")),
                  .birthplace = std::string(strings::TrimSpace(r.Str(j, "place_of_birth")))};
  // Problems in the first answer fail the call, and only then is the English text considered.
  TRY(r.Done());
  // Tested on the trimmed text, so a biography of nothing but spaces also leads to the second
  // request. English users have already had that answer.
  if (p.biography.empty() && prefix_ != "en") {
    // The English biography stands in; a failure to read it leaves none.
    if (Result<std::string> body = Get(ctx, path, Query{{{"language", "en-US"}}}); body) {
      if (Result<json> en = ParseAnswer(*body); en) {
        // Its own reader, so a bad English answer is judged apart and merely leaves the biography
        // empty.
        Reader er;
        std::string bio(strings::TrimSpace(er.Str(*en, "biography")));
        if (er.Done()) p.biography = std::move(bio);
      }
    }
  }
  return p;
}

Result<std::vector<SagaPart>> Client::Saga(const Context& ctx, std::string_view id) const {
  if (!IsDecimal(id)) return Fail(kErrNotFound);
  json j = TRY(ParseAnswer(TRY(Get(ctx, "/collection/" + std::string(id), Query{{{"language", o_.language}}}))));
  Reader r;
  // The full date is kept beside each part because SagaPart is given only the year, which could
  // not order two films of the same year.
  std::vector<std::pair<std::string, SagaPart>> dated;
  for (const json* e : r.List(j, "parts")) {
    int64_t pid = r.Int(*e, "id");
    std::string title(strings::TrimSpace(r.Str(*e, "title")));
    // Parts that could not be linked or shown are skipped, and an absent id reads as 0.
    if (pid <= 0 || title.empty()) continue;
    std::string date = r.Str(*e, "release_date");
    dated.emplace_back(date, SagaPart{.id = std::to_string(pid),
                                      .title = std::move(title),
                                      .year = YearOf(date),
                                      .poster_path = ValidImage(r.Str(*e, "poster_path"))});
  }
  TRY(r.Done());
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
    // Parts without a date go last: when exactly one date is missing, a comes first only if b is
    // the one without. Otherwise the texts are compared, which for year-month-day dates is the
    // order in time.
    if (a.first.empty() != b.first.empty()) return b.first.empty();
    return a.first < b.first;
  });
  std::vector<SagaPart> out;
  // The dates have served their purpose, so only the parts move on, in sorted order.
  for (auto& [date, part] : dated) out.push_back(std::move(part));
  return out;
}

}  // namespace quillmere::metadata::tmdb
