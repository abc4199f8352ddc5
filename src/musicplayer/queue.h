// The play queue of one device: the song record, the queue's items with their part and
// reason, the pointer to the current song, what autoplay keeps (seed, early skips, artists
// to avoid), the stored JSON document, and every in-memory operation on a queue. The
// operations change only the queue they are given and never fail; the caller holds the
// device's lock, and passes the random generator where one is needed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "catalog/music.h"

namespace quillmere::musicplayer {

// The generator every shuffle and draw uses (seeded at random by the service unless a test
// gives its own).
using Rand = std::mt19937_64;

// Item parts.
inline constexpr std::string_view kPartContext = "context";
inline constexpr std::string_view kPartNextUp = "next_up";
inline constexpr std::string_view kPartAuto = "auto";
inline constexpr std::string_view kPartOffline = "offline";

// A skip shorter than this is an early skip: its keys are remembered and its artist avoided.
inline constexpr int64_t kEarlySkipMs = 30'000;
// The number of further plays during which an early-skipped artist stays avoided.
inline constexpr int kAvoidPlays = 10;

// One playable song, as items, the seed and the views carry it.
struct Song {
  std::string source;  // "library" or "youtube"
  std::string track_id;
  std::string album_id;
  std::string video_id;
  std::string title;
  std::string artist;
  std::string album;
  int64_t duration_ms = 0;
  std::string cover_url;
  std::optional<catalog::AudioFormat> format;
  std::vector<std::string> genres;

  // The main key: "t:" + track id for a library song with one, else "v:" + video id.
  std::string Key() const;
  // Every key, in order: "t:", "v:", then "n:" + the title key, as far as the song has them.
  std::vector<std::string> Keys() const;
  bool operator==(const Song&) const = default;
};

// The artist-and-title key: the title cut before a "(", "[" or "{" that is not its first
// character, both turned into artist keys; "" when the title's key is empty.
std::string TitleKey(std::string_view artist, std::string_view title);

struct Reason {
  std::string code;
  std::string text;
  bool operator==(const Reason&) const = default;
};

struct QueueContext {
  std::string kind;  // track, album, playlist, artist, liked, radio
  std::string id;
  std::string title;
  bool radio = false;  // autoplay may extend the queue
  bool operator==(const QueueContext&) const = default;
};

struct QueueSettings {
  bool autoplay = true;
  bool shuffle = false;
  std::string repeat = "off";  // off, all, one
  bool operator==(const QueueSettings&) const = default;
};

struct Item {
  std::string id;  // the queue's item counter when it was made
  std::string part;
  Song song;
  std::optional<Reason> reason;
  std::string unavailable;  // "", "refused", "gone" or "offline"
  int64_t ord = 0;          // 1-based place in the context's order, context items only
  std::optional<Time> played_at;

  bool Available() const { return unavailable.empty(); }
  bool operator==(const Item&) const = default;
};

// One report of the player about a song.
struct Report {
  std::string item_id;
  std::string track_id;
  std::string video_id;
  std::string reason;  // ended, skipped, previous, jump
  int64_t played_ms = 0;
  std::optional<Time> at;
  std::string next_item_id;
};

// A report that counts as a play, turned into a stored play by the service.
struct Played {
  Song song;
  int64_t ms = 0;
  bool skipped = false;
  Time at{};
};

struct Queue {
  QueueContext context;
  QueueSettings settings;
  std::vector<Item> items;
  int64_t current = -1;
  int64_t next = 0;  // the item counter; never lowered
  Song seed;
  std::map<std::string, int64_t> avoid;
  std::vector<std::string> skipped;
  bool ended = false;

  bool operator==(const Queue&) const = default;

  // Raises the counter and makes an item numbered after it (not placed in items).
  Item NewItem(std::string_view part, std::optional<Reason> reason, Song song);
  // The item at current, when there is one.
  const Item* CurrentItem() const;
  Item* CurrentItem();
  // Every key of every item (history included) and every early-skipped key.
  std::set<std::string> Seen() const;
  // The artist key of the last available item; "" when none.
  std::string LastArtist() const;
  // Shuffle on (the context songs to come permuted) or off (put back in context order).
  void SetShuffle(bool on, Rand& rng);
  // Inserts the songs as "next_up" items right after the current one (next) or after the
  // "next_up" items that follow it (last); then settles. Returns the new items.
  std::vector<Item> AddNextUp(const std::vector<Song>& songs, bool next);
  // Reorders the songs to come: the named ones first in that order, the others after them.
  // False, and nothing changed, when an id is not a song to come or appears twice.
  bool Order(const std::vector<std::string>& ids);
  // Appends every context song still in the queue once more (shuffled when shuffle is on).
  // False when the queue holds no context song.
  bool RepeatContext(Rand& rng);
  // Applies one report; the play it counts as, if any.
  std::optional<Played> Apply(Time now, const Report& r);
  // Normalises current and ended.
  void Settle();
  // The index of the item with that id, or -1.
  int64_t IndexOf(std::string_view item_id) const;
};

// A new queue of the context's songs, the start song first when shuffled.
Queue NewQueue(QueueContext context, const std::vector<Song>& songs, int64_t start, QueueSettings settings, Song seed,
               Rand& rng);

// Uniform Fisher-Yates permutation.
template <class T>
void ShuffleVector(std::vector<T>& v, Rand& rng) {
  for (size_t i = v.size(); i > 1; --i) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    size_t j = pick(rng);
    std::swap(v[i - 1], v[j]);
  }
}

// --- The JSON documents (key order fixed, so a round trip gives the same bytes).

nlohmann::ordered_json SongJSON(const Song& s);
// Writes the song's fields into an object that already holds other keys (items); views leave
// the genres out.
void PutSong(nlohmann::ordered_json& j, const Song& s, bool genres = true);
nlohmann::ordered_json FormatJSON(const catalog::AudioFormat& f);
nlohmann::ordered_json ContextJSON(const QueueContext& c);
nlohmann::ordered_json SettingsJSON(const QueueSettings& s);
nlohmann::ordered_json ReasonJSON(const Reason& r);
nlohmann::ordered_json ItemJSON(const Item& it);
nlohmann::ordered_json QueueJSON(const Queue& q);
std::string EncodeQueue(const Queue& q);

Result<Song> SongFromJSON(const nlohmann::json& j);
Result<Queue> QueueFromJSON(const nlohmann::json& j);
// The stored document; an error names what does not fit.
Result<Queue> DecodeQueue(std::string_view text);

}  // namespace quillmere::musicplayer
