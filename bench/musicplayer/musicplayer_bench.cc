// What the music player's queue writes cost against the bare database work they stand on,
// measured side by side in one run. The reference is one plain UPDATE writing the same JSON
// text into the queue's row; each figure (ratio) is how many times longer the player takes:
// - saving a 6,000-item queue (encoding the document and the upsert);
// - Advance with 500 play reports on a 6,000-item queue (lock, read, decode, apply, plays
//   kept in one transaction, save, event);
// - the view of 500 songs to come (likes read in one query);
// - Queues over 50 queues of 6,000 items, against decoding the same 50 documents alone;
// - one autoplay draw for an account of 3,000 plays, 2,000 sessions, 1,000 likes and 1,000
//   refusals over a catalogue of 100,000 tracks, against the same store and catalogue reads
//   alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "../../tests/musicplayer/fake_library.h"
#include "../catalog/bench_util.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;
using namespace quillmere::musicplayer;
using Clock = std::chrono::steady_clock;

// Everything the benchmarks share: one migrated database, the service over it, an account with one
// device, and big, the 6,000-item queue in memory. The database row for big is what the player and
// the bare UPDATE both write.
struct Bench {
  bench::MigratedDB migrated;
  // Members are built in the order declared: db points into migrated and store is made from db, so
  // migrated has to stay first.
  sqlitedb::DB* db = &migrated.db();
  std::shared_ptr<sqlstore::Store> store = sqlstore::New(*db);
  std::shared_ptr<Service> svc;
  identity::Principal p{.account_id = id::New(), .device_id = id::New()};
  Stored big;

  Bench() {
    Context ctx;
    bench::Must(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                               "color, created_at, updated_at, password_changed_at) VALUES (?1, 'b@x', 'b@x', "
                               "'$argon2id$x', 'adult', 'B', '#000000', 0, 0, 0)",
                               {p.account_id.Bytes()}),
                "bench_musicplayer");
    bench::Must(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, "
                               "last_network) VALUES (?, randomblob(32), 'Bench', 'web', 0, 0, 'local')",
                               {p.device_id.Bytes()}),
                "bench_musicplayer");
    auto library = std::make_shared<testing::FakeLibrary>();
    library->all_seen = true;
    svc = New({.store = store, .library = library, .bus = std::make_shared<events::Bus>()});
    std::vector<Song> songs;
    // 40 artists with 150 songs each, and 500 album titles of 12 songs. Each song gets its own
    // album_id, so songs share an album by title and not by id.
    for (int i = 0; i < 6000; ++i) {
      songs.push_back(Song{.source = "library",
                           .track_id = id::Encode("itm", id::New()),
                           .album_id = id::Encode("itm", id::New()),
                           .title = "Titre " + std::to_string(i),
                           .artist = "Artiste " + std::to_string(i % 40),
                           .album = "Album " + std::to_string(i / 12),
                           .duration_ms = 200'000,
                           .cover_url = "/api/v1/music/albums/itm_X/cover",
                           .format = catalog::AudioFormat{.codec = "flac", .bit_depth = 16, .sample_rate = 44100,
                                                          .channels = 2, .lossless = true},
                           .genres = {"Rock"}});
    }
    // A fixed seed keeps whatever NewQueue draws from it the same from run to run.
    Rand rng(1);
    big = Stored{.account = p.account_id,
                 .device = p.device_id,
                 .version = 1,
                 .queue = NewQueue({.kind = "album", .id = "itm_X", .title = "Album", .radio = true}, songs, 0, {},
                                   songs.front(), rng),
                 .updated_at = Now()};
    // This first save creates the row. BareUpdate is a plain UPDATE, which would match nothing and
    // still succeed if the row were absent.
    bench::Must(store->SaveQueue(ctx, big), "bench_musicplayer");
  }

  // The reference: one UPDATE of the row with the same document text.
  double BareUpdate(const std::string& text) {
    Context ctx;
    // The span covers binding the parameters and running the statement. The text is a parameter,
    // so the caller has paid for encoding it before the clock starts.
    Clock::time_point t0 = Clock::now();
    // The row's version moves on by one while big.version stays. In the save benchmark, a row
    // saved at 7 becomes 8 here, and the next pass saves 8 again.
    Status st = sqlitedb::Exec(ctx, db->Writer(),
                               "UPDATE music_queues SET version = version + 1, state = ?, updated_at = ? "
                               "WHERE account_id = ? AND device_id = ?",
                               {text, UnixMilli(Now()), p.account_id.Bytes(), p.device_id.Bytes()});
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!st) std::abort();
    return ns;
  }
};

// Built on first use, so a run filtered down to other benchmarks does not pay for it. The pointer
// itself needs no destruction, so the exit handler can still call Shared() to find the object.
// That handler is registered before the statics Devices and Tasteful exist, so they are destroyed
// first, while the store they were built on still lives.
Bench& Shared() {
  static Bench* b = [] {
    auto* x = new Bench();
    std::atexit([] { delete &Shared(); });
    return x;
  }();
  return *b;
}

// Takes totals in nanoseconds over the whole run. With 10 iterations, 60e6 for ours and 20e6 for
// bare give 6 ms, 2 ms and a ratio of 3. A zero reference gives a ratio of 0 instead of a division
// by zero.
void Figures(benchmark::State& state, double ours, double bare) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_player"] = ours / 1e6 / n;
  state.counters["ms_bare_update"] = bare / 1e6 / n;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

// Both sides run in each iteration and are timed by hand, so the time the framework prints is
// their sum; the counters hold the comparison.
void BM_SaveQueueAgainstBareUpdate(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    b.big.version++;
    Clock::time_point t0 = Clock::now();
    if (!b.store->SaveQueue(ctx, b.big)) state.SkipWithError("save");
    ours += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // EncodeQueue runs as an argument, before BareUpdate reads its clock, so encoding weighs on
    // the player's side only.
    bare += b.BareUpdate(EncodeQueue(b.big.queue));
  }
  Figures(state, ours, bare);
}
// Wall-clock time decides the iteration count, because time spent waiting for the disk does not
// show up as CPU time.
BENCHMARK(BM_SaveQueueAgainstBareUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Advance500AgainstBareUpdate(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  std::vector<Report> reports;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The Advance of the previous pass moved the stored queue on. Saving big again under a higher
    // version puts it back to the start, so each pass reports the same 500 items. The pause keeps
    // this out of the framework's time; the hand-read clock starts later anyway.
    b.big.version++;
    (void)b.store->SaveQueue(ctx, b.big);
    reports.clear();
    for (size_t i = 0; i < 500; ++i) {
      // Items 0 to 499 in queue order, each played for 200,000 ms, which is the full length given
      // to the songs in Bench.
      reports.push_back({.item_id = b.big.queue.items[i].id, .reason = "ended", .played_ms = 200'000});
    }
    state.ResumeTiming();
    Clock::time_point t0 = Clock::now();
    Result<View> v = b.svc->Advance(ctx, b.p, reports);
    ours += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // With items 0 to 499 ended, item 500 must be current; anything else means the reports were
    // not all applied. The test of v comes first because v->current may only be read on success.
    if (!v || v->current->item.id != b.big.queue.items[500].id) state.SkipWithError("advance");
    // Advance is not given big, so this is the text of the queue before the advance, and it
    // overwrites the advanced one in the row.
    bare += b.BareUpdate(EncodeQueue(b.big.queue));
  }
  Figures(state, ours, bare);
}
BENCHMARK(BM_Advance500AgainstBareUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_View500AgainstBareUpdate(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  double ours = 0, bare = 0;
  // Encoded once, since nothing in the loop changes big.
  const std::string text = EncodeQueue(b.big.queue);
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    View v = b.svc->ViewOf(ctx, b.p, b.big, 500);
    ours += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // ViewOf returns a plain View with no error to test, so the count is the check. A queue of
    // 6,000 items has more than enough songs to fill the 500 asked for.
    if (v.upcoming.size() != 500) state.SkipWithError("view");
    bare += b.BareUpdate(text);
  }
  Figures(state, ours, bare);
}
BENCHMARK(BM_View500AgainstBareUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another account with 50 devices, each holding the 6,000-item queue.
struct Devices {
  // An account apart from the one in Bench, so that listing its queues finds these 50 and not the
  // queue of big.
  identity::Principal p{.account_id = id::New(), .device_id = id::New()};
  std::vector<std::string> texts;

  explicit Devices(Bench& b) {
    Context ctx;
    bench::Must(sqlitedb::Exec(ctx, b.db->Writer(),
                               "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                               "color, created_at, updated_at, password_changed_at) VALUES (?1, 'd@x', 'd@x', "
                               "'$argon2id$x', 'adult', 'D', '#000000', 0, 0, 0)",
                               {p.account_id.Bytes()}),
                "bench_musicplayer");
    for (int i = 0; i < 50; ++i) {
      // The principal's own device is the first of the 50, which keeps the total at 50 and not 51.
      id::ID device = i == 0 ? p.device_id : id::New();
      bench::Must(sqlitedb::Exec(ctx, b.db->Writer(),
                                 "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, "
                                 "last_network) VALUES (?, randomblob(32), 'Bench', 'web', 0, 0, 'local')",
                                 {device.Bytes()}),
                  "bench_musicplayer");
      Stored s = b.big;
      s.account = p.account_id;
      s.device = device;
      // One millisecond apart, from +0 for the first device to +49 for the last, so no two queues
      // tie on their time.
      s.updated_at = FromUnixMilli(1'800'000'000'000 + i);
      bench::Must(b.store->SaveQueue(ctx, s), "bench_musicplayer");
      texts.push_back(EncodeQueue(s.queue));
    }
  }
};

void BM_QueuesAgainstDecoding(benchmark::State& state) {
  Bench& b = Shared();
  // Static because the framework may call this function several times while it settles the
  // iteration count; the 50 queues are then saved once, outside the timed loop.
  static Devices d(b);
  Context ctx;
  double ours = 0, decoding = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::vector<Summary>> list = b.svc->Queues(ctx, d.p);
    Clock::time_point t1 = Clock::now();
    size_t decoded = 0;
    // Counting the successes gives the decoded documents a use, so the work cannot be dropped, and
    // lets the check below catch a text that fails to decode.
    for (const std::string& text : d.texts) decoded += DecodeQueue(text) ? 1 : 0;
    Clock::time_point t2 = Clock::now();
    if (!list || list->size() != 50 || decoded != 50) state.SkipWithError("queues");
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    decoding += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_queues"] = ours / 1e6 / n;
  state.counters["ms_decoding"] = decoding / 1e6 / n;
  state.counters["ratio"] = decoding > 0 ? ours / decoding : 0;
}
BENCHMARK(BM_QueuesAgainstDecoding)->Unit(benchmark::kMillisecond)->UseRealTime();

// An account with a long history over a large catalogue (in memory).
struct Tasteful {
  // Shares the store of Bench but has its own library and service, so the large catalogue stays
  // out of the queue benchmarks.
  identity::Principal p{.account_id = id::New(), .device_id = id::New()};
  std::shared_ptr<testing::FakeLibrary> lib = std::make_shared<testing::FakeLibrary>();
  std::shared_ptr<Service> svc;
  Song seed;

  explicit Tasteful(Bench& b) {
    Context ctx;
    bench::Must(sqlitedb::Exec(ctx, b.db->Writer(),
                               "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                               "color, created_at, updated_at, password_changed_at) VALUES (?1, 't@x', 't@x', "
                               "'$argon2id$x', 'adult', 'T', '#000000', 0, 0, 0)",
                               {p.account_id.Bytes()}),
                "bench_musicplayer");
    const char* genres[] = {"Rock", "Pop", "Jazz", "Chanson", "Electro"};
    // 2,000 artists with 50 tracks each. As 2,000 is a multiple of 5, an artist keeps one genre:
    // artist 31 has 31 % 5 = 1, Pop, on all its tracks.
    for (int i = 0; i < 100'000; ++i) {
      std::string artist = "Artiste " + std::to_string(i % 2000);
      catalog::RadioTrack rt{.album_title = "Album", .album_artist = artist, .artist_key = catalog::ArtistKey(artist),
                             .genres = {genres[i % 5]}};
      rt.track = {.id = id::New(), .album_id = id::New(), .title = "Titre " + std::to_string(i), .artist = artist,
                  .codec = "flac", .available = true};
      lib->pool.push_back(rt);
    }
    std::vector<Play> plays;
    Time t0 = Now() - hours(24 * 30);
    for (int i = 0; i < 3000; ++i) {
      // Steps of 31 reach index 2,999 * 31 = 92,969, so the modulo never wraps and the 3,000 plays
      // are of 3,000 different tracks.
      const catalog::RadioTrack& rt = lib->pool[static_cast<size_t>(i * 31 % 100'000)];
      // Four minutes apart from 30 days ago, the last about 8 days after the first, so all of them
      // lie in the past.
      plays.push_back({.song = "t:" + id::Encode("itm", rt.track.id), .artist = rt.track.artist,
                       .played_ms = 100'000, .at = t0 + minutes(4 * i)});
    }
    bench::Must(b.store->AddPlays(ctx, p.account_id, plays), "bench_musicplayer");
    for (int i = 0; i < 2000; ++i) {
      // These run backwards from t0, one minute apart, so they are all at or before the first play
      // above.
      lib->plays.push_back({.track_id = lib->pool[static_cast<size_t>(i * 7)].track.id, .artist = "Artiste 1",
                            .at = t0 - minutes(i), .played_ms = 200'000, .completed = true});
    }
    for (int i = 0; i < 2000; ++i) {
      Song s = SongOfTrack(lib->pool[static_cast<size_t>(50'000 + i)]);
      // Odd i is a like and even i a refusal, 1,000 of each, on tracks 50,000 to 51,999.
      bench::Must(b.store->SetFeedback(ctx, p.account_id,
                                       {.song = s, .kind = i % 2 ? "like" : "not_this", .at = t0 + seconds(i)}),
                  "bench_musicplayer");
    }
    svc = New({.store = b.store, .library = lib});
    // Track 31 is the one play i = 1 used above, so the seed is a song the account has already
    // heard.
    seed = SongOfTrack(lib->pool[31]);
  }
};

void BM_DrawAgainstItsReads(benchmark::State& state) {
  Bench& b = Shared();
  static Tasteful t(b);
  Context ctx;
  double ours = 0, reads = 0;
  for (auto _ : state) {
    // Leaves only the queries of the coming Draw in the list, which is what gets replayed below.
    t.lib->radio_queries.clear();
    Clock::time_point t0 = Clock::now();
    std::vector<Candidate> got = t.svc->Draw(ctx, t.p, {.seed = t.seed, .limit = 10});
    Clock::time_point t1 = Clock::now();
    // The limits match what Tasteful stored: 3,000 plays, 2,000 sessions, 1,000 of each feedback.
    // The chain stops at the first read that fails, and ok then rejects the pass.
    bool ok = b.store->Plays(ctx, t.p.account_id, 3000) && b.store->FirstPlay(ctx, t.p.account_id) &&
              t.lib->TrackPlays(ctx, t.p, Now(), 2000) && b.store->FeedbackList(ctx, t.p.account_id, "like", 1000) &&
              b.store->FeedbackList(ctx, t.p.account_id, "not_this", 1000) &&
              b.store->FeedbackList(ctx, t.p.account_id, "not_this", 1000);
    // Moved out so that the replay walks a list of its own, which calls into the library cannot
    // alter.
    std::vector<catalog::RadioQuery> asked = std::move(t.lib->radio_queries);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    t.lib->radio_queries.clear();
    for (const catalog::RadioQuery& q : asked) ok = ok && t.lib->RadioTracks(ctx, t.p, q);
    Clock::time_point t2 = Clock::now();
    if (!ok || got.empty()) state.SkipWithError("draw");
    ours += std::chrono::duration<double, std::nano>(t1 - t0).count();
    reads += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_draw"] = ours / 1e6 / n;
  state.counters["ms_reads"] = reads / 1e6 / n;
  state.counters["ratio"] = reads > 0 ? ours / reads : 0;
}
BENCHMARK(BM_DrawAgainstItsReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
