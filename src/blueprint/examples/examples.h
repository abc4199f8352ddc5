// The built-in starters of the studio: ready-made described modules an administrator begins
// a draft from. Each has a manifest (and, for one, images) carried inside the program, and a
// graph built in code on every call by its builder.
//
//   std::optional<Files> s = examples::Starter("routes-telechargements");
//   // s->manifest byte for byte as shipped, s->graph a graph.json, s->assets name -> bytes
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blueprint/build/build.h"

namespace quillmere::blueprint::examples {

// One starter as the studio receives it; every call gives fresh copies the caller owns.
struct Files {
  std::string manifest;                       // starters/<key>/manifest.json, as it is
  std::string graph;                          // the builder's graph as graph.json
  std::map<std::string, std::string> assets;  // the files of starters/<key>/assets by name
};

// The starter of a key (compared byte for byte); none for a key outside the table, or whose
// builder or manifest is not there.
std::optional<Files> Starter(std::string_view key);

// The twelve keys of the starter table, in the order the studio lists them.
std::span<const std::string_view> StarterKeys();

// The builders.
// TMDB (films et séries): films and series completed from TMDB with the administrator's key.
build::B TMDB();
// OpenSubtitles: role subtitles, searches and downloads at OpenSubtitles within the day's
// download count of the application key or the account.
build::B OpenSubtitles();

// Recherche par indexeurs: role search, the administrator's Torznab indexers asked in turn.
build::B Torznab();
// Mega-Debrid: role debrid, torrents and hoster links through a Mega-Debrid account.
build::B MegaDebrid();
// qBittorrent: role transfer, magnets handed to the household's qBittorrent through its WebUI.
build::B QBittorrent();
// Transmission: role transfer, magnets handed to the household's Transmission through its RPC.
build::B Transmission();
// Routes des téléchargements: the route and file name of a download added without a route.
build::B Downloads();
// Listes IPTV: role tv, the channels of one M3U playlist.
build::B IPTV();
// Flux RSS à l'accueil: a feed's latest entries in a home row and on a page.
build::B RSS();
// Démonstration décrite: every screen block on six surfaces, values kept per person.
build::B Surfaces();
// Freebox (TV): roles tv and recordings, the channels and recordings of a Freebox at home,
// paired on the box's screen from the module's page.
build::B Freebox();
// MusicBrainz (albums): role music, album search at MusicBrainz and covers from the Cover
// Art Archive.
build::B MusicBrainz();

// What the builders share.
// A small whole number (0 to 99 for the builders) as decimal text, for card ids made of a
// stem and a number.
std::string Itoa(int64_t n);
// The body of a graph function pace: waits what is left of spacing_ms since the instant
// kept in the session variable last, then keeps the run's instant there.
void PaceBody(build::B& f, int64_t spacing_ms);
// The JSON field pattern: one member of a JSON value as text, a json.get with the id and
// "_j" reading the member at path of source ("node.pin"), then a json.text with the id.
void JSONField(build::B& b, const std::string& id, std::string_view path, const std::string& source);

// A value as its JSON encoding, object keys in sorted order (empty when it cannot be
// encoded); Props does it to every value of a widget's props.
std::string Raw(const build::Any& v);
RawMap Props(const build::Values& values);

// The hosts of TMDB's API and image service, as the TMDB starter's manifest names them.
inline constexpr std::string_view kTMDBAPIHost = "api.themoviedb.org";
inline constexpr std::string_view kTMDBImageHost = "image.tmdb.org";

// The hosts of the MusicBrainz starter: the web service, the Cover Art Archive, and the
// domain of the Internet Archive's machines it sends covers on to. The first two are the
// built-in MusicBrainz client's default addresses.
inline constexpr std::string_view kMusicBrainzHost = "musicbrainz.org";
inline constexpr std::string_view kCoverArtHost = "coverartarchive.org";
inline constexpr std::string_view kInternetArchiveDomain = "archive.org";

// The hosts of OpenSubtitles: its API, the API of VIP accounts, and the web host that serves
// the subtitle files; the starter's manifest names the same three.
inline constexpr std::string_view kOpenSubtitlesAPIHost = "api.opensubtitles.com";
inline constexpr std::string_view kOpenSubtitlesVIPHost = "vip-api.opensubtitles.com";
inline constexpr std::string_view kOpenSubtitlesWebHost = "www.opensubtitles.com";
// The service's web domain as its description names it (in lower case in the help texts).
inline constexpr std::string_view kOpenSubtitlesDomain = "OpenSubtitles.com";
// The host of Mega-Debrid's API, as the Mega-Debrid starter's manifest names it.
inline constexpr std::string_view kMegaDebridHost = "www.mega-debrid.eu";

// The hoster pattern of the download routes: the hoster markers, dots escaped, joined by "|".
std::string HosterPattern();

// A hostile graph: what it stands for, the check error code that must refuse it, and its
// builder (a new graph on each call).
struct Hostile {
  std::string description;
  std::string code;
  std::function<build::B()> graph;
};
// The 22 hostile graphs by key ("exec-cycle", "secret-in-log"...), made once on first use and
// never changed. Nothing of the server reads them; the checker refuses each with its code,
// in an environment of one secret setting api_key and one surface page.
const std::unordered_map<std::string, Hostile>& Hostiles();
// A graph function that lays down the base of the hostile graphs (a page shown: ev, txt,
// ret) and then runs body on it.
std::function<build::B()> Page(std::function<void(build::B&)> body);

}  // namespace quillmere::blueprint::examples
