// What a media file's place says before any metadata provider is asked: the title, year and
// edition of a film; the series, season, episode numbers and episode title of an episode;
// the title of a personal video; whether a file is an extra; and Key, the comparison key
// that every title lookup of the catalogue uses.
//
// Every function is pure: it reads only its argument and tables built once, never fails and
// never touches a file, so any number of threads may call them at once. Paths are relative,
// "/" between elements; the last element is the file name, the others its folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::catalog::naming {

// A film or personal video as its path names it.
struct Title {
  std::string title;
  int64_t year = 0;     // 0: unknown
  std::string edition;  // "" is the default edition ("Director's Cut", "Extended", ...)
};

// An episode as its path names it.
struct EpisodeInfo {
  std::string show;  // series title
  int64_t year = 0;  // year of the series, 0 when unknown
  int64_t season = 0;  // 0 for specials
  int64_t episode = 0;
  int64_t episode_end = 0;    // last episode of a file holding several, else 0; above episode when set
  std::string episode_title;  // "" when none
  std::string show_dir;       // the folders up to the series folder, "" when the file named it
};

// A film (library kind movies). The file's own name is read first; its folder's name
// takes over when it carries the title and year more surely. Shown is not applied.
Title ParseMovie(std::string_view rel_path);
// A personal or private video: the stem's words, year 0, no edition.
Title ParsePersonal(std::string_view rel_path);
// An episode (library kind series); false when no series title could be read.
bool ParseEpisode(std::string_view rel_path, EpisodeInfo& out);
// Whether the file is an extra (trailer, sample, featurette...) rather than a feature.
bool IsExtra(std::string_view rel_path);

// The comparison key of a title: lower case, accents folded, letters and digits of any
// script kept, every run of other characters one space, apostrophes dropped ("L'Été
// Meurtrier" -> "lete meurtrier"). Empty for a title without letters or digits.
std::string Key(std::string_view title);
// The title as shown: an all-lower-case title gets its first letter upper-cased.
std::string Shown(std::string_view title);
// Whether the catalogue made the title up for a season or an episode ("Saison 3",
// "Épisode 12", "Épisodes spéciaux").
bool IsDefaultTitle(std::string_view title);

// Trailers beside the films: "<film>-trailer", "<film>-teaser", "trailer", or any file of a
// "trailers", "bandes-annonces" or "bande-annonce" folder.
// "trailer", "teaser", or "" for a file that is not a trailer (a bare "teaser" is not).
std::string TrailerKind(std::string_view rel_path);
// The film's stem a "-trailer"/"-teaser" file is named after (its case kept); "" otherwise.
std::string TrailerStem(std::string_view rel_path);
// The film's folder the trailer belongs to (a trailers folder's parent); "" at the top.
std::string TrailerFolder(std::string_view rel_path);
// The name shown: "Bande-annonce", "Teaser", or the file's own stem for a file of a
// trailers folder with a name of its own.
std::string TrailerName(std::string_view rel_path);

}  // namespace quillmere::catalog::naming
