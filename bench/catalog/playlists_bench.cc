// What the playlists and the radio cost against the plain reads beneath them, in the same
// run over the same database:
//
//   BM_Playlists    the service's Playlists of an account holding 500 playlists of 100
//                   entries (each view rebuilt with what the account may hear), against one
//                   plain SELECT of those 50,000 entries (ratio)
//   BM_RadioTracks  RadioTracks of a genre held by every album over 100,000 tracks, against a
//                   plain ORDER BY RANDOM() LIMIT 200 over the same rows (ratio)
#include "bench/catalog/music_library.h"

namespace {

using namespace quillmere;

// These blocks start above the library's own ids, whose highest is 40,100,000 (the last file of
// 100,000 tracks), so the added rows can't collide with them.
constexpr int64_t kAccount = 90'000'000, kPlaylists = 91'000'000, kEntries = 92'000'000;

void Must(const Status& s) { bench::Must(s, "bench_playlists"); }

// 10,000 albums (100,000 tracks) and an account with 500 playlists of 100 entries.
bench::Library& Music() {
  // The initialiser runs once, on the first call, so both benchmarks read the same filled
  // database.
  static bench::Library* l = [] {
    auto* lib = new bench::Library(10000);
    Context ctx;
    Must(lib->db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      auto exec = [&](const std::string& sql) { return sqlitedb::Exec(ctx, tx, sql); };
      TRY(exec(Sprintf("INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, "
                       "created_at, updated_at, password_changed_at) VALUES (unhex(printf('%%032x', %d)), "
                       "'a@example.test', 'a@example.test', '$argon2id$x', 'adult', 'A', '#000000', 0, 0, 0)",
                       kAccount)));
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 500) "
                       "INSERT INTO playlists (id, account_id, name, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d)), 'Liste ' || k, k, k FROM n",
                       kPlaylists, kAccount)));
      // Here k starts at 0: entry 99 is position 100 of playlist 1, entry 100 is position 1 of
      // playlist 2. The step 7919 shares no factor with 100,000, so the 50,000 entries name
      // different tracks, and neighbours lie in different albums: k = 1 gives track 7,920, k = 13
      // gives 102,947 % 100,000 + 1 = 2,948. The literal 10000000 must equal the library's
      // kTracks.
      return exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 49999) "
                          "INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) "
                          "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + 1 + k / 100)), "
                          "unhex(printf('%%032x', %d + 1 + (k * 7919) %% 100000)), 1 + k %% 100, 1 FROM n",
                          kEntries, kPlaylists, int64_t{10000000}));
    }));
    return lib;
  }();
  return *l;
}

identity::Principal Caller() {
  identity::Principal p;
  // The last four bytes are 0x055d4a80, which is 90,000,000, or kAccount, behind twelve zero
  // bytes. If kAccount changes, these must follow, or the caller no longer names the account that
  // owns the playlists.
  p.account_id = *id::FromBytes(std::string(12, '\0') + std::string("\x05\x5d\x4a\x80", 4));
  p.policy.age_limit = "none";
  return p;
}

// Runs the two functions in turn within each iteration, so that a slow spell of the machine tends
// to touch both sets of samples. The benchmark's own time covers the pair together; the separate
// costs are in the counters.
double Ratio(benchmark::State& state, const std::function<void()>& measured, const std::function<void()>& plain) {
  std::vector<double> a, b;
  for (auto _ : state) {
    a.push_back(bench::Micros(measured));
    b.push_back(bench::Micros(plain));
  }
  double pa = bench::P95(a), pb = bench::P95(b);
  state.counters["p95_us"] = pa;
  state.counters["p95_us_plain"] = pb;
  // A plain p95 of 0 reports a ratio of 0 instead of dividing by it.
  state.counters["ratio"] = pb > 0 ? pa / pb : 0;
  return pa;
}

void BM_Playlists(benchmark::State& state) {
  // Fetched before the loop, so that building the library is not timed.
  bench::Library& m = Music();
  Ratio(
      state,
      [&] {
        Result<std::vector<catalog::PlaylistView>> lists = m.svc().Playlists(Context(), Caller());
        if (!lists || lists->size() != 500 || (*lists)[0].track_count != 100) state.SkipWithError("not 500 playlists");
      },
      [&] {
        // Reads the ids of the same entries in playlist order, with none of the service's work on
        // them: 500 playlists of 100 give the 50,000 rows expected.
        Result<std::vector<sqlitedb::Bytes>> rows = sqlitedb::QueryMany<sqlitedb::Bytes>(
            Context(), m.db().Reader(),
            "SELECT e.track_id FROM playlist_entries e JOIN playlists p ON p.id = e.playlist_id "
            "WHERE p.account_id = ? ORDER BY e.playlist_id, e.position",
            {Caller().account_id.Bytes()}, [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); });
        if (!rows || rows->size() != 50000) state.SkipWithError("not 50,000 entries");
      });
}
BENCHMARK(BM_Playlists)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RadioTracks(benchmark::State& state) {
  bench::Library& m = Music();
  Ratio(
      state,
      [&] {
        // The genre is stored on the album rows, as "Rock", and the tracks have none of their own.
        // All 100,000 tracks belong to such an album, far more than the limit, so fewer than 200
        // results means the lookup went wrong.
        Result<std::vector<catalog::RadioTrack>> tracks =
            m.svc().RadioTracks(Context(), Caller(), {.genres = {"rock"}, .limit = 200});
        if (!tracks || tracks->size() != 200) state.SkipWithError("not 200 candidates");
      },
      [&] {
        // RANDOM() gives each row a fresh sort key, so SQLite must visit all 100,000 tracks before
        // LIMIT can choose. The kind filter keeps out the 10,000 albums held in the same table.
        Result<std::vector<sqlitedb::Bytes>> rows = sqlitedb::QueryMany<sqlitedb::Bytes>(
            Context(), m.db().Reader(), "SELECT id FROM media_items WHERE kind = 'track' ORDER BY RANDOM() LIMIT 200",
            {}, [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); });
        if (!rows || rows->size() != 200) state.SkipWithError("not 200 rows");
      });
}
BENCHMARK(BM_RadioTracks)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
