/*
 * Turns an audio file's path and tags into an album and a track of the catalogue. PlanMusic drives
 * the work: it refuses names that are not audio, reads the path with ParseTrack, lets non-blank
 * tags win over what the path says, and builds the album's key, the track's index and the music
 * facts into the request. The helpers report "nothing known" as an empty string or 0, and
 * PlanMusic's fall-backs rest on that. Apart from the request it fills, the only shared state is
 * constant tables and patterns built on first use.
 */
#include "catalog/music.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include <re2/re2.h>

#include "base/strings.h"
#include "catalog/identify.h"
#include "catalog/naming/naming.h"
#include "catalog/values.h"

namespace quillmere::catalog {

namespace {

// The longest title, album or artist kept from a file, in characters.
constexpr size_t kMaxName = 300;
constexpr size_t kMaxGenres = 8;

// The patterns of file places, compiled once.
struct Patterns {
  // A disc folder: "CD 2", "Disc.1", "disque-03" is not (one or two digits only).
  RE2 disc_folder{R"((?i)^(?:cd|disc|disk|disque)[ ._-]*(\d{1,2})$)"};
  // "Album (1999)", "Album - [2003]": the shortest title before the year.
  RE2 album_year_last{R"(^(.+?)[ ._-]*(?:\(((?:19|20)\d\d)\)|\[((?:19|20)\d\d)\])$)"};
  // "2001 - Album", "[1987] Live".
  RE2 album_year_first{R"(^[\(\[]?((?:19|20)\d\d)[\)\]]?[ ._-]+(.+)$)"};
  // "1-05 Song", "2.11 Title": disc, number, title.
  RE2 disc_track{R"(^(\d{1,2})[-.](\d{1,3})[ ._-]+(.+)$)"};
  // "03 - Title", "07. Intro", "12) Song".
  RE2 track{R"(^(\d{1,3})[ ._)-]+(.+)$)"};
  // A year as a whole word in a date tag.
  RE2 date_year{R"(\b(1[89]\d\d|2[01]\d\d)\b)"};
};

// The patterns are built on the first call; C++ makes that initialisation happen once even when
// several threads arrive together.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Expects digits only and checks nothing. Callers pass captures of at most four digits, so the sum
// cannot overflow; an empty string gives 0.
int64_t Num(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The first candidate that is not blank, trimmed and cut to kMaxName characters.
std::string Pick(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string_view t = strings::TrimSpace(c);
    if (!t.empty()) return std::string(strings::TruncateRunes(t, kMaxName));
  }
  // Reached only when all candidates are blank. In PlanMusic that can happen for the album artist
  // alone, as the other lists end in a fixed text.
  return "";
}

// The view points into the file's own tag map, so it must not outlive it. A missing tag and an
// empty one read the same.
std::string_view Tag(const FileRef& f, const std::string& key) {
  auto it = f.tags.find(key);
  return it == f.tags.end() ? std::string_view() : std::string_view(it->second);
}

void Append(std::vector<Value>& out, std::optional<Value> v) {
  if (v) out.push_back(std::move(*v));
}

// The folder a folder album is keyed by: the file's folder, lower-cased, without a last
// disc folder, so that "Album/CD 1" and "Album/CD 2" make one album of two discs.
std::string AlbumFolder(std::string_view rel_path) {
  // A file at the root has no folder and gives "". "Artist/Album/CD 1/01.flac" gives
  // "artist/album", and "CD 1/01.flac" gives "" again.
  size_t slash = rel_path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view folder = rel_path.substr(0, slash);
  size_t last = folder.rfind('/');
  std::string_view element = last == std::string_view::npos ? folder : folder.substr(last + 1);
  if (RE2::FullMatch(element, P().disc_folder)) folder = last == std::string_view::npos ? "" : folder.substr(0, last);
  return strings::ToLowerUnicode(folder);
}

}  // namespace

bool IsAudio(std::string_view name) {
  static const std::unordered_set<std::string> extensions{
      ".mp3", ".flac", ".m4a", ".m4b", ".aac", ".ogg", ".oga", ".opus", ".wav", ".wma", ".alac", ".aiff",
      ".aif", ".ape",  ".wv",  ".mka", ".dsf", ".dff", ".mpc", ".tta",  ".tak", ".shn", ".oma",  ".aea",
      ".wsd", ".vqf",  ".spx", ".mp2", ".ac3", ".eac3", ".dts", ".thd", ".amr", ".au",  ".caf",  ".w64"};
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The dot is looked for in the last element only, so a folder named "x.mp3" does not make the
  // files inside it audio.
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  return extensions.contains(strings::ToLower(last.substr(dot)));
}

ParsedTrack ParseTrack(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
  size_t dot = base.rfind('.');
  std::string stem(strings::TrimSpace(dot == std::string_view::npos ? base : base.substr(0, dot)));

  std::vector<std::string_view> f;
  for (std::string_view e : strings::Split(strings::Trim(folder, "/"), "/"))
    if (!e.empty()) f.push_back(e);

  ParsedTrack out;
  const Patterns& re = P();
  std::string digits;
  // The disc folder is taken off first, so that in "Artist/Album/CD 2" the album is again the last
  // element and the artist the one before it.
  if (!f.empty() && RE2::FullMatch(f.back(), re.disc_folder, &digits)) {
    out.disc = Num(digits);
    f.pop_back();
  }
  if (!f.empty()) {
    std::string_view element = f.back();
    out.album = std::string(element);
    std::string title, paren, bracket;
    // A year at the end is tried first: "2001 - Live (2003)" becomes "2001 - Live" of 2003. A
    // folder named just "1984" fits neither pattern and stays a title without a year.
    if (RE2::FullMatch(element, re.album_year_last, &title, &paren, &bracket)) {
      out.album = title;
      // Only one of the two groups takes part in a match; the other comes back empty.
      out.year = Num(paren.empty() ? bracket : paren);
    } else if (std::string year; RE2::FullMatch(element, re.album_year_first, &year, &title)) {
      out.year = Num(year);
      out.album = title;
    }
    if (f.size() >= 2) out.artist = std::string(f[f.size() - 2]);
  }

  std::string title = stem;
  std::string first, second, rest;
  // Must come before the plain track pattern, which would also accept "1-05 Song", but as number 1
  // with the title "05 Song".
  if (RE2::FullMatch(stem, re.disc_track, &first, &second, &rest)) {
    // A disc folder wins over the file name: "CD 2/1-05 Song" is disc 2, number 5.
    if (out.disc == 0) out.disc = Num(first);
    out.number = Num(second);
    title = rest;
  } else if (RE2::FullMatch(stem, re.track, &first, &rest)) {
    out.number = Num(first);
    title = rest;
  }

  // With an artist folder, the part before the dash is dropped only when it names that artist, so
  // "Song - Live" keeps its whole title. Without one, as in "Singles/Artist - Title.mp3", it
  // becomes the artist.
  if (size_t dash = title.find(" - "); dash != std::string::npos) {
    std::string_view before = std::string_view(title).substr(0, dash);
    std::string_view after = std::string_view(title).substr(dash + 3);
    if (!strings::TrimSpace(after).empty()) {
      if (out.artist.empty()) {
        out.artist = std::string(strings::TrimSpace(before));
        title = std::string(after);
      } else if (naming::Key(before) == naming::Key(out.artist)) {
        title = std::string(after);
      }
    }
  }
  out.title = std::string(strings::TrimSpace(title));
  if (out.title.empty()) out.title = stem;
  return out;
}

std::string ArtistKey(std::string_view name) {
  static const std::unordered_set<std::string_view> various{
      "various artists", "various", "va", "v a", "artistes varies", "divers", "compilation"};
  std::string key = naming::Key(name);
  // Without this, names whose comparison key is empty would all share one key and merge into one
  // artist.
  if (key.empty()) key = strings::ToLowerUnicode(strings::TrimSpace(name));
  if (various.contains(key)) return std::string(kVariousKey);
  return key;
}

int64_t FirstInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) i++;
  if (i == text.size()) return 0;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    n = n * 10 + (text[i] - '0');
    // Checked after each digit, so n never exceeds 1,000,000 before the next multiplication and a
    // long run of digits cannot overflow. In a tag such as "5/12" the loop stops at the slash and
    // gives 5.
    if (n > 1000000) return 0;
  }
  return n;
}

std::vector<std::string> SplitGenres(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others. The separators
  // are ASCII, so cutting at bytes never splits a UTF-8 character.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != ',' && text[i] != '/' && text[i] != ';' && text[i] != '\0') continue;
    std::string_view piece = strings::TrimSpace(text.substr(start, i - start));
    start = i + 1;
    // "Rock; rock / Pop" gives "Rock" and "Pop": the first spelling met is kept.
    if (piece.empty() || !seen.insert(strings::ToLowerUnicode(piece)).second) continue;
    out.emplace_back(piece);
    if (out.size() == kMaxGenres) break;
  }
  return out;
}

int64_t TrackIndex(int64_t disc, int64_t number, std::string_view title) {
  std::string key = naming::Key(title);
  uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  // The clamps bound disc and number together to 9,999,999, below 2^24, so the shifted value stays
  // under 2^44; negative input counts as 0. The CRC part is below 2^20 and cannot carry into the
  // number: disc 1, number 5 starts at 10005 × 2^20.
  int64_t d = std::clamp<int64_t>(disc, 0, 999), n = std::clamp<int64_t>(number, 0, 9999);
  return ((d * 10000 + n) << 20) + (crc & 0xFFFFF);
}

IdentifyState PlanMusic(LinkRequest& req, const FileRef& file) {
  std::string rel = strings::ToValidUTF8(file.rel_path);
  if (!IsAudio(rel)) return IdentifyState::kExtra;
  ParsedTrack parsed = ParseTrack(rel);

  std::string_view tag_title = Tag(file, "title"), tag_album = Tag(file, "album");
  // One non-blank title or album tag labels title, album and year alike as coming from tags, even
  // where one of them was filled from the path.
  std::string_view source =
      !strings::TrimSpace(tag_title).empty() || !strings::TrimSpace(tag_album).empty() ? kSourceTags : kSourceFilename;
  std::string title = Pick({tag_title, parsed.title, "?"});
  std::string album = Pick({tag_album, parsed.album, kNoAlbum});
  std::string artist = Pick({Tag(file, "artist"), Tag(file, "album_artist"), parsed.artist, kUnknownArtist});
  // Read without a fall-back, because whether it is empty decides how the album is keyed below.
  std::string album_artist = Pick({Tag(file, "album_artist")});
  bool compilation = Tag(file, "compilation") == "1";
  if (album_artist.empty() && compilation) album_artist = std::string(kVariousArtists);

  MusicLink link{.artist = artist, .compilation = compilation};
  std::string key;
  // The "a:" and "d:" prefixes keep artist keys and folder keys apart. A compilation without an
  // album artist takes this branch too, under the shared various-artists key.
  if (!album_artist.empty()) {
    key = "a:" + ArtistKey(album_artist) + "|" + naming::Key(album);
    link.album_artist = album_artist;
    // Keyed by artist, since a folder key would gather the loose tracks of different artists in
    // one folder into a single album.
    link.artist_tagged = true;
  } else if (album == kNoAlbum) {
    key = "a:" + ArtistKey(artist) + "|" + naming::Key(album);
    link.album_artist = artist;
    link.artist_tagged = true;
  } else {
    // The track's artist stays out of the key, so tracks by different artists in one folder still
    // form one album.
    key = "d:" + AlbumFolder(rel) + "|" + naming::Key(album);
    link.album_artist = artist;
    link.artist_tagged = false;
  }

  link.disc = FirstInt(Tag(file, "disc"));
  if (link.disc == 0) link.disc = parsed.disc;
  if (link.disc == 0) link.disc = 1;
  link.number = FirstInt(Tag(file, "track"));
  if (link.number == 0) link.number = parsed.number;
  link.mb_album = std::string(Tag(file, "musicbrainz_album"));
  link.mb_artist = std::string(Tag(file, "musicbrainz_artist"));
  link.mb_track = std::string(Tag(file, "musicbrainz_track"));

  int64_t year = parsed.year;
  std::string date_year;
  // A date without a whole-word year leaves the folder's year in place: "1999-05-01" gives 1999,
  // while "20010405" does not match.
  if (RE2::PartialMatch(Tag(file, "date"), P().date_year, &date_year)) year = Num(date_year);

  Level album_level{.kind = Kind::kAlbum, .key = std::move(key), .title = album};
  Append(album_level.values, V(kFieldTitle, source, album));
  Append(album_level.values, V(kFieldYear, source, year));
  Append(album_level.values, V(kFieldGenres, kSourceTags, SplitGenres(Tag(file, "genre"))));

  // Needs the final disc, number and title, so it comes after their fall-backs and before link is
  // moved into the request.
  Level track_level{.kind = Kind::kTrack, .index = TrackIndex(link.disc, link.number, title), .title = title};
  Append(track_level.values, V(kFieldTitle, source, title));

  req.chain = {std::move(album_level), std::move(track_level)};
  req.edition.clear();
  req.music = std::move(link);
  return IdentifyState::kLinked;
}

}  // namespace quillmere::catalog
