// What identification costs per file: one run over 10,000 synthetic pending files of one
// film source (release names in title folders, an NFO beside every tenth film, identical
// copies, editions and extras), and one over 10,000 tagged tracks of a music source in 1,000
// albums (music rows written in the same transaction), each file planned and linked in its
// own write transaction. The reference, measured in the same run on the same database, is
// one bare write transaction of SetIdentifyState: the figure (ratio) says how many such
// writes one identified file is worth.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "catalog/identify.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/catalog.h"
#include "bench/catalog/bench_util.h"

namespace {

using namespace quillmere;

constexpr int kFiles = 10000;
constexpr int kReferenceWrites = 2000;

constexpr std::array<std::string_view, 16> kWords = {"Nuit",    "Ombre",   "Amour", "Retour", "Dernier", "Secret",
                                                      "Ville",   "Mer",     "Guerre", "Enfant", "Soleil", "Jardin",
                                                      "Voyage",  "Lumiere", "Silence", "Hiver"};

void Must(const Status& s) { bench::Must(s, "bench_catalog_identify"); }

// A migrated database with one library of the kind and its online source over a folder of
// its own; removed at the end.
class Library {
 public:
  Library(std::string_view kind, std::string_view folder) {
    root_ = db_.dir() + "/" + std::string(folder);
    std::filesystem::create_directories(root_);
    Context ctx;
    Must(sqlitedb::Exec(ctx, db_.db().Writer(),
                        "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Bench', ?, 1, 1)",
                        {library_.Bytes(), std::string(kind)}));
    Must(sqlitedb::Exec(ctx, db_.db().Writer(),
                        "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                        "VALUES (?, ?, ?, 'online', 1, 1)",
                        {source_.Bytes(), library_.Bytes(), root_}));
  }
  sqlitedb::DB& db() { return db_.db(); }
  const id::ID& source() const { return source_; }
  const id::ID& library() const { return library_; }
  const std::string& root() const { return root_; }

 protected:
  bench::MigratedDB db_;
  std::string root_;
  id::ID library_ = id::New(), source_ = id::New();
};

// The film library: its pending files, and the source folder holding the NFO files.
class Source : public Library {
 public:
  Source() : Library("movies", "films") {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      for (int k = 0; k < kFiles; k++) {
        // Four files a film on average: the feature, sometimes a copy, an edition, an extra.
        int film = k / 4;
        std::string title = Sprintf("%s %s %d", kWords[film % 16], kWords[(film / 16) % 16], film);
        std::string dotted = title;
        for (char& c : dotted)
          if (c == ' ') c = '.';
        int year = 1950 + film % 70;
        std::string folder = Sprintf("%s (%d)", title, year);
        std::string name;
        switch (k % 4) {
          case 0: name = Sprintf("%s/%s.%d.1080p.BluRay.x264-GROUP.mkv", folder, dotted, year); break;
          case 1: name = Sprintf("%s/copy/%s.%d.1080p.BluRay.x264-GROUP.mkv", folder, dotted, year); break;
          case 2: name = Sprintf("%s/%s.%d.Directors.Cut.720p.mkv", folder, dotted, year); break;
          default: name = Sprintf("%s/%s-trailer.mkv", folder, dotted); break;
        }
        if (k % 40 == 0) {
          std::filesystem::create_directories(root_ + "/" + folder);
          std::ofstream(root_ + "/" + folder + "/movie.nfo")
              << Sprintf("<movie><title>%s</title><year>%d</year><uniqueid type=\"tmdb\">%d</uniqueid>"
                         "<mpaa>PG-13</mpaa><genre>Drame</genre></movie>",
                         title, year, 1000 + film);
        }
        // The feature and its copy are identical: same size, same quick fingerprint.
        sqlitedb::Bytes fp(32, static_cast<uint8_t>(film));
        fp[0] = static_cast<uint8_t>(film >> 8);
        fp[1] = static_cast<uint8_t>(k % 4 < 2 ? 0 : k % 4);
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, quick_fingerprint, "
                           "presence, presence_since, first_seen_at, last_seen_at, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, 1, ?, 'present', 1, 1, 1, 1, 1)",
                           {id::New().Bytes(), source_.Bytes(), name, int64_t{1000000 + film}, fp}));
      }
      return Ok();
    }));
  }
};

// The time of one bare write transaction of a file's state, in microseconds.
double StateWriteMicros(sqlitedb::DB& db) {
  Context ctx;
  sqlitedb::Bytes file = sqlitedb::QueryOne<sqlitedb::Bytes>(ctx, db.Reader(), "SELECT id FROM media_files LIMIT 1", {},
                                                             [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); })
                             .value();
  auto r0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReferenceWrites; i++) {
    Must(db.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      return dbgen::SetIdentifyState(ctx, tx, {.state = "linked", .now = i, .id = file});
    }));
  }
  auto r1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(r1 - r0).count() / kReferenceWrites;
}

void Report(benchmark::State& state, double per_file_us, double per_write_us) {
  state.counters["us_per_file"] = per_file_us;
  state.counters["us_per_state_write"] = per_write_us;
  state.counters["ratio"] = per_write_us > 0 ? per_file_us / per_write_us : 0;
}

// One identification run of a fresh library per iteration, reported per file against the
// bare state write.
template <class Fixture>
void RunIdentify(benchmark::State& state, std::string_view kind, bool analyses) {
  double per_file_us = 0, per_write_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto src = std::make_unique<Fixture>();
    auto store = catalog::sqlstore::New(src->db());
    catalog::Identifier ident(analyses, store, logging::Logger());
    Context ctx;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    catalog::IdentifyCounters c;
    Must(ident.IdentifySource(ctx, nullptr, src->source(), src->library(), kind, src->root(), c));
    auto t1 = std::chrono::steady_clock::now();
    if (c.linked + c.extras != kFiles) state.SkipWithError("not every file was identified");

    // The reference: bare write transactions of one file's state, on the same database.
    state.PauseTiming();
    per_file_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / kFiles;
    per_write_us = StateWriteMicros(src->db());
    src.reset();
    state.ResumeTiming();
  }
  Report(state, per_file_us, per_write_us);
}

void BM_Identify(benchmark::State& state) { RunIdentify<Source>(state, "movies", false); }
BENCHMARK(BM_Identify)->Iterations(1)->Unit(benchmark::kMillisecond);

// A music library of 10,000 tagged tracks in 1,000 albums (ten a album, a tenth of the
// albums compilations whose tracks name their own artists), analysed already.
class MusicSource : public Library {
 public:
  MusicSource() : Library("music", "music") {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      for (int k = 0; k < kFiles; k++) {
        int album = k / 10, track = k % 10 + 1;
        std::string artist = Sprintf("%s %s", kWords[album % 16], kWords[(album / 16) % 16]);
        std::string title = Sprintf("%s %s %d", kWords[k % 16], kWords[(k / 7) % 16], k);
        std::string album_title = Sprintf("%s %d", kWords[(album / 3) % 16], album);
        nlohmann::json tags = {{"title", title},
                               {"album", album_title},
                               {"track", Sprintf("%d/10", track)},
                               {"disc", "1/1"},
                               {"date", Sprintf("%d-01-01", 1960 + album % 60)},
                               {"genre", album % 2 ? "Rock; Pop" : "Jazz"}};
        if (album % 10 == 0) {
          tags["artist"] = Sprintf("%s %d", kWords[track % 16], track);
        } else {
          tags["artist"] = artist;
          tags["album_artist"] = artist;
        }
        std::string rel = Sprintf("%s/%s/%02d - %s.flac", artist, album_title, track, title);
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                           "presence_since, first_seen_at, last_seen_at, created_at, updated_at, tags, "
                           "analysis_version) VALUES (?, ?, ?, 30000000, 1, 'present', 1, 1, 1, 1, 1, ?, 6)",
                           {id::New().Bytes(), source_.Bytes(), rel, tags.dump()}));
      }
      return Ok();
    }));
  }
};

void BM_IdentifyMusic(benchmark::State& state) { RunIdentify<MusicSource>(state, "music", true); }
BENCHMARK(BM_IdentifyMusic)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
