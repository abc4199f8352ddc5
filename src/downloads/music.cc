// Music that a download brings is filed as "artist/album" in its library: the artist and the
// album come from the tags, else from the names of the download's folders (site tags and
// release notes stripped, scene-style names read), and an album that neither says surely is
// confirmed with the music metadata source, else asked of the owner ("which album?").
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "catalog/music.h"
#include "catalog/naming/naming.h"
#include "downloads/downloads.h"
#include "metadata/metadata.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

// Settles which artist and album a downloaded song belongs to and names its folder under a library
// root. MusicFolder starts from AlbumOf, which reads the tags and turns to FromPath for a half
// they leave empty. A guess not sure on both sides gives way to the album the download already
// settled on, then to ConfirmAlbum, then to a question or a plain fallback. The first answer is
// stored in the Download, so the order in which its songs arrive matters. Names are compared by
// catalog::naming::Key, which lets ExistingDir reuse a folder whose spelling differs.
constexpr std::string_view kSuffixes =
    "(?:top|com|net|org|fr|io|cc|to|ws|tv|me|info|biz|xyz|club|site|online|co|eu|ch|be|re|is|lol|cx|vip|pw|ru|li|"
    "nu|sx|am|ag|tf|pm|bz|la|st|su|ninja|zone|live|stream|link|win|fun|pro|world|space|cam|today|one|art|best|icu|"
    "click|plus|lat|fit|uno|run|cool|vg|bond|cyou)";

// leading and trailing are anchored at one end of a name and quality may match anywhere in it,
// while year, scene_tag and disc are anchored at both ends and so must cover a whole part or
// folder name.
struct Patterns {
  RE2 leading, trailing, quality, year, scene_tag, disc, trailing_year;
  // suf goes into the expressions as it is, so it must be one complete group: without the (?:...)
  // around the list, its "|" would split the whole pattern. A bare site name in front is only
  // taken with a space or underscore on at least one side of the dash.
  explicit Patterns(const std::string& suf)
      : leading("(?i)^\\s*(?:"
                // a bracketed site name
                "[\\[({]\\s*(?:www\\.)?[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\." + suf + "\\s*[\\])}]\\s*"
                // a bare site name and a dash
                "|(?:www\\.)?[a-z0-9]+\\." + suf + "(?:[ _]+-[ _]*|[ _]*-[ _]+)"
                // an address and a separator
                "|www\\.[a-z0-9-]+\\." + suf + "[ _-]+)"),
        trailing("(?i)(?:\\s*[\\[({]\\s*(?:www\\.)?[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\." + suf + "\\s*[\\])}]" +
                 "|(?:^|[ _-]+)(?:www\\.)?[a-z0-9]+\\." + suf + ")$"),
        quality(R"((?i)\s*[\[({][^\])}]*\b(?:mp3|flac|aac|ogg|opus|alac|wav|m4a|kbps|kbit|320|256|192|v0|v2|lossless|hi-?res|24[ -]?bits?|16[ -]?bits?|web|webrip|cd|cdrip|vinyl|itunes|deezer|qobuz|spotify|tidal|amazon|(?:19|20)\d{2})\b[^\])}]*[\])}])"),
        year(R"(^(?:19|20)\d{2}$)"),
        scene_tag(
            R"(^(?:\(.*\)|[A-Z0-9]{1,8}|WEB|CDS|CDM|CDR|CDEP|VINYL|VLS|FLAC|MP3|STREAM|DIGITAL|Bootleg|Promo|Retail|REMASTERED|DELUXE|READNFO|PROPER)$)"),
        disc(R"((?i)^(?:cd|dis[ck]|disque|disco|vol(?:ume)?\.?)[ ._-]*\d{1,2}$)"),
        trailing_year(R"(\s*[\[(](?:19|20)\d{2}[\])]$)") {}
};

// Compiled on the first call and shared from then on; the initialisation of a local static is
// thread-safe, so callers need no lock.
const Patterns& P() {
  static const Patterns p{std::string(kSuffixes)};
  return p;
}

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
std::string TrimSeparators(std::string_view s) { return std::string(strings::Trim(s, " ._-")); }

// A missing tag and a blank one both read as "", so callers only have to test for empty.
std::string Tag(const std::map<std::string, std::string>& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? "" : Trimmed(it->second);
}

}  // namespace

// Gives "" when the name is nothing but a site, since the trailing pattern may also start at the
// beginning of the name.
std::string StripSite(std::string_view name) {
  std::string s = Trimmed(name);
  for (int pass = 0; pass < 3; ++pass) {
    std::string next = s;
    RE2::Replace(&next, P().leading, "");
    RE2::Replace(&next, P().trailing, "");
    // Separators left behind would keep the anchored patterns of the next pass from reaching the
    // next tag.
    next = TrimSeparators(next);
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

// "Album [FLAC 24bit] (1999)" becomes "Album", while "Album (Live)" stays whole because its
// brackets hold none of the listed words. A folder name made only of such notes gives "".
std::string CleanSegment(std::string_view name) {
  std::string s = StripSite(name);
  RE2::GlobalReplace(&s, P().quality, "");
  return TrimSeparators(strings::TrimSpace(s));
}

std::optional<std::pair<std::string, std::string>> SceneName(std::string_view name) {
  if (name.find(' ') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts = strings::Split(name, "-");
  // The shortest form is artist, album, year and group, hence four parts, and the year must stand
  // just before the last one. That position keeps ordinary hyphenated names from being read as
  // releases.
  if (parts.size() < 4 || !RE2::FullMatch(parts[parts.size() - 2], P().year) || parts[0].empty() ||
      parts[1].empty())
    return std::nullopt;
  std::string album(parts[1]);
  for (size_t i = 2; i < parts.size() - 2; ++i) {
    // The album runs on until the first tag, so "A_B-Track-Two-CD-1999-XYZ" gives "Track-Two".
    // Case counts here: "Two" is no tag, but a part of one to eight capitals or digits is.
    if (RE2::FullMatch(parts[i], P().scene_tag)) break;
    album += "-";
    album += parts[i];
  }
  std::string artist(parts[0]);
  for (std::string* s : {&artist, &album}) {
    std::replace(s->begin(), s->end(), '_', ' ');
    std::replace(s->begin(), s->end(), '.', ' ');
    *s = Trimmed(*s);
  }
  if (artist.empty() || album.empty()) return std::nullopt;
  return std::pair(std::move(artist), std::move(album));
}

// In "Artist/Album [FLAC]/CD1/01 - Song.mp3" the folders become "Artist" and "Album", the disc
// folder having been dropped. ParseTrack then reads "Artist/Album/01 - Song.mp3".
Guess FromPath(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string_view> elems = strings::Split(strings::Trim(p, "/"), "/");
  std::string file(elems.back());
  std::vector<std::string> folders;
  // The last element is the file and is left out; a folder that cleans to nothing vanishes instead
  // of standing as an empty artist or album.
  for (size_t i = 0; i + 1 < elems.size(); ++i)
    if (std::string c = CleanSegment(elems[i]); !c.empty()) folders.push_back(std::move(c));
  // Removed before the last folder is read as the album, or each disc would become an album of its
  // own.
  if (!folders.empty() && RE2::FullMatch(folders.back(), P().disc)) folders.pop_back();
  // With no folder left, only the file name can speak, and the artist it gives stays unsure.
  if (folders.empty()) return Guess{.artist = catalog::ParseTrack(file).artist};
  if (std::optional<std::pair<std::string, std::string>> scene = SceneName(folders.back()))
    return Guess{.artist = scene->first, .album = scene->second, .artist_sure = true, .album_sure = true};
  std::string joined;
  for (const std::string& f : folders) joined += f + "/";
  catalog::ParsedTrack t = catalog::ParseTrack(joined + file);
  // A folder such as "Artist - Album" names both by itself; the split is at the first " - " and
  // counts only if both sides hold text.
  if (size_t dash = t.album.find(" - "); dash != std::string::npos) {
    std::string left = Trimmed(t.album.substr(0, dash)), right = Trimmed(t.album.substr(dash + 3));
    if (!left.empty() && !right.empty())
      return Guess{.artist = left, .album = right, .artist_sure = true, .album_sure = true};
  }
  Guess g{.artist = Trimmed(t.artist), .album = Trimmed(t.album)};
  // One folder alone does not tell an artist from an album, and two names with the same key add
  // nothing to each other, so neither case counts as sure.
  bool sure = folders.size() >= 2 && catalog::naming::Key(g.artist) != catalog::naming::Key(g.album);
  g.artist_sure = g.album_sure = sure;
  return g;
}

Guess AlbumOf(const std::map<std::string, std::string>& tags, std::string_view path) {
  Guess g{.artist = Tag(tags, "album_artist"), .album = Tag(tags, "album")};
  // Tested before the song's own artist, so that the songs of a compilation stay together instead
  // of scattering over one folder per artist.
  if (g.artist.empty() && Tag(tags, "compilation") == "1") g.artist = std::string(catalog::kVariousArtists);
  if (g.artist.empty()) g.artist = Tag(tags, "artist");
  g.artist_sure = !g.artist.empty();
  g.album_sure = !g.album.empty();
  // Each half is filled separately, with its own sureness: the artist may come from the tags and
  // the album from the path.
  if (g.artist.empty() || g.album.empty()) {
    Guess from = FromPath(path);
    if (g.artist.empty()) {
      g.artist = from.artist;
      g.artist_sure = from.artist_sure;
    }
    if (g.album.empty()) {
      g.album = from.album;
      g.album_sure = from.album_sure;
    }
  }
  return g;
}

std::string ExistingDir(std::string_view root, std::string_view rel, std::string_view name) {
  std::string key = catalog::naming::Key(name);
  // An empty key would equal that of any other folder name without one, so such a name matches
  // nothing.
  if (key.empty()) return "";
  Result<storage::Root> r = storage::OpenRoot(root);
  if (!r) return "";
  Result<std::vector<storage::DirEntry>> entries = r->GetFS().ReadDir(rel.empty() ? "." : rel);
  (void)r->Close();
  if (!entries) return "";
  for (const storage::DirEntry& e : *entries) {
    if (!e.IsDir() || e.name.starts_with('.')) continue;
    std::string bare = e.name;
    RE2::Replace(&bare, P().trailing_year, "");
    // Both forms are tried: "Album (1969)" on disk answers to "Album" through bare, and to a name
    // that carries the year itself through the full one.
    if (catalog::naming::Key(e.name) == key || catalog::naming::Key(bare) == key) return e.name;
  }
  return "";
}

// Tries the scene form first, then the first " - "; failing both, the whole name is offered as the
// album with no artist.
std::pair<std::string, std::string> AlbumHint(const Download& d) {
  std::string name = ContainerName(d.name);
  if (std::optional<std::pair<std::string, std::string>> scene = SceneName(name)) return *scene;
  if (size_t dash = name.find(" - "); dash != std::string::npos)
    return {Trimmed(name.substr(0, dash)), Trimmed(name.substr(dash + 3))};
  return {"", name};
}

// A function is kept rather than a source, so each confirmation asks anew which source is in use.
void Service::UseAlbums(std::function<std::shared_ptr<const metadata::MusicSource>()> albums) {
  std::unique_lock lock(mu_);
  albums_ = std::move(albums);
}

std::pair<Guess, bool> Service::ConfirmAlbum(const Context& ctx, const Guess& g, int64_t tracks) {
  std::function<std::shared_ptr<const metadata::MusicSource>()> albums;
  {
    // Only the copy is made under the lock; the search below can take up to 45 seconds and must
    // not hold mu_ meanwhile.
    std::shared_lock lock(mu_);
    albums = albums_;
  }
  if (!albums || g.album.empty()) return {g, false};
  std::shared_ptr<const metadata::MusicSource> source = albums();
  if (!source) return {g, false};
  // The search outlives a cancelled caller, so its own deadline is what bounds it.
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx), seconds(45));
  Result<std::vector<metadata::MusicRelease>> found = source->Search(c, g.album, g.artist);
  cancel();
  if (!found) {
    log_.Info(ctx, "album not confirmed", logging::String("source", source->Name()), logging::Err(found.error()));
    return {g, false};
  }
  const std::string album_key = catalog::naming::Key(g.album), artist_key = catalog::naming::Key(g.artist);
  // Points into *found, which must stay alive and unchanged until the answer is copied out.
  const metadata::MusicRelease* kept = nullptr;
  for (const metadata::MusicRelease& r : *found) {
    if (r.score < 90 || catalog::naming::Key(r.title) != album_key || strings::TrimSpace(r.artist).empty()) continue;
    if (!g.artist.empty() && catalog::naming::Key(r.artist) != artist_key) continue;
    // A track count of 0 or less means unknown and rules nothing out; otherwise it must be equal.
    // Further releases by the same artist are passed over in favour of the first.
    if (tracks > 0 && tracks != r.tracks) continue;
    if (!kept) {
      kept = &r;
    } else if (catalog::naming::Key(r.artist) != catalog::naming::Key(kept->artist)) {
      return {g, false};  // two artists for one album name: nothing is sure
    }
  }
  if (!kept) return {g, false};
  return {Guess{.artist = Trimmed(kept->artist), .album = Trimmed(kept->title), .artist_sure = true,
                .album_sure = true},
          true};
}

Result<std::string> Service::MusicFolder(const Context& ctx, Download& d, std::string_view root, std::string_view name,
                                         const std::map<std::string, std::string>& tags, int64_t tracks, bool ask) {
  // An empty result means the library root, and kErrWhichAlbum is returned only when ask is set.
  Guess g = AlbumOf(tags, name);
  std::string artist = g.artist, album = g.album;
  bool sure = !g.artist.empty() && !g.album.empty() && g.artist_sure && g.album_sure;
  // A sure song keeps its own album even when it differs from the download's; only the artist is
  // taken over, and only when the album keys agree.
  if (sure) {
    // Every song of the download's album lands under one artist folder.
    if (!d.music_album.empty() && catalog::naming::Key(d.music_album) == catalog::naming::Key(g.album))
      artist = d.music_artist;
  } else if (!d.music_album.empty()) {
    // An unsure song joins the album settled by an earlier song, which spares it a search and a
    // question.
    artist = d.music_artist;
    album = d.music_album;
  } else {
    auto [confirmed, ok] = ConfirmAlbum(ctx, g, tracks);
    if (ok) {
      artist = confirmed.artist;
      album = confirmed.album;
    } else if (ask) {
      // Returned before d is changed, so the download still has no album when the question is put.
      return Fail(kErrWhichAlbum);
    } else if (album.empty()) {
      return std::string();
    }
  }
  if (artist.empty()) artist = std::string(kUnknownArtist);
  // Only the first settled album is recorded; a later sure song from another album must not
  // redirect the unsure ones.
  if (d.music_album.empty()) {
    d.music_artist = artist;
    d.music_album = album;
  }
  std::string artist_dir = ExistingDir(root, "", artist);
  if (artist_dir.empty()) artist_dir = storage::SafeName(artist);
  if (artist_dir.empty()) return std::string();
  // Looked up inside artist_dir as it is on disk, so the artist folder has to be settled first.
  std::string album_dir = ExistingDir(root, artist_dir, album);
  if (album_dir.empty()) album_dir = storage::SafeName(album);
  if (album_dir.empty()) return artist_dir;
  return artist_dir + "/" + album_dir;
}

}  // namespace quillmere::downloads
