// The place of a finished file in a library: a film in "Title (Year)", an episode in its
// series folder and season folder, folders that already hold the title reused whatever
// their spelling, and the NFO file that lets the catalogue identify a title by its TMDB
// number. Lookups never fail: a folder that cannot be read holds nothing to reuse.
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "catalog/naming/naming.h"
#include "catalog/nfo/nfo.h"
#include "downloads/downloads.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

// Derives a file's folder, relative to a library root, from the name it arrived under, and writes
// the NFO that goes with it. FolderFor parses the name, looks for a folder to reuse with
// ExistingFolder, falls back on Titled, and for a series appends what SeasonFolder answers.
// Folders are only named here, not created, and each lookup opens the root and closes it again.
// WriteNFO works from the path of the placed file, so that place must be settled before it is
// called.
const RE2& SeasonPattern() {
  // Leading zeros stay outside the group: "Season 01" captures "1" and "Saison 00" captures "0".
  // At most three digits are captured, which keeps std::stoll in range.
  static const RE2 re(
      R"((?i)^(?:saison|season|series|s[ée]rie|livre|book|staffel|temporada|s)[ ._-]*0*(\d{1,3})$)");
  return re;
}

const RE2& SpecialsPattern() {
  static const RE2 re(R"((?i)^(?:specials?|sp[ée]ciaux|[ée]pisodes? sp[ée]ciaux|hors[ -]saison)$)");
  return re;
}

// The entries of a folder below root ("" is the root); none when anything fails.
std::vector<storage::DirEntry> Entries(std::string_view root, std::string_view rel) {
  Result<storage::Root> r = storage::OpenRoot(root);
  if (!r) return {};
  Result<std::vector<storage::DirEntry>> entries = r->GetFS().ReadDir(rel.empty() ? "." : rel);
  (void)r->Close();
  return entries ? std::move(*entries) : std::vector<storage::DirEntry>{};
}

}  // namespace

std::string ArrivedAs(std::string_view container, std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  // Trimmed after the backslashes are turned, so that those at either end go too.
  n = std::string(strings::Trim(n, "/"));
  if (container.empty()) return n;
  return std::string(container) + "/" + n;
}

std::string ContainerName(std::string_view raw) {
  std::string name(strings::TrimSpace(raw));
  std::string ext = strings::ToLower(path::Ext(name));
  // The extension goes first because StripSite looks for a site at the very end: in "Album
  // [site.com].zip" the tag is only reached once ".zip" is gone.
  if (ext == ".zip" || ext == ".rar" || ext == ".7z" || ext == ".torrent") name.resize(name.size() - ext.size());
  std::string stripped = StripSite(name);
  // A name made only of a site strips to nothing; the unstripped one is then kept so that the
  // container still has a name.
  return storage::SafeName(stripped.empty() ? name : stripped);
}

std::string Titled(std::string_view title, int64_t year) {
  std::string name = storage::SafeName(strings::TrimSpace(title));
  if (name.empty() || year <= 0) return name;
  return Sprintf("%s (%d)", name, year);
}

std::string ExistingFolder(std::string_view root, std::string_view sub, std::string_view title, int64_t year) {
  std::string key = catalog::naming::Key(title);
  if (key.empty()) return "";
  for (const storage::DirEntry& e : Entries(root, sub)) {
    if (!e.IsDir() || e.name.starts_with('.')) continue;
    // The extension makes the folder name look like a file name, the form FolderFor parses too, so
    // both titles are read in the same way before their keys are compared.
    catalog::naming::Title t = catalog::naming::ParseMovie(e.name + ".mkv");
    if (catalog::naming::Key(t.title) != key) continue;
    // For a 1984 title, a folder "Name (2021)" is skipped, while a plain "Name" is accepted
    // because its year is unknown. The first match in listing order wins.
    if (year != 0 && t.year != 0 && year != t.year) continue;
    return e.name;
  }
  return "";
}

std::string SeasonFolder(std::string_view root, std::string_view series, int64_t season) {
  for (const storage::DirEntry& e : Entries(root, series)) {
    if (!e.IsDir()) continue;
    std::string digits;
    if (RE2::FullMatch(e.name, SeasonPattern(), &digits)) {
      // Numbers are compared, not text, so "S1" and "Season 01" both answer for season 1.
      if (std::stoll(digits) == season) return e.name;
      continue;
    }
    // Season 0 may be held by a numbered folder or by a named one; whichever is listed first is
    // taken.
    if (season == 0 && RE2::FullMatch(e.name, SpecialsPattern())) return e.name;
  }
  return season != 0 ? Sprintf("Saison %d", season) : std::string("Spéciaux");
}

std::string FolderFor(std::string_view root, std::string_view kind, std::string_view name) {
  if (kind == library::kKindMovies) {
    catalog::naming::Title t = catalog::naming::ParseMovie(name);
    if (strings::TrimSpace(t.title).empty()) return "";
    std::string found = ExistingFolder(root, "", t.title, t.year);
    return found.empty() ? Titled(t.title, t.year) : found;
  }
  if (kind != library::kKindSeries) return "";
  catalog::naming::EpisodeInfo ep;
  std::string show;
  int64_t year = 0, season = 1;
  // The file name is tried alone first, so that a parent folder cannot distort it; the whole path
  // is the second chance, for names whose series is only told by a folder.
  if (catalog::naming::ParseEpisode(path::Base(name), ep) || catalog::naming::ParseEpisode(name, ep)) {
    show = ep.show;
    year = ep.year;
    season = ep.season;
  } else {
    // Without an episode number the title is read as a film's would be, and the file goes to
    // season 1 with no year, as initialised above.
    show = catalog::naming::ParseMovie(name).title;
  }
  std::string series = ExistingFolder(root, "", show, year);
  if (series.empty()) series = Titled(show, year);
  if (series.empty()) return "";
  // When the series folder does not exist yet, its listing is empty and SeasonFolder gives a new
  // name.
  return series + "/" + SeasonFolder(root, series, season);
}

// For a film, "Name (2021)/Name.mkv" leads to "Name (2021)/Name.nfo"; for a series, "Show/Saison
// 1/e.mkv" leads to "Show/tvshow.nfo". Nothing is returned: a failure is at most logged and does
// not undo the placing of the file.
void Service::WriteNFO(std::string_view root, std::string_view kind, std::string_view rel, int64_t tmdb) {
  std::string nfo, page;
  if (kind == library::kKindMovies) {
    size_t slash = rel.rfind('/');
    size_t dot = rel.rfind('.');
    // Only a dot after the last slash starts an extension; one in a folder name must not cut the
    // path short.
    std::string_view stem = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
                                ? rel.substr(0, dot)
                                : rel;
    nfo = std::string(stem) + ".nfo";
    page = catalog::nfo::TMDBPage("movie", tmdb);
  } else if (kind == library::kKindSeries) {
    size_t slash = rel.rfind('/');
    // An episode lying directly in the root has no series folder, and a tvshow.nfo there would
    // speak for the whole library.
    if (slash == std::string_view::npos) return;
    std::string_view folder = rel.substr(0, slash);
    nfo = std::string(folder.substr(0, folder.find('/'))) + "/tvshow.nfo";
    page = catalog::nfo::TMDBPage("tv", tmdb);
  } else {
    return;
  }
  Result<storage::Root> r = storage::OpenRoot(root);
  if (!r) return;
  // Created exclusively: an NFO already there (one that came with the download, or the
  // series' from an earlier episode) is the one kept.
  Result<storage::File> f = r->CreateExclusive(nfo, 0644);
  if (!f) {
    // An existing file is the expected outcome from the second episode on, so it is not worth a
    // warning.
    if (ErrnoOf(f.error()) != EEXIST) log_.Warn("nfo not written", logging::Err(f.error()));
    (void)r->Close();
    return;
  }
  page += '\n';
  Status w = f->WriteAll(page.data(), page.size());
  // Closed even after a failed write, and its own error is kept because it may be the first sign
  // that the data did not reach the disk.
  Status c = f->Close();
  if (!w && !c) {
    log_.Warn("nfo not written", logging::Err(JoinErrors(w.error(), c.error())));
  } else if (!w || !c) {
    log_.Warn("nfo not written", logging::Err(!w ? w.error() : c.error()));
  }
  (void)r->Close();
}

}  // namespace quillmere::downloads
