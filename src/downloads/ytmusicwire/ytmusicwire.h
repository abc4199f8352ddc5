// The wire records of the YouTube Music module, and the test of YouTube links that decides
// which downloads that module carries. The server never talks to YouTube itself: it sends
// these records to the module and relays its answers, once the image and link addresses it
// does not trust are removed (Clean).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::downloads::ytmusicwire {

// The hosts of YouTube: its short links, its main site and YouTube Music.
inline constexpr std::string_view kShortHost = "youtu.be";
inline constexpr std::string_view kMainHost = "youtube.com";
inline constexpr std::string_view kMusicHost = "music.youtube.com";
// The image domains whose pictures (and those of their subdomains) may be shown.
inline constexpr std::array<std::string_view, 3> kImageDomains = {"ytimg.com", "ggpht.com", "googleusercontent.com"};
// YouTube's image service, where a video's thumbnail lies at /vi/<video>/hqdefault.jpg.
inline constexpr std::string_view kThumbnailHost = "i.ytimg.com";

// Whether the text is an http(s) link to a YouTube video, short, playlist or music page.
bool IsLink(std::string_view text);
// Whether an address may be shown as a picture: https, no user, port 443 if any, on one of
// the image domains or a subdomain of one.
bool SafeImage(std::string_view address);
// A YouTube video id: 6 to 20 letters, digits, "_" or "-".
bool IsVideoID(std::string_view id);
// The YouTube Music watch link of a video.
std::string WatchLink(std::string_view video);
// The address of a video's thumbnail on YouTube's image service.
std::string ThumbnailOf(std::string_view video);

// One entry of the catalogue: a song (kind "track", id its video), an album, an artist...
struct Item {
  std::string kind;
  std::string id;
  std::string title;
  std::string subtitle;
  std::string artist;
  std::string album;
  std::string year;
  std::string release;
  int64_t seconds = 0;
  std::string image;
  std::string link;
  // Drops an image that SafeImage refuses and a link that is not an https YouTube link.
  void Clean();
};

// A row of entries, with the module's short explanation of it.
struct Shelf {
  std::string id;
  std::string title;
  std::string why;
  std::vector<Item> items;
};

// The page of one entry (album, artist, playlist): the entry, its tracks and more shelves;
// owned when it belongs to the YouTube account linked in the module.
struct Page {
  Item item;
  std::vector<Item> tracks;
  std::vector<Shelf> shelves;
  bool owned = false;
};

// The home page of suggestions; account when a linked YouTube account was used.
struct Home {
  bool account = false;
  std::vector<Shelf> shelves;
};

// A search's answer.
struct Shelves {
  std::vector<Shelf> shelves;
};

// A radio: the video it starts from and its songs in order.
struct Radio {
  std::string video;
  std::vector<Item> items;
};

// The link between a household account and a YouTube account, as the module reports it.
struct LinkState {
  bool linked = false;
  bool asking = false;
  std::string code;
  std::string url;
  std::optional<Time> until;
  std::string error;
};

struct HomeRequest {
  std::vector<std::string> artists;
  bool fresh = false;
  std::vector<std::string> have;
  bool guest = false;
  std::string viewer;
};

struct SearchRequest {
  std::string query;
};

struct PageRequest {
  std::string id;
  bool guest = false;
  std::string viewer;
};

struct RadioRequest {
  std::string video;
  std::string artist;
  std::string title;
  int64_t seconds = 0;
  bool guest = false;
};

struct LinkRequest {
  std::string viewer;
  std::string action;  // "status", "start" or "unlink"
};

// ytmusic.add: the link, the listener's pseudonym for the module (omitted when empty), and
// whether to fetch without the household's linked YouTube account (omitted when false).
struct AddRequest {
  std::string link;
  std::string viewer;
  bool guest = false;
  nlohmann::ordered_json ToJSON() const;
};

// Cleaning of answers: every item an answer holds is cleaned.
void Clean(Page& p);
void Clean(Home& h);
void Clean(Shelves& s);
void Clean(Radio& r);
inline void Clean(LinkState&) {}

// The JSON forms, keys in their order, empty values left out where the wire says so.
nlohmann::ordered_json ToJSON(const Item& it);
nlohmann::ordered_json ToJSON(const Shelf& s);
nlohmann::ordered_json ToJSON(const Page& p);
nlohmann::ordered_json ToJSON(const Home& h);
nlohmann::ordered_json ToJSON(const Shelves& s);
nlohmann::ordered_json ToJSON(const Radio& r);
nlohmann::ordered_json ToJSON(const LinkState& l);
nlohmann::ordered_json ToJSON(const HomeRequest& r);
nlohmann::ordered_json ToJSON(const SearchRequest& r);
nlohmann::ordered_json ToJSON(const PageRequest& r);
nlohmann::ordered_json ToJSON(const RadioRequest& r);
nlohmann::ordered_json ToJSON(const LinkRequest& r);

// Readings of the module's answers: unknown keys are ignored, a missing key reads as empty,
// a key of the wrong type is an error ("ytmusicwire: <key>: <what> expected").
Status FromJSON(const nlohmann::json& j, Item& out);
Status FromJSON(const nlohmann::json& j, Shelf& out);
Status FromJSON(const nlohmann::json& j, Page& out);
Status FromJSON(const nlohmann::json& j, Home& out);
Status FromJSON(const nlohmann::json& j, Shelves& out);
Status FromJSON(const nlohmann::json& j, Radio& out);
Status FromJSON(const nlohmann::json& j, LinkState& out);

}  // namespace quillmere::downloads::ytmusicwire
