// The play queue in memory: its operations as one table of (queue, operation, expected
// queue), the song keys, and the stored document's round trip.
#include "musicplayer/queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fixture.h"

namespace quillmere::musicplayer {
namespace {

using testing::Build;
using testing::SongOf;
using testing::Songs;
using testing::Summary;

// Checks the queue's own logic without a database or service. Operations runs a table in which
// each case builds a queue, applies one operation and compares Summary, a slash and the
// operation's answer with the expected text. The other tests go deeper where one line of text is
// not enough: several repeats in a row, the keys that identify a song, and the stored JSON. Random
// choices come from seeded Rand objects, and kNow is the fixed time handed to Apply, so PlayedText
// can tell a play stamped with it from one that kept its own time.
const Time kNow = FromUnixMilli(1'800'000'000'000);

// Six characters of the key are enough to tell the kind of song: "t:itm_" for a library track,
// "v:dQw4" for a video. "none" means that Apply gave no play, as for a "previous" report.
std::string PlayedText(const std::optional<Played>& p) {
  if (!p) return "none";
  return Sprintf("%s %d%s%s", p->song.Key().substr(0, 6), p->ms, p->skipped ? " skipped" : "",
                 p->at == kNow ? " now" : "");
}

// The queue after the operation, in the notation of fixture.h, "/" and what it answered.
struct Case {
  std::string name;
  std::function<Queue()> build;
  std::function<std::string(Queue&, Rand&)> op;
  // Normally the whole text must match. After the prefix "head", the part before the first slash
  // is only the beginning of the expected queue, while the answer after the slash must still match
  // exactly.
  std::string want;
};

// Item ids are handed out from 1 in song order, so the id equals the song number. start counts
// from zero: 3 of 5 makes song 4 current. With n at 0 the song list is empty.
Queue Started(int n, int64_t start, bool shuffle, Rand& rng) {
  return NewQueue({.kind = "album"}, Songs(1, n), start, {.shuffle = shuffle}, SongOf(n), rng);
}

TEST(QueueTest, Operations) {
  // The small builders below keep the table short: none starts from a default Queue for cases that
  // replace it, while report and order wrap a single call and turn what it returns into text.
  auto none = [] { return Queue{}; };
  auto keep = [](Queue&, Rand&) { return std::string("-"); };
  auto report = [](Report r) {
    return [r](Queue& q, Rand&) { return PlayedText(q.Apply(kNow, r)); };
  };
  auto order = [](std::vector<std::string> ids) {
    return [ids](Queue& q, Rand&) { return std::string(q.Order(ids) ? "true" : "false"); };
  };
  // The rows also fix the edges of each operation. A start of -1 or one past the last index falls
  // back to the first song. A report dated after kNow is stamped kNow, while an earlier time is
  // kept. A song played outside the queue is inserted before the current item as an offline one,
  // already unable to be picked as a song to come.
  const std::vector<Case> cases = {
      // Building.
      {"start 3 of 5, shuffled", none,
       [](Queue& q, Rand& r) {
         // The chosen song moves to the front and the rest are shuffled behind it. Sorting their
         // ids makes the answer the same whatever order was drawn, while still showing that none
         // was lost or doubled.
         q = Started(5, 3, true, r);
         std::vector<std::string> rest;
         for (size_t i = 1; i < q.items.size(); ++i) rest.push_back(q.items[i].id);
         std::sort(rest.begin(), rest.end());
         return Sprintf("current %d, rest %s", q.current, strings::Join(rest, ","));
       },
       "head>4c/current 0, rest 1,2,3,5"},
      {"start -1", none, [](Queue& q, Rand& r) { q = Started(5, -1, false, r); return std::string("-"); },
       ">1c 2c 3c 4c 5c/-"},
      {"start 5 of 5", none, [](Queue& q, Rand& r) { q = Started(5, 5, false, r); return std::string("-"); },
       ">1c 2c 3c 4c 5c/-"},
      {"start of nothing", none, [](Queue& q, Rand& r) { q = Started(0, 0, true, r); return std::string("-"); },
       "/-"},
      // Shuffle off puts context songs back in their slots, others stay.
      {"shuffle off", [] { return Build("1c >5c 9n 4c 10a 2c 3c"); },
       [](Queue& q, Rand& r) { q.SetShuffle(false, r); return std::string(q.settings.shuffle ? "on" : "off"); },
       "1c >5c 9n 2c 10a 3c 4c/off"},
      {"shuffle on, one context song to come", [] { return Build(">1c 9n 3c 10a"); },
       [](Queue& q, Rand& r) { q.SetShuffle(true, r); return std::string(q.settings.shuffle ? "on" : "off"); },
       ">1c 9n 3c 10a/on"},
      {"shuffle on keeps slots", [] { return Build("1c >2c 9n 3c 4c 5c 6c 7c 8c 10a"); },
       [](Queue& q, Rand& r) {
         // The letters show that each slot still holds the same kind of item after the shuffle.
         // The ids at indexes 1, 2 and 9 show that the current song, 9n and 10a did not move,
         // which gives "2", "9" and "10", joined as "2910".
         q.SetShuffle(true, r);
         std::string parts;
         for (const Item& it : q.items) parts += testing::PartLetter(it.part);
         return parts + " " + q.items[1].id + q.items[2].id + q.items[9].id;
       },
       "head1c/ccncccccca 2910"},
      // Songs to come added next or last.
      {"add last after next_up", [] { return Build(">1c 6n 7n 2c"); },
       [](Queue& q, Rand&) { return q.AddNextUp({SongOf(20)}, false).front().id; }, ">1c 6n 7n 8n 2c/8"},
      {"add next", [] { return Build(">1c 6n 7n 2c"); },
       [](Queue& q, Rand&) { return q.AddNextUp({SongOf(20), SongOf(21)}, true).back().id; },
       ">1c 8n 9n 6n 7n 2c/9"},
      {"add to an ended queue", [] { return Build("1c >2c end"); },
       [](Queue& q, Rand&) { q.AddNextUp({SongOf(20)}, false); return std::string("-"); }, "1c 2c >3n/-"},
      {"add to an empty queue", [] { return Build("end"); },
       [](Queue& q, Rand&) { q.AddNextUp({SongOf(20)}, false); return std::string("-"); }, ">1n/-"},
      // Order.
      {"order", [] { return Build("1c >2c 3c 4c 5n"); }, order({"5", "3"}), "1c >2c 5n 3c 4c/true"},
      {"order of the current", [] { return Build("1c >2c 3c 4c"); }, order({"2"}), "1c >2c 3c 4c/false"},
      {"order of a played song", [] { return Build("1c >2c 3c 4c"); }, order({"1", "3"}), "1c >2c 3c 4c/false"},
      {"order of no such item", [] { return Build("1c >2c 3c 4c"); }, order({"42"}), "1c >2c 3c 4c/false"},
      {"order twice the same", [] { return Build("1c >2c 3c 4c"); }, order({"3", "3"}), "1c >2c 3c 4c/false"},
      {"order of nothing", [] { return Build("1c >2c 3c 4c"); }, order({}), "1c >2c 3c 4c/true"},
      {"order past the end", [] { return Build("1c 2c"); },
       [](Queue& q, Rand&) {
         // Index 2 is one past the last of two items, so there are no songs to come: the empty
         // order is accepted, and naming item 1 is refused.
         q.current = 2;
         return std::string(q.Order({}) ? "true" : "false") + (q.Order({"1"}) ? " true" : " false");
       },
       "1c 2c/true false"},
      // Reports.
      {"skip at 29,999 ms", [] { return Build(">1c 2c 3c"); },
       [](Queue& q, Rand&) {
         // One millisecond under 30 seconds still counts as an early skip. The artist goes into
         // avoid at 10 under a lower-case key, and skipped gets two entries, as many as the keys
         // of a library song without a video: its track key and its title key.
         std::string p = PlayedText(q.Apply(kNow, {.item_id = "1", .reason = "skipped", .played_ms = 29'999}));
         return Sprintf("%s; skipped %d, avoid %s=%d", p, q.skipped.size(), q.avoid.begin()->first,
                        q.avoid.begin()->second);
       },
       "1c >2c 3c/t:itm_ 29999 skipped now; skipped 2, avoid artiste 1=10"},
      {"skip at 30,000 ms", [] { return Build(">1c 2c 3c"); },
       [](Queue& q, Rand&) {
         // At exactly 30,000 ms the play is still marked skipped, but avoid and skipped stay
         // empty, so the limit itself is no longer early.
         std::string p = PlayedText(q.Apply(kNow, {.item_id = "1", .reason = "skipped", .played_ms = 30'000}));
         return Sprintf("%s; skipped %d, avoid %d, seed %s", p, q.skipped.size(), q.avoid.size(), q.seed.title);
       },
       "1c >2c 3c/t:itm_ 30000 skipped now; skipped 0, avoid 0, seed "},
      {"report from the future", [] { return Build(">1c 2c"); },
       report({.item_id = "1", .reason = "ended", .played_ms = 5, .at = kNow + hours(1)}), "1c >2c/t:itm_ 5 now"},
      {"report of a past time", [] { return Build(">1c 2c"); },
       report({.item_id = "1", .reason = "ended", .played_ms = 5, .at = kNow - hours(1)}), "1c >2c/t:itm_ 5"},
      {"played outside the queue", [] { return Build("1c >2c 3c"); },
       report({.item_id = "99", .video_id = "dQw4w9WgXcQ", .reason = "ended", .played_ms = 1000}),
       "1c 4o >2c 3c/v:dQw4 1000 now"},
      {"played outside an empty queue", [] { return Build("end"); },
       report({.track_id = id::Encode("itm", testing::Id(7)), .reason = "skipped", .played_ms = 3}),
       "1o end/t:itm_ 3 skipped now"},
      {"ended on the last", [] { return Build("1c >2c"); }, report({.item_id = "2", .reason = "ended"}),
       "1c >2c end/t:itm_ 0 now"},
      {"ended, then one added", [] { return Build("1c >2c"); },
       [](Queue& q, Rand&) {
         // The first report leaves current on item 2 and sets ended. Adding a song must then clear
         // ended and move current to the new item, or playback would stay on a song that is
         // already over.
         q.Apply(kNow, {.item_id = "2", .reason = "ended"});
         q.AddNextUp({SongOf(30)}, false);
         return std::string("-");
       },
       "1c 2c >3n/-"},
      {"ended for an older item", [] { return Build("1c 2c >3c 4c"); }, report({.item_id = "1", .reason = "ended"}),
       "1c 2c >3c 4c/t:itm_ 0 now"},
      {"ended steps over unavailable", [] { return Build(">1c 2c! 3c"); }, report({.item_id = "1", .reason = "ended"}),
       "1c 2c! >3c/t:itm_ 0 now"},
      {"previous on the first", [] { return Build(">1c 2c"); }, report({.item_id = "1", .reason = "previous"}),
       ">1c 2c/none"},
      {"previous on the last of an ended queue", [] { return Build("1c >2c end"); },
       report({.item_id = "2", .reason = "previous"}), "1c >2c/none"},
      {"jump", [] { return Build(">1c 2c 3c 4c"); },
       report({.item_id = "1", .reason = "jump", .played_ms = 10, .next_item_id = "4"}), "1c 2c 3c >4c/t:itm_ 10 now"},
      // Repeat.
      {"repeat without context", [] { return Build(">5n 6a"); },
       [](Queue& q, Rand& r) { return std::string(q.RepeatContext(r) ? "true" : "false"); }, ">5n 6a/false"},
      {"repeat copies once per place", [] { return Build("1c 2c 9n >3c"); },
       [](Queue& q, Rand& r) {
         // The second call must not copy the first call's copies as well. Each place in the
         // context is taken once, so both rounds add the orders 1, 2, 3, where counting copies
         // would add six items the second time. 9n has order 0 and is not repeated.
         q.RepeatContext(r);
         q.RepeatContext(r);
         std::string ords;
         for (const Item& it : q.items) ords += std::to_string(it.ord);
         return ords;
       },
       "1c 2c 9n >3c 10c 11c 12c 13c 14c 15c/1203123123"},
      // Settling.
      {"settle without items", [] { return Build(""); }, [](Queue& q, Rand&) { q.Settle(); return std::string("-"); },
       "end/-"},
      {"settle past the end", [] { return Build("1c 2c"); },
       [](Queue& q, Rand&) { q.current = 7; q.Settle(); return std::string("-"); }, "1c >2c end/-"},
      {"settle keeps -1", [] { return Build("1c 2c"); }, [](Queue& q, Rand&) { q.Settle(); return std::string("-"); },
       "1c 2c/-"},
      {"keep", [] { return Build(">1c"); }, keep, ">1c/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new generator for each case keeps its draws independent of the cases before it, so rows
    // can be added or moved.
    Rand rng(42);
    Queue q = c.build();
    std::string answer = c.op(q, rng);
    std::string got = Summary(q) + "/" + answer;
    // For "head>4c/current 0, rest 1,2,3,5" the first slash is at index 7, so the head is the
    // three characters from index 4, ">4c". The answer is what follows that slash.
    if (c.want.starts_with("head")) {
      // Shuffled: only the head and the answer are fixed.
      std::string head = c.want.substr(4, c.want.find('/') - 4);
      EXPECT_TRUE(got.starts_with(head)) << got;
      EXPECT_EQ(answer, c.want.substr(c.want.find('/') + 1));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Runs the same steps in order and shuffled, since a repeat must bring back the same set of songs
// in both, and only the unshuffled one has a fixed order.
TEST(QueueTest, RepeatsOfATenSongContext) {
  for (bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle ? "shuffled" : "in order");
    Rand rng(7);
    Queue q = NewQueue({.kind = "album"}, Songs(1, 10), 0, {.shuffle = shuffle}, SongOf(1), rng);
    // Two songs left before they played: a repeat brings back only what the queue holds.
    q.items.erase(q.items.begin() + 4, q.items.begin() + 6);
    // Eight items are left, and their orders are the set that each repeat has to give back.
    // Unshuffled, the erased ones are songs 5 and 6, which leaves 1 to 4 and 7 to 10. Current is
    // index 0, before the erased range, so it still points at the same item.
    std::vector<int64_t> kept;
    for (const Item& it : q.items) kept.push_back(it.ord);
    std::sort(kept.begin(), kept.end());
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(q.RepeatContext(rng));
    ASSERT_EQ(q.items.size(), 8u * 4);
    // Round 0 is the original block of eight, so the copies of round r are at indexes 8r to 8r +
    // 7; the first repeat covers 8 to 15.
    for (size_t round = 1; round <= 3; ++round) {
      std::vector<int64_t> ords;
      std::set<std::string> ids;
      for (size_t i = 8 * round; i < 8 * (round + 1); ++i) {
        ords.push_back(q.items[i].ord);
        ids.insert(q.items[i].id);
        EXPECT_EQ(q.items[i].part, kPartContext);
        // Order n belongs to song n here, so this shows that a copy kept its song together with
        // its place.
        EXPECT_EQ(q.items[i].song, SongOf(static_cast<int>(q.items[i].ord)));
      }
      EXPECT_EQ(ids.size(), 8u) << "new ids each time";
      std::vector<int64_t> sorted = ords;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, kept);
      if (!shuffle) {
        EXPECT_EQ(ords, sorted);
      }
    }
    // Ten ids went to the starting songs and eight to each of three repeats. Erasing items gives
    // no ids back, so next reaches 34.
    EXPECT_EQ(q.next, 10 + 24);
  }
}

// Keys come in the order track, video, title, and Key is the first of them. A song without a track
// id is therefore known by its video.
TEST(QueueTest, SongKeys) {
  Song s = SongOf(3);
  s.video_id = "dQw4w9WgXcQ";
  s.title = "Song 2 (Remastered) [Live]";
  s.artist = "Blür";
  std::vector<std::string> keys = s.Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "t:" + s.track_id);
  EXPECT_EQ(keys[1], "v:dQw4w9WgXcQ");
  // The artist loses its accent and capitals, and the bracketed endings fall off the title, so a
  // remaster or live version shares this key with the plain song.
  EXPECT_EQ(keys[2], "n:blur|song 2");
  EXPECT_EQ(s.Key(), keys[0]);

  Song yt{.source = "youtube", .video_id = "abcdef", .title = "", .artist = "X"};
  EXPECT_EQ(yt.Key(), "v:abcdef");
  EXPECT_EQ(yt.Keys(), std::vector<std::string>{"v:abcdef"}) << "no title, no title key";

  // A bracket at the start keeps its words, while one at the end is dropped with its content. A
  // blank title gives no key at all, but an empty artist still does, and a title of punctuation
  // alone is kept as it is.
  struct {
    std::string artist, title, want;
  } titles[] = {
      {"Artist", "(Intro) Song", "artist|intro song"},
      {"Artist", "Song [Live]", "artist|song"},
      {"", "Song {x}", "|song"},
      {"Artist", "   ", ""},
      {"Artist", "!!! (x)", "artist|!!!"},
  };
  for (const auto& t : titles) EXPECT_EQ(TitleKey(t.artist, t.title), t.want) << t.title;
}

// Fills the optional fields, so that one lost in either direction makes the decoded queue differ
// from q.
TEST(QueueTest, DocumentRoundTrip) {
  Queue q = Build("1c 2o 3c! >4n 5a");
  q.context = {.kind = "radio", .id = "itm_x", .title = "Radio", .radio = true};
  q.settings = {.autoplay = false, .shuffle = true, .repeat = "all"};
  // The odd 123 milliseconds show that the stored time keeps more than whole seconds.
  q.items[0].played_at = FromUnixMilli(1'700'000'000'123);
  q.items[4].reason = Reason{"same_artist", "Même artiste"};
  q.items[3].song.video_id = "dQw4w9WgXcQ";
  q.items[3].song.genres = {"Rock", "Pop"};
  q.items[3].song.format = catalog::AudioFormat{.codec = "flac", .bit_depth = 24, .sample_rate = 96000,
                                                .channels = 2, .lossless = true, .hi_res = true};
  q.seed = SongOf(4);
  // "b" is given before "a" but written after it, since avoid is stored sorted by key. skipped
  // keeps the order in which it was filled.
  q.avoid = {{"b", 3}, {"a", 9}};
  q.skipped = {"t:x", "n:a|b"};
  q.ended = true;
  std::string text = EncodeQueue(q);
  Result<Queue> back = DecodeQueue(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, q);
  // Encoding again must give the same text, so a queue that is read and saved unchanged does not
  // alter its document.
  EXPECT_EQ(EncodeQueue(*back), text);
  EXPECT_TRUE(text.starts_with(R"({"context":{"kind":"radio","id":"itm_x","title":"Radio","radio":true},)"
                               R"("settings":{"autoplay":false,"shuffle":true,"repeat":"all"},"items":[{"id":"1",)"
                               R"("part":"context","source":"library","track_id":)"))
      << text;
  EXPECT_NE(text.find(R"("reason":{"code":"same_artist","text":"Même artiste"})"), std::string::npos);
  EXPECT_NE(text.find(R"("played_at":"2023-11-14T22:13:20.123Z")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("avoid":{"a":9,"b":3},"skipped":["t:x","n:a|b"],"ended":true})")) << text;

  // Empty ones are left out; null items read as none.
  Queue empty;
  // avoid, skipped, ended and the context's title vanish when empty, but the seed keeps its empty
  // source, title and artist.
  std::string bare = EncodeQueue(empty);
  EXPECT_EQ(bare, R"({"context":{"kind":"","id":"","radio":false},"settings":{"autoplay":true,"shuffle":false,)"
                  R"("repeat":"off"},"items":[],"current":-1,"next":0,"seed":{"source":"","title":"","artist":""}})");
  // This document also lacks context and settings, so missing members do not make decoding fail.
  Result<Queue> nulls = DecodeQueue(R"({"items":null,"current":-1,"seed":{}})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->items.empty());

  // A member of the wrong type, a time that does not parse or text that is not JSON fails the
  // whole decode, so no half-read queue comes back.
  for (std::string_view bad : {"[]", R"({"items":{}})", R"({"items":[{"id":1}]})", R"({"current":"x"})", "nope",
                               R"({"avoid":{"a":"b"}})", R"({"items":[{"played_at":"yesterday"}]})"}) {
    EXPECT_FALSE(DecodeQueue(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmere::musicplayer
