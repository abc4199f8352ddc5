// Searching, saving and removing subtitles for a title's file, for administrators and
// accounts allowed to download; and the module wrapper that makes the enabled subtitles
// module the provider.
#include <algorithm>
#include <charconv>
#include <re2/re2.h>

#include "base/path.h"
#include "base/strings.h"
#include "catalog/errors.h"
#include "subtitles/subtitles.h"

namespace quillmere::subtitles {

namespace {
constexpr std::string_view kType = "subtitles.Error";
constexpr size_t kMaxLanguages = 5;
// The same bound as Remote::Search puts on ids, so an id it returned is not refused by Save for
// its length.
constexpr size_t kMaxResultID = 64;
}  // namespace

const quillmere::Error kErrForbidden =
    NewCodedError(std::string(kType), "forbidden", 403,
                  "adding subtitles is for administrators and accounts allowed to download");
const quillmere::Error kErrNoModule =
    NewCodedError(std::string(kType), "subtitles_unavailable", 409, "no subtitle module is enabled");
const quillmere::Error kErrLanguages =
    NewCodedError(std::string(kType), "validation_failed", 422, "languages: one or more two-letter codes");
const quillmere::Error kErrSaveRequest =
    NewCodedError(std::string(kType), "validation_failed", 422, "result_id and a known language are required");
const quillmere::Error kErrUnknownLanguage =
    NewCodedError(std::string(kType), "validation_failed", 422, "unknown language");
const quillmere::Error kErrDuplicate =
    NewCodedError(std::string(kType), "subtitles_duplicate", 409, "this subtitle is already saved for this file");
// Shares its code with kErrNotText, so a client that looks only at the code cannot tell the two
// apart; the message does.
const quillmere::Error kErrTooLarge =
    NewCodedError(std::string(kType), "subtitles_not_text", 422, "the subtitle file is too large");
const quillmere::Error kErrNotText =
    NewCodedError(std::string(kType), "subtitles_not_text", 422, "the file received is not a subtitle file");
const quillmere::Error kErrFull = NewCodedError(std::string(kType), "subtitles_full", 409,
                                                "too many subtitles saved for this file: remove one first");
const quillmere::Error kErrNotFound = NewCodedError(std::string(kType), "not_found", 404, "no such saved subtitle");
const quillmere::Error kErrBadFile = NewCodedError(std::string(kType), "subtitles_failed", 502,
                                                   "Le fichier de sous-titres reçu est vide ou trop grand.");
const quillmere::Error kErrNoAnswer =
    NewCodedError(std::string(kType), "subtitles_unavailable", 502, "Le module de sous-titres ne répond pas.");

// Each tag is trimmed and lowercased before it is matched and compared, so " FR", "fr", "pt-BR"
// and "eng" give "fr" and "pt-br". Unusable tags are dropped silently, and an empty result is left
// for the caller to refuse. The limit applies in the order given and the sort comes after, so the
// first five valid tags win, not the first five of the alphabet.
std::vector<std::string> CleanLanguages(const std::vector<std::string>& tags) {
  static const RE2 tag(R"(^[a-z]{2}(-[a-z]{2})?$)");
  std::vector<std::string> kept;
  for (const std::string& t : tags) {
    std::string l = strings::ToLower(strings::TrimSpace(t));
    if (!RE2::FullMatch(l, tag) || std::find(kept.begin(), kept.end(), l) != kept.end()) continue;
    kept.push_back(std::move(l));
    if (kept.size() == kMaxLanguages) break;
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store) { return std::make_shared<Service>(std::move(store)); }

bool Service::May(const identity::Principal& p) { return p.IsAdmin() || p.policy.downloads_allowed; }

// Replaces whatever provider was there. The owner is kept with it under the same lock so that
// Detach can tell whose provider is in place; without a provider there is no owner.
void Service::Attach(std::shared_ptr<const Provider> provider, const Module* owner) {
  std::unique_lock lock(mu_);
  provider_ = std::move(provider);
  owner_ = provider_ ? owner : nullptr;
}

void Service::Detach(const Module* owner) {
  std::unique_lock lock(mu_);
  // A module may be switched off after another has attached itself. Without this test it would
  // take away the other's provider.
  if (owner_ != owner) return;
  provider_ = nullptr;
  owner_ = nullptr;
}

// Hands out a shared pointer, not a reference, so a request already running keeps its provider
// alive when Detach or a new Attach drops it. The lock is held only for the copy, never during a
// module call.
quillmere::Result<std::shared_ptr<const Provider>> Service::Current() const {
  std::shared_lock lock(mu_);
  if (!provider_) return Fail(kErrNoModule);
  return provider_;
}

// The lookup that checks the item for this principal is supplied from outside; until it is set,
// every title is reported as not found.
quillmere::Result<catalog::SubtitleTarget> Service::Target(const Context& ctx, const identity::Principal& p,
                                                           const id::ID& item,
                                                           const std::optional<id::ID>& version) const {
  if (!target_) return Fail(catalog::kErrNotFound);
  return target_(ctx, p, item, version);
}

// Checks permission, provider and title before building the query, so a refused request neither
// reads the media file nor reaches the module. The answer is then marked with what the store
// already holds for this file.
quillmere::Result<Answer> Service::Search(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                          const std::optional<id::ID>& version,
                                          const std::vector<std::string>& languages) {
  if (!May(p)) return Fail(kErrForbidden);
  std::shared_ptr<const Provider> provider = TRY(Current());
  catalog::SubtitleTarget t = TRY(Target(ctx, p, item, version));
  Query q;
  q.title = t.title;
  q.languages = CleanLanguages(languages);
  q.file_name = path::Base(t.playable.rel_path);
  if (q.languages.empty()) return Fail(kErrLanguages);
  q.year = t.year.value_or(0);
  auto id_of = [](const std::map<std::string, std::string>& ids, const char* name) {
    auto it = ids.find(name);
    return it == ids.end() ? std::string() : it->second;
  };
  q.imdb_id = id_of(t.ids, "imdb");
  q.tmdb_id = id_of(t.ids, "tmdb");
  if (t.kind == catalog::Kind::kEpisode) {
    q.kind = "episode";
    // For an episode the main title becomes that of the series, and the series' ids go into the
    // parent fields. The imdb_id and tmdb_id set above stay those of the episode itself.
    q.title = t.series_title;
    q.parent_imdb_id = id_of(t.series_ids, "imdb");
    q.parent_tmdb_id = id_of(t.series_ids, "tmdb");
    q.season = t.season.value_or(0);
    q.episode = t.episode.value_or(0);
  }
  // A file without a hash is still searched by its name and title.
  if (quillmere::Result<std::string> h = MovieHash(t.playable.source_root, t.playable.rel_path)) q.moviehash = *h;
  Answer a = TRY(provider->Search(ctx, q));
  std::set<std::string> origins = store_->Origins(t.version_file_id);
  // The key must be built exactly as Save builds its origin, prefix then result id, or saved
  // subtitles would no longer be recognised.
  for (Result& r : a.results) r.saved = origins.contains(std::string(kOriginPrefix) + r.id);
  return a;
}

// Fetches one result and stores it for the title's file, then describes the new track without
// reading the catalog again. The order matters: everything that can be refused locally is refused
// before the provider is asked.
quillmere::Result<Added> Service::Save(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                       const std::optional<id::ID>& version, std::string_view result_id,
                                       std::string_view language, bool hearing_impaired) {
  if (!May(p)) return Fail(kErrForbidden);
  std::shared_ptr<const Provider> provider = TRY(Current());
  std::string code = catalog::LanguageTagCode(language);
  if (code.empty() || result_id.empty() || result_id.size() > kMaxResultID) return Fail(kErrSaveRequest);
  catalog::SubtitleTarget t = TRY(Target(ctx, p, item, version));
  std::string origin = std::string(kOriginPrefix) + std::string(result_id);
  // Spares a fetch for a result already saved. Two requests at once can both pass this test; the
  // store then compares the contents under its own lock and refuses identical bytes.
  if (store_->Origins(t.version_file_id).contains(origin)) return Fail(kErrDuplicate);
  File f = TRY(provider->Fetch(ctx, result_id));
  catalog::Sidecar s = TRY(store_->Save(t.version_file_id, code, hearing_impaired, f.data, origin));
  Added out;
  // The track id comes from the index the store gave the file, and Remove later reads that index
  // back from it.
  out.track = {.id = catalog::TrackID(s.stream),
               .kind = "subtitle",
               .language = code,
               .label = std::string(kLabel),
               .codec = s.stream.codec,
               .subtitle_format = "text",
               .external = true,
               .saved = true,
               .hearing_impaired = hearing_impaired};
  out.quota = f.quota;
  return out;
}

quillmere::Status Service::Remove(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                  const std::optional<id::ID>& version, std::string_view track_id) {
  if (!May(p)) return Fail(kErrForbidden);
  catalog::SubtitleTarget t = TRY(Target(ctx, p, item, version));
  // A track id is "s" and a decimal index, as in "s12" for index 12. Requiring two characters also
  // makes sure digits is not empty when its first character is read below.
  if (track_id.size() < 2 || track_id[0] != 's') return Fail(kErrNotFound);
  std::string_view digits = track_id.substr(1);
  int64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The whole text must be consumed, so "s12x" is refused, as is a number too large for int64_t.
  // Signs are refused explicitly because from_chars accepts a minus.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '+' || digits[0] == '-')
    return Fail(kErrNotFound);
  // The index is looked up only among the saved files of this version, so the id of a track that
  // is not a saved subtitle ends as not found.
  return store_->Remove(index, t.version_file_id);
}

// The program receives its settings before the provider is offered, so no search reaches it
// through a new Remote with the old ones. Every enabling call attaches a fresh Remote in place of
// the previous one.
void Module::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  if (!enabled) {
    s_->Detach(this);
    return;
  }
  s_->Attach(std::make_shared<Remote>(modules::external::CallerOf(program_)), this);
}

void Module::Close() {
  program_->Close();
  s_->Detach(this);
}

quillmere::Status Module::Purge(const Context& ctx) {
  // When the purge fails, the function returns here and the provider stays attached.
  TRY(program_->Purge(ctx));
  s_->Detach(this);
  return Ok();
}

}  // namespace quillmere::subtitles
