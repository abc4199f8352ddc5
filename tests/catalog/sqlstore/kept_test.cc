// Totals, facets and the file facts of series kept for the catalogue's generation, against
// the plain queries: random catalogues are changed step by step as the catalogue's writers
// change them (works and files added, moved, marked missing and deleted, analysed,
// relinked, age ratings changed, credits and sagas, sources going offline), and after each
// step every answer of a long-lived service must equal what the plain queries and a fresh
// service give, for several library sets (a policy hiding libraries) and age limits.
#include <gtest/gtest.h>

#include <random>

#include "catalog/service.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/browse.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Runs one service through a seeded series of database changes and holds its answers against a
// service built anew and against direct store queries. Step rolls one change and writes it as SQL
// on rows drawn from the pools works_, files_ and versions_, which Refresh reloads from the
// tables. Compare then sets visible_, which both services read through visible_fn_, and asks
// random queries under each library set and age limit. Two further tests look at the parts
// beneath: which statements move the store's generation, and how Kept shares, keeps or drops a
// computed answer.
class KeptAnswersTest : public testing::CatalogFixture {
 protected:
  // Person 900 and collection 901 must exist before the first Step or Compare, because the credit
  // and saga changes point at them and the random queries filter by them.
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
    // The lambda reads visible_ when it is called, so an assignment in Compare reaches both
    // services without building them again.
    visible_fn_ = [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> { return visible_; };
    svc_ = NewService(store_, visible_fn_);
    for (int f : {kAmelieFile, kAmelieCutFile, kEp101File, kEp102File, kEp201File, kVacancesFile}) files_.push_back(f);
    works_ = {kAmelie, kKaamelott, kVacances};
    versions_ = {kAmelieVer, kAmelieCutVer, kEp101Ver, kEp102Ver, kEp201Ver, kVacancesVer};
    Exec("INSERT INTO people (id, source, external_id, name) VALUES (" + Lit(900) + ", 'provider:tmdb', '1', 'P')");
    Exec("INSERT INTO collections (id, source, external_id, name) VALUES (" + Lit(901) + ", 'provider:tmdb', '1', 'C')");
  }

  // An empty list gives 0, since size() - 1 would wrap around to the largest size_t and the index
  // would run out of bounds.
  int Pick(const std::vector<int>& v) {
    if (v.empty()) return 0;
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }
  // The numbers of the ids a query lists (see Id), in its order.
  std::vector<int> Nums(const std::string& sql) {
    // EXPECT_TRUE records a failed query without leaving the method, so the loop tests rows again
    // before using it.
    std::vector<int> out;
    auto rows = db().Reader().QueryContext(ctx_, sql, {});
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      sqlitedb::Bytes b;
      (void)rows->Scan(b);
      // The number sits in the last two bytes, high byte first: 156 and 64 give 156 * 256 + 64 =
      // 40000. Numbers above 65535 would not survive this.
      if (b.size() == 16) out.push_back(b[14] * 256 + b[15]);
    }
    return out;
  }
  // Only rows that still exist are changed: a deleted work takes its versions and files.
  void Refresh() {
    // Only rows without a parent count as works, so seasons and episodes stay out of the pool. The
    // fixed order matters because Pick chooses by position, and a seeded run has to land on the
    // same rows again.
    works_ = Nums("SELECT id FROM media_items WHERE parent_id IS NULL ORDER BY id");
    files_ = Nums("SELECT id FROM media_files ORDER BY id");
    versions_ = Nums("SELECT id FROM media_versions ORDER BY id");
  }
  // Gives 0 to n - 1, both included, so a bare Roll(4) used as a condition is true three times in
  // four.
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // One change, as some writer of the catalogue makes it.
  void Step() {
    Refresh();
    // The order matters: Roll(3) stops before "deleted", so new works start in one of the first
    // three states, while Roll(4) can reach all four.
    static const char* kPresence[] = {"present", "settling", "missing", "deleted"};
    // Drame is spelt in two cases here and in a third by Compare's queries, so the comparison
    // covers how genre filters and facets treat case.
    static const char* kGenres[] = {"'[\"Drame\"]'", "'[\"drame\",\"Action\"]'", "'[]'", "'[\"Action\"]'"};
    // lib_of and src_of are read with the same index, so a work's source belongs with its library;
    // index 2 is the one that makes a personal video.
    const int lib_of[] = {kFilms, kFilms2, kVideos};
    const int src_of[] = {kFilmsSrc, kFilms2Src, kVideosSrc};
    switch (Roll(13)) {
      case 0: {  // a new film or personal video
        int w = next_work_++, l = Roll(3);
        AddWork(w, lib_of[l], src_of[l], l == 2 ? "personal_video" : "movie", Sprintf("W%d", w),
                Roll(4) ? Sprintf("%d", 1995 + Roll(10)) : "NULL", Roll(1000), Roll(3) ? Sprintf("%d", 6 * Roll(4)) : "NULL",
                kPresence[Roll(3)]);
        Exec(Sprintf("UPDATE media_items SET genres = %s WHERE id = %s", kGenres[Roll(4)], Lit(w)));
        works_.push_back(w);
        files_.push_back(w + kFileOf);
        versions_.push_back(w + kVersionOf);
        break;
      }
      case 1: {  // a new series with one season of episodes
        // The series takes one number and its season the next. The series is its own root, and the
        // season and episodes below carry the series as root too.
        int s = next_work_++, season = next_work_++;
        Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, age_min, "
                     "match_state, added_at, created_at, updated_at) VALUES (%s, %s, 'series', %s, 's%d', 'S', 's', 2010, "
                     "%s, 'unmatched', %d, 1, 1)",
                     Lit(s), Lit(kSeries), Lit(s), s, Roll(2) ? "12" : "NULL", Roll(1000)));
        AddChild(season, kSeries, kSeriesSrc, s, s, "season", 1);
        // n is rolled once, in the initialiser, so the loop makes a fixed one to three episodes.
        for (int e = 0, n = 1 + Roll(3); e < n; e++) {
          int ep = next_work_++;
          AddChild(ep, kSeries, kSeriesSrc, season, s, "episode", e + 1, kPresence[Roll(3)]);
          files_.push_back(ep + kFileOf);
          versions_.push_back(ep + kVersionOf);
        }
        works_.push_back(s);
        break;
      }
      case 2: {  // a second file of a version
        int f = next_file_++;
        // Source and version are rolled separately, so a film's version can also get a file on the
        // series source.
        AddFile(f, Roll(2) ? kFilmsSrc : kSeriesSrc, Sprintf("x%d.mkv", f), Pick(versions_), kPresence[Roll(4)]);
        files_.push_back(f);
        break;
      }
      case 3:  // presence
        // The roll may repeat the presence the file already has, which makes a step that changes
        // nothing.
        Exec(Sprintf("UPDATE media_files SET presence = '%s' WHERE id = %s", kPresence[Roll(4)], Lit(Pick(files_))));
        break;
      case 4:  // moved, into the staging folder of arrivals or out of it
        // hex(id) puts the file's own id in the path, so two moved files cannot end up with the
        // same one.
        Exec(Sprintf("UPDATE media_files SET rel_path = '%s' || hex(id) WHERE id = %s",
                     Roll(2) ? ".quillmere/incoming/" : "moved/", Lit(Pick(files_))));
        break;
      case 5:  // a file row removed
        Exec("DELETE FROM media_files WHERE id = " + Lit(Pick(files_)));
        break;
      case 6: {  // analysed (again): the analysis and its streams
        int f = Pick(files_);
        // The old analysis and streams go first, so the rows written below replace them instead of
        // adding to them.
        Exec("DELETE FROM media_analyses WHERE file_id = " + Lit(f));
        Exec("DELETE FROM media_streams WHERE file_id = " + Lit(f));
        // Pick gives 0 when no file is left, and there is then no file row for an analysis to
        // belong to.
        if (One("SELECT count(*) FROM media_files WHERE id = " + Lit(f)) == "0") break;
        Analyse(f, 1000 * (1 + Roll(100)), 1000 * (1 + Roll(100)));
        const int widths[] = {720, 1920, 3840};
        const char* hdrs[] = {"", "hdr10", "dolby_vision"};
        // Height stays at 1000 while width and hdr vary, so these two decide what the quality
        // filters "2160p" and "hdr" have to tell apart.
        AddStream(f, {.index = 0, .kind = "video", .width = widths[Roll(3)], .height = 1000, .hdr = hdrs[Roll(3)], .codec = "hevc"});
        AddStream(f, {.index = 1, .kind = "audio", .codec = "eac3", .channels = 2 + 2 * Roll(4)});
        break;
      }
      case 7:  // relinked to another version, or unlinked
        // One roll in five unlinks the file, leaving it without a version.
        Exec(Sprintf("UPDATE media_files SET version_id = %s WHERE id = %s", Roll(5) ? Lit(Pick(versions_)) : "NULL",
                     Lit(Pick(files_))));
        break;
      case 8:  // age rating, year
        // Ages come out as 0, 6, 12, 18 or NULL and years as 1995 to 2004 or NULL, so works fall
        // on both sides of the age limit 12 and of year_min 1998 in Compare.
        Exec(Sprintf("UPDATE media_items SET age_min = %s, year = %s WHERE id = %s", Roll(3) ? Sprintf("%d", 6 * Roll(4)) : "NULL",
                     Roll(4) ? Sprintf("%d", 1995 + Roll(10)) : "NULL", Lit(Pick(works_))));
        break;
      case 9:  // a work deleted with everything under it
        Exec("DELETE FROM media_items WHERE id = " + Lit(Pick(works_)));
        break;
      case 10:  // a credit or a saga
        // The same pair can be rolled twice: OR IGNORE leaves the credit as it is and OR REPLACE
        // writes the saga link again, so a repeat does not break a uniqueness rule.
        if (Roll(2)) {
          Exec(Sprintf("INSERT OR IGNORE INTO item_credits (item_id, person_id, role, position) VALUES (%s, %s, 'actor', 0)",
                       Lit(Pick(works_)), Lit(900)));
        } else {
          Exec(Sprintf("INSERT OR REPLACE INTO item_collections (item_id, collection_id) VALUES (%s, %s)", Lit(Pick(works_)),
                       Lit(901)));
        }
        break;
      case 11:  // credits and sagas taken away
        // With no credits left the subquery gives NULL, which equals nothing, so the statement
        // deletes no row.
        Exec(Roll(2) ? "DELETE FROM item_credits WHERE item_id = (SELECT item_id FROM item_credits LIMIT 1)"
                     : "DELETE FROM item_collections WHERE item_id = " + Lit(Pick(works_)));
        break;
      case 12:  // a source offline or back
        Exec(Sprintf("UPDATE library_sources SET state = '%s' WHERE id = %s", Roll(2) ? "online" : "unavailable",
                     Lit(Roll(2) ? kSeriesSrc : kFilmsSrc)));
        break;
    }
  }

  // Every answer of the long-lived service against the plain queries and a fresh service.
  void Compare(int step) {
    // One fresh service serves the whole call, because Compare changes no rows between its
    // questions.
    std::shared_ptr<Service> fresh = NewService(store_, visible_fn_);
    // The sets overlap, so an answer kept for one set and handed out for another would show up as
    // a difference.
    const std::vector<std::vector<id::ID>> library_sets = {
        {Id(kFilms), Id(kSeries), Id(kVideos), Id(kFilms2)}, {Id(kFilms)}, {Id(kSeries), Id(kFilms2)}};
    for (const std::vector<id::ID>& libs : library_sets) {
      visible_ = libs;
      for (std::string age : {"none", "12"}) {
        identity::Principal p;
        p.role = "adult";
        p.policy.age_limit = age;
        // Three library sets, two age limits and six queries make 36 random queries per Compare,
        // each asked twice.
        for (int n = 0; n < 6; n++) {
          Query q;
          q.kind = std::vector<std::string>{"", "movie", "series", "personal_video"}[Roll(4)];
          if (Roll(3) == 0) q.genre = Roll(2) ? "DRAME" : "Action";
          if (Roll(4) == 0) q.year_min = 1998;
          if (Roll(4) == 0) q.quality = Roll(2) ? "2160p" : "hdr";
          if (Roll(5) == 0) q.person = Id(900);
          if (Roll(5) == 0) q.saga = Id(901);
          q.sort = std::vector<std::string>{"added_desc", "title_asc", "year_desc"}[Roll(3)];
          std::string where = Sprintf("step %d, libraries %d, age %s, kind %q genre %q quality %q sort %s", step,
                                      libs.size(), age, q.kind, q.genre, q.quality, q.sort);
          // The store methods and list queries below take no principal, so they need the query
          // with the caller's libraries and age limit already worked out.
          Query scoped = svc_->Scoped(ctx_, p, q).value();
          // Twice: the second answer is the kept one.
          for (int twice = 0; twice < 2; twice++) {
            Page kept = svc_->List(ctx_, p, q).value();
            Page plain = fresh->List(ctx_, p, q).value();
            EXPECT_EQ(ToJSON(kept).dump(), ToJSON(plain).dump()) << where;
            EXPECT_EQ(kept.total, store_->CountTop(ctx_, scoped).value()) << where;
            Facets f = svc_->Facets(ctx_, p, q).value();
            EXPECT_EQ(ToJSON(f).dump(), ToJSON(CountFacets(scoped, store_->FacetRows(ctx_, scoped).value())).dump()) << where;
          }
          // The lists of one kind give the rows of the plain lists.
          if (!q.kind.empty()) {
            // The filter is built from the scoped query, so both list forms see the same
            // libraries, hidden set and age limit. A query without a kind is skipped, as the
            // ListKind forms work on one kind.
            dbgen::ListItemsFilter filter{.libs = LibsArg(scoped.libraries), .hidden = LibsArg(scoped.hidden),
                                          .kind = sqlitedb::Arg(q.kind), .genre = Narg(q.genre),
                                          .person = Nid(scoped.person), .collection = Nid(scoped.saga),
                                          .year_min = Nyear(q.year_min), .year_max = Nyear(q.year_max),
                                          .quality = Narg(q.quality), .age_limit = scoped.age_limit};
            // Ids are compared in row order, so a difference in sorting fails as well as a
            // difference in filtering.
            auto ids = [](const std::vector<dbgen::MediaItem>& rows) {
              std::vector<sqlitedb::Bytes> out;
              for (const auto& r : rows) out.push_back(r.id);
              return out;
            };
            EXPECT_EQ(ids(dbgen::ListKindByAdded(ctx_, db().Reader(), {.f = filter, .lim = 500}).value()),
                      ids(dbgen::ListItemsByAdded(ctx_, db().Reader(), {.f = filter, .lim = 500}).value()))
                << where;
            EXPECT_EQ(ids(dbgen::ListKindByTitle(ctx_, db().Reader(), {.f = filter, .lim = 500}).value()),
                      ids(dbgen::ListItemsByTitle(ctx_, db().Reader(), {.f = filter, .lim = 500}).value()))
                << where;
          }
        }
        // The seasons of every series, whose file facts are kept too.
        Refresh();
        // The pool also holds films and works outside visible_, so a refusal is acceptable as long
        // as both services refuse.
        for (int w : works_) {
          Result<Page> kept = svc_->Children(ctx_, p, Id(w));
          Result<Page> plain = fresh->Children(ctx_, p, Id(w));
          ASSERT_EQ(kept.has_value(), plain.has_value());
          if (kept) { EXPECT_EQ(ToJSON(*kept).dump(), ToJSON(*plain).dump()) << "children of " << w << " at step " << step; }
        }
      }
    }
  }

  // The fixed seed lets a failing step be reached again. The standard leaves the distributions'
  // algorithms open, so another standard library may roll a different sequence.
  std::mt19937 rng_{20261218};
  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  VisibleFunc visible_fn_;
  std::vector<id::ID> visible_;
  std::vector<int> works_, files_, versions_;
  // Numbers only count up and are not reused after a deletion. A step takes at most five work
  // numbers (series, season, three episodes), so 150 steps stay below 850, and second files below
  // 40150, within the two bytes Nums reads.
  int next_work_ = 100, next_file_ = 40000;
};

TEST_F(KeptAnswersTest, EveryAnswerFollowsEveryChange) {
  // Fills the long-lived service before the first change, so that step 1 already has older answers
  // to outdate.
  Compare(0);
  // Stops at the first failing step, whose number is in the messages, instead of piling up
  // failures that follow from it.
  for (int step = 1; step <= 150 && !HasFailure(); step++) {
    Step();
    Compare(step);
  }
}

TEST_F(KeptAnswersTest, EveryChangeOfWhatAnswersAreMadeOfMovesTheGeneration) {
  // The first value() unwraps the Result and the second the optional inside it, so a store without
  // a generation fails here.
  auto gen = [&] { return store_->Generation(ctx_).value().value(); };
  struct Case {
    std::string sql;
    bool moves;
  };
  // The cases run in order on one database and build on each other: the second presence update
  // changes nothing only because the first has run, and deleting collection 903 moves the
  // generation because a work was linked to it just before.
  const std::vector<Case> cases = {
      {"UPDATE media_files SET presence = 'missing' WHERE id = " + Lit(kAmelieFile), true},
      {"UPDATE media_files SET presence = 'missing' WHERE id = " + Lit(kAmelieFile), false},  // no change
      {"UPDATE media_files SET last_seen_at = 99, missed_scans = 2 WHERE id = " + Lit(kAmelieFile), false},
      {"UPDATE media_files SET version_id = " + Lit(kAmelieCutVer) + " WHERE id = " + Lit(kAmelieFile), true},
      {"UPDATE media_items SET title = 'Amélie !', updated_at = 5 WHERE id = " + Lit(kAmelie), false},
      {"UPDATE media_items SET age_min = 16 WHERE id = " + Lit(kAmelie), true},
      {"UPDATE media_items SET genres = '[\"Drame\"]' WHERE id = " + Lit(kAmelie), true},
      {"UPDATE library_sources SET state = 'io_error' WHERE id = " + Lit(kFilmsSrc), true},
      {"UPDATE library_sources SET last_seen_online_at = 5 WHERE id = " + Lit(kFilmsSrc), false},
      {"INSERT INTO media_analyses (file_id, status, parser_version, analyzed_at) VALUES (" + Lit(kEp101File) +
           ", 'ok', 6, 1)",
       true},
      {"INSERT INTO media_streams (file_id, stream_index, kind, codec, width, height) VALUES (" + Lit(kEp101File) +
           ", 0, 'video', 'hevc', 3840, 2160)",
       true},
      {"UPDATE media_streams SET hdr = 'hdr10' WHERE file_id = " + Lit(kEp101File), true},
      {"INSERT INTO people (id, source, external_id, name) VALUES (" + Lit(902) + ", 's', '2', 'Q')", false},
      {"INSERT INTO item_credits (item_id, person_id, role, position) VALUES (" + Lit(kAmelie) + ", " + Lit(902) +
           ", 'actor', 0)",
       true},
      {"INSERT INTO collections (id, source, external_id, name) VALUES (" + Lit(903) + ", 's', '3', 'S')", false},
      {"INSERT INTO item_collections (item_id, collection_id) VALUES (" + Lit(kAmelie) + ", " + Lit(903) + ")", true},
      {"DELETE FROM collections WHERE id = " + Lit(903), true},  // its parts go with it
      {"UPDATE editions SET label = 'Version longue' WHERE id = " + Lit(kAmelieCutEd), false},
      {"UPDATE media_versions SET edition_id = " + Lit(kAmelieEd) + " WHERE id = " + Lit(kAmelieCutVer), true},
      {"DELETE FROM media_versions WHERE id = " + Lit(kEp201Ver), true},
      {"DELETE FROM media_items WHERE id = " + Lit(kVacances), true},
  };
  for (const Case& c : cases) {
    // Read again for each case, so a statement is judged by its own effect and not by the moves
    // before it.
    int64_t before = gen();
    Exec(c.sql);
    EXPECT_EQ(gen() > before, c.moves) << c.sql;
  }
}

TEST_F(KeptAnswersTest, ConcurrentCallersShareOneComputation) {
  Kept<int64_t> kept(8);
  std::atomic<int> computed = 0;
  std::vector<std::thread> threads;
  // Holds the threads back until all eight exist, so that their calls overlap.
  std::atomic<bool> go = false;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // The last argument reports the generation after computing. It gives 7, the generation asked
      // for, so this answer may be kept.
      Result<int64_t> r = kept.Get(
          7, "k",
          [&]() -> Result<int64_t> {
            ++computed;
            // Keeps the computation open long enough for the other threads to arrive while it is
            // still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 42;
          },
          [] { return Result<int64_t>(7); });
      EXPECT_EQ(r.value(), 42);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Holds for late threads too: one that arrives after the computation gets the kept 42 instead of
  // running it again.
  EXPECT_EQ(computed, 1);
  // A later generation computes again; an answer whose generation moved meanwhile is not kept.
  EXPECT_EQ(kept.Get(8, "k", [] { return Result<int64_t>(1); }, [] { return Result<int64_t>(9); }).value(), 1);
  // The caller asked at generation 8 and the check afterwards said 9, so it still received 1, but
  // nothing was stored under 8.
  EXPECT_FALSE(kept.Peek(8, "k"));
  // A failed computation is handed back, never kept.
  EXPECT_FALSE(kept.Get(9, "k", [] { return Result<int64_t>(Fail(quillmere::Error::New("x"))); },
                        [] { return Result<int64_t>(9); }));
  // The generation check gives the matching 9 here, so the failure alone is what keeps the entry
  // out.
  EXPECT_FALSE(kept.Peek(9, "k"));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
