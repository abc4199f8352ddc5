// The destination of a download: the nature of its names, the choice of a library among
// candidates, the two destination lookups, and the owner's answer to "film or series?".
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/path.h"
#include "base/strings.h"
#include "catalog/music.h"
#include "catalog/naming/naming.h"
#include "catalog/nfo/nfo.h"
#include "downloads/downloads.h"
#include "library/library.h"
#include "storage/probe.h"
#include "storage/storage.h"

namespace quillmere::downloads {

const Error kErrFilmOrSeries = Error::Fixed("downloads: film or series?");
const Error kErrWhichAlbum = Error::Fixed("downloads: which album?");
const Error kErrBadTMDB = Invalid("tmdb: un numéro TMDB ou un lien " + std::string(catalog::nfo::kTMDBDomain) +
                                  " est attendu");

Error Say(std::string text) { return Error::Make(Said(std::move(text))); }

namespace {

constexpr std::string_view kNoLibrary =
    "Aucune bibliothèque ne peut recevoir ce téléchargement : l’administrateur doit en ouvrir une aux "
    "téléchargements.";

// The number must end where the digits end: the 10 first digits of a longer number would be
// another title.
const RE2& TMDBLink() {
  // The language part is optional, so "/movie/603", "/fr/movie/603" and "/fr-FR/movie/603-title"
  // all capture 603. With eleven digits nothing matches, and ParseTMDB then refuses the whole text
  // as a number. QuoteMeta keeps the dots of the domain literal.
  static const RE2 re(RE2::QuoteMeta(catalog::nfo::kTMDBDomain) +
                      R"(/(?:[a-z]{2}(?:-[A-Z]{2})?/)?(?:movie|tv)/(\d{1,10})(?:[^0-9]|$))");
  return re;
}

// Whether the owner may still download into a library, for a choice among libraries: no
// rule means yes; the first failure is kept in failed and refuses every later library
// without asking again.
std::function<bool(const library::Library&)> OwnerMay(const Options& o, const Context& ctx, const id::ID& owner,
                                                      std::optional<Error>& failed) {
  // The returned function keeps references to the options, the context and failed, so it must not
  // outlive the caller's variables; only the owner is copied.
  return [&o, &ctx, owner, &failed](const library::Library& l) {
    if (failed) return false;
    if (!o.may_download) return true;
    Result<bool> may = o.may_download(ctx, owner, l.id);
    if (!may) {
      failed = may.error();
      return false;
    }
    return *may;
  };
}

}  // namespace

// The order of the tests decides: an audio extension wins over an episode mark, and an episode
// mark over a year, so a series name that also carries a year stays a series. Backslashes become
// slashes first so that path::Base finds the last part. The episode is sought in that last part
// alone, then in the whole path, where a folder may supply what the file name lacks.
Nature NatureOf(std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (catalog::IsAudio(name)) return Nature::kMusic;
  catalog::naming::EpisodeInfo ep;
  if (catalog::naming::ParseEpisode(path::Base(name), ep) || catalog::naming::ParseEpisode(name, ep))
    return Nature::kSeries;
  if (catalog::naming::ParseMovie(name).year > 0) return Nature::kMovie;
  return Nature::kUnknown;
}

std::string_view KindFor(Nature n) {
  switch (n) {
    case Nature::kMusic:
      return library::kKindMusic;
    case Nature::kSeries:
      return library::kKindSeries;
    // An unknown nature asks for a film library too; PickLibrary may still fall back to another
    // kind.
    default:
      return library::kKindMovies;
  }
}

// Takes the oldest accepted library of the wanted kind, else the oldest accepted one of another
// kind, else nothing. With films created first and series second, "series" gives the second
// library, or the first if ok refuses the second. Private libraries are passed over before ok is
// asked. The caller's vector is left sorted by creation date.
std::optional<id::ID> PickLibrary(std::vector<library::Library>& libs, std::string_view kind,
                                  const std::function<bool(const library::Library&)>& ok) {
  std::stable_sort(libs.begin(), libs.end(),
                   [](const library::Library& a, const library::Library& b) { return a.created_at < b.created_at; });
  std::optional<id::ID> any;
  for (const library::Library& l : libs) {
    if (l.kind == library::kKindPrivate || !ok(l)) continue;
    if (l.kind == kind) return l.id;
    if (!any) any = l.id;
  }
  return any;
}

Result<int64_t> ParseTMDB(std::string_view raw) {
  std::string_view text = strings::TrimSpace(raw);
  // Empty text is a valid answer meaning no number, returned as 0; a typed 0 is refused below.
  if (text.empty()) return int64_t{0};
  std::string digits;
  // Without a link, the whole text has to be the number.
  if (!RE2::PartialMatch(text, TMDBLink(), &digits)) digits = std::string(text);
  std::string_view d = digits;
  // std::from_chars does not accept a leading plus, so one is removed: "+603" gives 603, "++603"
  // fails.
  if (d.starts_with('+')) d.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  // Checking that parsing stopped at the very end refuses "603abc", which from_chars alone would
  // read as 603. The upper bound is the largest ten-digit number, the same length the link pattern
  // allows.
  if (ec != std::errc() || end != d.data() + d.size() || d.empty() || n < 1 || n > 9'999'999'999)
    return Fail(kErrBadTMDB);
  return n;
}

Result<id::ID> Service::LibraryFor(const Context& ctx, const Download& d, std::string_view name) {
  std::vector<library::Library> libs = TRY(o_.libraries->All(ctx));
  // The owner's rights are asked even while the task that wants them is being cancelled,
  // and the first failure ends the choice.
  Context c = WithoutCancel(ctx);
  std::optional<Error> failed;
  std::optional<id::ID> found = PickLibrary(libs, KindFor(NatureOf(name)), OwnerMay(o_, c, d.owner, failed));
  // Looked at before found: a library of another kind may have been kept as a fallback before the
  // failure, and must not be used when the rights could not be checked in full.
  if (failed) return Fail(*failed);
  if (!found) return Fail(Say(std::string(kNoLibrary)));
  return *found;
}

// Chooses with the caller's own rights, among the libraries listed for that caller. An
// administrator skips both download conditions, but PickLibrary still passes over private
// libraries.
Result<id::ID> Service::LibraryOf(const Context& ctx, std::string_view kind, const identity::Principal& p) {
  std::vector<library::Library> libs = TRY(o_.libraries->List(ctx, p));
  std::optional<id::ID> found = PickLibrary(libs, kind, [&](const library::Library& l) {
    return p.IsAdmin() || (p.policy.downloads_allowed && l.accepts_downloads);
  });
  if (!found) return Fail(kErrDestinationNotAllowed);
  return *found;
}

// Finds the source to write to and the kind of its library. An empty answer is not an error: it
// means the library is gone, has no source online or, for a private download, is no longer the
// owner's private library. The first online source in the library's order is taken.
Result<std::optional<std::pair<library::Source, std::string>>> Service::DestinationKind(const Context& ctx,
                                                                                        const Download& d, bool priv) {
  using Answer = std::optional<std::pair<library::Source, std::string>>;
  if (priv) {
    library::Service::Private own = TRY(o_.libraries->PrivateOf(ctx, d.owner));
    if (!own.found || own.library.id != d.library) return Answer();
    return Answer(std::pair(std::move(own.source), std::string(library::kKindPrivate)));
  }
  std::vector<library::Library> libs = TRY(o_.libraries->All(ctx));
  for (library::Library& l : libs) {
    if (l.id != d.library) continue;
    for (library::Source& s : l.sources)
      if (s.state == storage::kStateOnline) return Answer(std::pair(std::move(s), l.kind));
    return Answer();
  }
  return Answer();
}

Result<Download> Service::Classify(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                   std::string_view kind, std::string_view tmdb_text) {
  Download d = TRY(Mine(ctx, p, id));
  int64_t tmdb = TRY(ParseTMDB(tmdb_text));
  std::string_view wanted;
  if (kind == "movie") {
    wanted = library::kKindMovies;
  } else if (kind == "series") {
    wanted = library::kKindSeries;
  } else {
    return Fail(Invalid("kind: \"movie\" or \"series\""));
  }
  // A download not waiting for this choice is returned unchanged, so answering twice does no harm.
  // The arguments were checked before this, so a bad kind or number fails in any state.
  if (d.state != kPaused || d.err_code != "needs_choice") return d;
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);
  std::vector<library::Library> libs = TRY(o_.libraries->All(ctx));
  // The owner's rights decide, whoever answers; only a library of the wanted kind will do.
  std::optional<Error> failed;
  auto may = OwnerMay(o_, ctx, d.owner, failed);
  // The predicate also requires the kind, which disables PickLibrary's fallback to another kind.
  // Testing it first also spares a rights query for libraries that could not be chosen.
  std::optional<id::ID> found =
      PickLibrary(libs, wanted, [&](const library::Library& l) { return l.kind == wanted && may(l); });
  if (failed) return Fail(*failed);
  if (!found) return Fail(kErrDestinationNotAllowed);
  d.library = *found;
  d.destination_auto = false;
  d.tmdb = tmdb;
  d.updated_at = now_();
  // Resume receives only the id, so the choice has to be stored first; it stays stored if Resume
  // then fails.
  TRY(o_.store->Update(ctx, d));
  return Resume(ctx, p, id);
}

Result<Download> Service::ClassifyAlbum(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                        std::string_view raw_artist, std::string_view raw_album) {
  Download d = TRY(Mine(ctx, p, id));
  std::string artist(strings::TrimSpace(raw_artist)), album(strings::TrimSpace(raw_album));
  if (album.empty()) return Fail(Invalid("album: le nom de l’album est attendu"));
  // The limit counts characters, not bytes: 200 "é" pass although they take 400 bytes in UTF-8.
  if (strings::RuneCount(artist) > 200 || strings::RuneCount(album) > 200)
    return Fail(Invalid("artist, album: 200 caractères au plus"));
  // The album has to give a usable folder name, and SafeName may leave nothing of a text that is
  // not empty.
  if (storage::SafeName(album).empty()) return Fail(Invalid("album: ce nom ne peut pas être celui d’un dossier"));
  // As in Classify, an answer that is no longer awaited changes nothing.
  if (d.state != kPaused || d.err_code != "needs_album") return d;
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);
  d.music_artist = artist.empty() ? std::string(kUnknownArtist) : artist;
  d.music_album = album;
  d.updated_at = now_();
  TRY(o_.store->Update(ctx, d));
  return Resume(ctx, p, id);
}

}  // namespace quillmere::downloads
