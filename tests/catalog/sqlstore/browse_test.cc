// The catalogue service over the store on a seeded catalogue: pages of works in the three
// sorts, the caller's rights (libraries, private library, age ceiling, origins), children,
// and what summaries carry.
#include <gtest/gtest.h>

#include <set>

#include "catalog/service.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class BrowseTest : public testing::CatalogFixture {
 protected:
  static constexpr int kPrivate = 5, kPrivateSrc = 15, kHomeMovie = 29;

  void SetUp() override {
    CatalogFixture::SetUp();
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Privé', 'personal', 1, "
                 "1)",
                 Lit(kPrivate)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/p', 'online', 1, 1)",
                 Lit(kPrivateSrc), Lit(kPrivate)));
    AddWork(kHomeMovie, kPrivate, kPrivateSrc, "personal_video", "Anniversaire", "2020", 29, "0");
    store_ = New(db());
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      if (!visible_error_.empty()) return Fail(quillmere::Error::New(visible_error_));
      return visible_;
    });
    svc_->SetPrivate([](const Context&, const identity::Principal& p) -> std::optional<id::ID> {
      if (p.account_id == Id(90)) return Id(kPrivate);
      return std::nullopt;
    });
  }

  identity::Principal Caller(std::string age = "none") {
    identity::Principal p;
    p.account_id = Id(90);
    p.role = "adult";
    p.policy.age_limit = std::move(age);
    return p;
  }

  std::vector<int> Nums(const Page& page) {
    std::vector<int> out;
    for (const Summary& s : page.items) out.push_back(s.id.Raw()[14] * 256 + s.id.Raw()[15]);
    return out;
  }
  Result<Page> List(Query q, std::string age = "none") { return svc_->List(ctx_, Caller(std::move(age)), std::move(q)); }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  std::vector<id::ID> visible_ = {Id(kFilms), Id(kSeries), Id(kVideos), Id(kFilms2), Id(kPrivate)};
  std::string visible_error_;
};

TEST_F(BrowseTest, FiftyOneWorksPageWithoutLossOrRepetitionInEverySort) {
  // 50 more films beside Amélie: equal sort titles in threes, every other one without a
  // year, pairs added in the same millisecond.
  for (int k = 0; k < 50; k++) {
    AddWork(1000 + k, kFilms, kFilmsSrc, "movie", Sprintf("Film %d", k / 3), k % 2 ? "NULL" : Sprintf("%d", 1950 + k % 7),
            100 + k / 2);
  }
  for (std::string sort : {"", "added_desc", "title_asc", "year_desc"}) {
    Query q{.libraries = {Id(kFilms)}, .sort = sort, .limit = 50};
    Page first = List(q).value();
    ASSERT_EQ(first.items.size(), 50u) << sort;
    ASSERT_FALSE(first.next_cursor.empty()) << sort;
    EXPECT_EQ(first.total, 51) << sort;
    q.cursor = first.next_cursor;
    Page second = List(q).value();
    ASSERT_EQ(second.items.size(), 1u) << sort;
    EXPECT_TRUE(second.next_cursor.empty()) << sort;
    EXPECT_FALSE(second.total) << sort;
    std::set<int> seen;
    for (int n : Nums(first)) seen.insert(n);
    for (int n : Nums(second)) seen.insert(n);
    EXPECT_EQ(seen.size(), 51u) << sort;

    // Pages of 7 walk the same order as one page of all.
    Query all = q;
    all.cursor.clear();
    all.limit = 200;
    std::vector<int> whole = Nums(List(all).value());
    std::vector<int> walked;
    Query step = all;
    step.limit = 7;
    for (int guard = 0; guard < 20; guard++) {
      Page p = List(step).value();
      for (int n : Nums(p)) walked.push_back(n);
      if (p.next_cursor.empty()) break;
      step.cursor = p.next_cursor;
    }
    EXPECT_EQ(walked, whole) << sort;
  }
  // Limits outside 1..200 give pages of 50.
  for (int64_t limit : {0, -1, 500}) {
    EXPECT_EQ(List(Query{.libraries = {Id(kFilms)}, .limit = limit}).value().items.size(), 50u) << limit;
  }
  // A cursor is valid only for the sort that made it.
  Page first = List(Query{.libraries = {Id(kFilms)}, .sort = "title_asc"}).value();
  Result<Page> other = List(Query{.libraries = {Id(kFilms)}, .sort = "year_desc", .cursor = first.next_cursor});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "invalid query: cursor");
  EXPECT_TRUE(Is(other.error(), kErrBadRequest));
}

TEST_F(BrowseTest, RefusedQueries) {
  struct Case {
    Query q;
    std::string want;
  };
  const Case cases[] = {
      {{.kind = "album"}, "invalid query: kind"},
      {{.kind = "Movie"}, "invalid query: kind"},
      {{.quality = "4k"}, "invalid query: quality"},
      {{.year_min = 2001, .year_max = 1999}, "invalid query: year_min after year_max"},
      {{.sort = "title_desc"}, "invalid query: sort"},
      {{.cursor = "not-a-cursor"}, "invalid query: cursor"},
  };
  for (const Case& c : cases) {
    Result<Page> r = List(c.q);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrBadRequest)) << c.want;
  }
  // Equal bounds, or one bound alone, pass.
  EXPECT_EQ(Nums(List({.year_min = 2001, .year_max = 2001}).value()), (std::vector<int>{kAmelie}));
  EXPECT_EQ(Nums(List({.year_min = 2002}).value()), (std::vector<int>{kKaamelott}));
  // A failing visibility lookup is returned as it is.
  visible_error_ = "library: store down";
  EXPECT_EQ(List({}).error().Message(), "library: store down");
}

TEST_F(BrowseTest, ScopeOfTheCaller) {
  // Everything visible but the private library.
  EXPECT_EQ(Nums(List({}).value()), (std::vector<int>{kVacances, kKaamelott, kAmelie}));
  // The private library only when asked for by id; unseen libraries asked for are dropped.
  EXPECT_EQ(Nums(List({.libraries = {Id(kPrivate), Id(77)}}).value()), (std::vector<int>{kHomeMovie}));
  visible_ = {Id(kSeries)};
  Page none = List({.libraries = {Id(kFilms)}}).value();
  EXPECT_EQ(ToJSON(none).dump(), R"({"items":[],"next_cursor":null,"total":0})");
  EXPECT_EQ(ToJSON(List({.libraries = {Id(kFilms)}, .cursor = "x"}).value()).dump(),
            R"({"items":[],"next_cursor":null})");
  // Client values of hidden items and of the age ceiling are replaced.
  visible_ = {Id(kFilms), Id(kSeries)};
  EXPECT_EQ(Nums(List({.hidden = {Id(kAmelie)}, .age_limit = 0}).value()), (std::vector<int>{kKaamelott, kAmelie}));
  Result<Query> scoped = svc_->Scoped(ctx_, Caller("12"), Query{.hidden = {Id(kAmelie)}, .age_limit = 99});
  EXPECT_TRUE(scoped->hidden.empty());
  EXPECT_EQ(scoped->age_limit, 12);
}

TEST_F(BrowseTest, AgeCeilings) {
  Exec(Sprintf("UPDATE media_items SET age_min = 0 WHERE id = %s", Lit(kAmelie)));
  Exec(Sprintf("UPDATE media_items SET age_min = 16 WHERE id = %s", Lit(kKaamelott)));
  // Vacances has no age.
  struct Case {
    std::string age;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"none", {kVacances, kKaamelott, kAmelie}},
      {"16", {kKaamelott, kAmelie}},
      {"12", {kAmelie}},
      {"all", {kAmelie}},
      // An unknown text is the strictest ceiling.
      {"garbage", {kAmelie}},
      {"", {kAmelie}},
  };
  for (const Case& c : cases) EXPECT_EQ(Nums(List({}, c.age).value()), c.want) << c.age;

  // Reaching one item: an episode takes its series' age; unknown age is hidden under any
  // limit; unknown and invisible items answer alike.
  EXPECT_TRUE(Is(svc_->Children(ctx_, Caller("12"), Id(kSeason1)).error(), kErrNotFound));
  EXPECT_TRUE(svc_->Children(ctx_, Caller("16"), Id(kSeason1)));
  EXPECT_TRUE(Is(svc_->VisibleRoot(ctx_, Caller("16"), Id(kVacances)).error(), kErrNotFound));
  EXPECT_TRUE(svc_->VisibleRoot(ctx_, Caller("none"), Id(kVacances)));
  EXPECT_TRUE(Is(svc_->VisibleRoot(ctx_, Caller(), Id(999)).error(), kErrNotFound));
  visible_ = {Id(kFilms)};
  EXPECT_TRUE(Is(svc_->VisibleRoot(ctx_, Caller(), Id(kEp101)).error(), kErrNotFound));
  // Administrative reach ignores the age but not the libraries.
  visible_ = {Id(kFilms), Id(kVideos)};
  EXPECT_TRUE(svc_->AdminItem(ctx_, Caller("all"), Id(kVacances)));
  EXPECT_TRUE(Is(svc_->AdminItem(ctx_, Caller(), Id(kEp101)).error(), kErrNotFound));
}

TEST_F(BrowseTest, Origins) {
  svc_->SetOrigins([](const Context&) -> Result<std::unordered_map<id::ID, Origin>> {
    return std::unordered_map<id::ID, Origin>{{Id(kSeries), Origin{.link_id = "lnk_a", .peer_name = "Chez Zoé"}}};
  });
  EXPECT_EQ(Nums(List({.origin = "mine"}).value()), (std::vector<int>{kVacances, kAmelie}));
  EXPECT_EQ(Nums(List({.origin = "shared"}).value()), (std::vector<int>{kKaamelott}));
  Page linked = List({.origin = "lnk_a"}).value();
  EXPECT_EQ(Nums(linked), (std::vector<int>{kKaamelott}));
  ASSERT_TRUE(linked.items[0].origin);
  EXPECT_EQ(linked.items[0].origin->peer_name, "Chez Zoé");
  EXPECT_TRUE(List({.origin = "lnk_b"}).value().items.empty());
  // A failing lookup: nothing is shared.
  svc_->SetOrigins([](const Context&) -> Result<std::unordered_map<id::ID, Origin>> {
    return Fail(quillmere::Error::New("federation: down"));
  });
  EXPECT_TRUE(List({.origin = "shared"}).value().items.empty());
  EXPECT_EQ(List({.origin = "mine"}).value().items.size(), 3u);
}

TEST_F(BrowseTest, ChildrenWithAvailability) {
  Page seasons = svc_->Children(ctx_, Caller(), Id(kKaamelott)).value();
  ASSERT_EQ(Nums(seasons), (std::vector<int>{kSeason1, kSeason2}));
  EXPECT_EQ(seasons.items[0].availability, "available");
  EXPECT_EQ(seasons.items[0].child_count, 2);
  EXPECT_EQ(seasons.items[0].index_number, 1);
  Page episodes = svc_->Children(ctx_, Caller(), Id(kSeason1)).value();
  EXPECT_EQ(Nums(episodes), (std::vector<int>{kEp101, kEp102}));
  EXPECT_FALSE(episodes.items[0].child_count);
  EXPECT_EQ(ToJSON(episodes)["next_cursor"], nullptr);
  EXPECT_FALSE(ToJSON(episodes).contains("total"));

  // A season whose files are all missing is left out; an offline source shows as such.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(kEp201File)));
  EXPECT_EQ(Nums(svc_->Children(ctx_, Caller(), Id(kKaamelott)).value()), (std::vector<int>{kSeason1}));
  Exec(Sprintf("UPDATE library_sources SET state = 'unavailable' WHERE id = %s", Lit(kSeriesSrc)));
  EXPECT_EQ(svc_->Children(ctx_, Caller(), Id(kKaamelott)).value().items[0].availability, "source_offline");
  // A film has no children; an album is never browsed here.
  EXPECT_TRUE(svc_->Children(ctx_, Caller(), Id(kAmelie)).value().items.empty());
  AddWork(60, kFilms, kFilmsSrc, "album", "Album");
  EXPECT_TRUE(Is(svc_->Children(ctx_, Caller(), Id(60)).error(), kErrNotFound));
}

TEST_F(BrowseTest, SummariesCarryBadgesArtworkProgressAndArrivals) {
  // Amélie: the 1080p version (its default edition) and the director's cut in 4K HDR10
  // with 8 channels; the cut is the best version.
  Analyse(kAmelieFile, 7000000);
  AddStream(kAmelieFile, {.index = 0, .kind = "video", .width = 1920, .height = 800});
  AddStream(kAmelieFile, {.index = 1, .kind = "audio", .channels = 6});
  Analyse(kAmelieCutFile, 7500000);
  AddStream(kAmelieCutFile, {.index = 0, .kind = "video", .width = 3840, .height = 1600, .hdr = "hdr10"});
  AddStream(kAmelieCutFile, {.index = 1, .kind = "audio", .channels = 8});
  // Episodes: 1280x534 and 720x576, nothing worth a badge.
  Analyse(kEp101File, 1500000);
  AddStream(kEp101File, {.index = 0, .kind = "video", .width = 1280, .height = 534});
  Analyse(kEp102File, 1500000);
  AddStream(kEp102File, {.index = 0, .kind = "video", .width = 720, .height = 576, .hdr = "none"});
  AddStream(kEp102File, {.index = 1, .kind = "audio", .channels = 6});
  // Images: a poster with its tone, a logo with text.
  Exec(Sprintf("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, language, width, height, "
               "created_at, dominant_color, focus_x) VALUES (%s, %s, 'poster', 'provider:tmdb', '/p.jpg', '', 500, "
               "750, 1, '#112233', 0.5), (%s, %s, 'logo', 'provider:tmdb', '/l.png', 'fr', 0, 0, 1, '', NULL)",
               Lit(70), Lit(kAmelie), Lit(71), Lit(kAmelie)));
  int progress_calls = 0;
  svc_->SetProgress([&](const Context&, const id::ID& account,
                        const std::vector<id::ID>&) -> Result<std::unordered_map<id::ID, Progress>> {
    progress_calls++;
    EXPECT_EQ(account, Id(90));
    return std::unordered_map<id::ID, Progress>{{Id(kAmelie), Progress{.position_ms = 60000}}};
  });

  Page page = List({.sort = "title_asc"}).value();
  ASSERT_EQ(Nums(page), (std::vector<int>{kAmelie, kKaamelott, kVacances}));
  const Summary& amelie = page.items[0];
  EXPECT_EQ(amelie.badges, (std::vector<std::string>{"2160p", "hdr10", "7.1"}));
  EXPECT_EQ(amelie.duration_ms, 7500000);
  EXPECT_EQ(amelie.availability, "available");
  ASSERT_TRUE(amelie.progress);
  EXPECT_EQ(amelie.progress->position_ms, 60000);
  EXPECT_FALSE(amelie.child_count);
  nlohmann::ordered_json art = ToJSON(amelie)["artwork"];
  ASSERT_EQ(art.size(), 2u);
  EXPECT_EQ(art[0]["kind"], "logo");
  EXPECT_EQ(art[0]["language"], "fr");
  EXPECT_EQ(art[1]["url"], "/api/v1/artwork/" + id::Encode("art", Id(70)));
  EXPECT_EQ(art[1]["dominant_color"], "#112233");
  EXPECT_EQ(art[1]["focus_x"], 0.5);
  // The series: its best episode version, no duration, its number of seasons.
  const Summary& series = page.items[1];
  EXPECT_EQ(series.badges, (std::vector<std::string>{}));
  EXPECT_EQ(series.duration_ms, 0);
  EXPECT_EQ(series.child_count, 2);
  EXPECT_FALSE(series.progress);
  // Not analysed yet: no badge, no duration.
  EXPECT_TRUE(page.items[2].badges.empty());
  EXPECT_EQ(page.items[2].duration_ms, 0);
  EXPECT_EQ(progress_calls, 1);

  // A caller without an account gets no progress, and the hook is not asked.
  identity::Principal anonymous = Caller();
  anonymous.account_id = id::ID();
  EXPECT_FALSE(svc_->List(ctx_, anonymous, {}).value().items[2].progress);
  EXPECT_EQ(progress_calls, 1);

  // Episodes of a season: 1280x534 has no badge; 720x576 with 6 channels gives "5.1".
  Page eps = svc_->Children(ctx_, Caller(), Id(kSeason1)).value();
  EXPECT_TRUE(eps.items[0].badges.empty());
  EXPECT_EQ(eps.items[1].badges, (std::vector<std::string>{"5.1"}));
  EXPECT_EQ(eps.items[1].duration_ms, 1500000);

  // A film still downloading: arriving, with its arrival's view; listed though not present.
  AddWork(61, kFilms, kFilmsSrc, "movie", "Arrivée", "2024", 61, "NULL", "settling");
  Exec(Sprintf("UPDATE media_files SET rel_path = '.quillmere/arrivee.mkv' WHERE id = %s", Lit(61 + kFileOf)));
  Exec(Sprintf("INSERT INTO media_arrivals (file_id, download_id, name, bytes_total, bytes_done, updated_at) "
               "VALUES (%s, %s, 'Arrivée', 1000, 290, 1)",
               Lit(61 + kFileOf), Lit(80)));
  Page films = List({.libraries = {Id(kFilms)}}).value();
  ASSERT_EQ(Nums(films), (std::vector<int>{61, kAmelie}));
  EXPECT_EQ(films.items[0].availability, "arriving");
  ASSERT_TRUE(films.items[0].arrival);
  EXPECT_EQ(films.items[0].arrival->percent, 29);
}

TEST_F(BrowseTest, FilesOfAVeryLargeTreeKeepTheirStreams) {
  // More files under one work than SQLite takes bound values in one statement.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 33000) "
               "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
               "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) "
               "SELECT unhex(printf('%%032x', 1000000 + k)), %s, 'x/' || k || '.mkv', 1, 1, 'present', 1, 1, 1, 1, "
               "1, %s, 'linked' FROM n",
               Lit(kFilmsSrc), Lit(kAmelieVer)));
  Exec("INSERT INTO media_streams (file_id, stream_index, kind, width, height) "
       "SELECT id, 0, 'video', 1920, 1080 FROM media_files");
  std::vector<FileInfo> files = store_->FilesUnder(ctx_, {Id(kAmelie)}).value();
  ASSERT_EQ(files.size(), 33002u);
  for (const FileInfo& f : files) ASSERT_EQ(f.streams.size(), 1u) << f.rel_path;
  EXPECT_EQ(List({.libraries = {Id(kFilms)}}).value().items[0].badges, (std::vector<std::string>{"1080p"}));
}

TEST_F(BrowseTest, ChangedAnnouncesTheItemsLibrary) {
  std::vector<id::ID> announced;
  svc_->SetOnChange([&](const id::ID& lib) { announced.push_back(lib); });
  svc_->Changed(ctx_, Id(kEp101));
  svc_->Changed(ctx_, Id(999));  // unreadable: nothing
  EXPECT_EQ(announced, (std::vector<id::ID>{Id(kSeries)}));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
