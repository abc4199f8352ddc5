// The caller's personal views through the catalogue service over the store, on the seeded
// catalogue: the list, the resume row with the next episode, the history with its two
// removals, and the rights every view applies (libraries, age ceiling, files on disk).
// Progress and history are written as playback writes them; the service's clock is the
// test's.
#include <gtest/gtest.h>

#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/progress.h"
#include "playback/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class PersonalTest : public testing::CatalogFixture {
 protected:
  static constexpr int kMe = 90, kOther = 91;
  static constexpr int kPrivate = 5, kPrivateSrc = 15, kHomeMovie = 29;
  // Kaamelott's season 1 goes on to episode 6 (ids 61 to 64 for E3 to E6); Chroniques is a
  // series with specials only (season 0: 66, its episode: 67).
  static constexpr int kEp103 = 61, kEp104 = 62, kEp105 = 63, kEp106 = 64;
  static constexpr int kSpecials = 65, kSpecialsS0 = 66, kSpecial1 = 67;

  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kMe).Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOther).Bytes()));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                 "(%s, 'Privé', 'private', %s, 1, 1)",
                 Lit(kPrivate), Lit(kMe)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/p', 'online', 1, 1)",
                 Lit(kPrivateSrc), Lit(kPrivate)));
    AddWork(kHomeMovie, kPrivate, kPrivateSrc, "personal_video", "Anniversaire", "2020", 29, "0");
    for (int e = 3; e <= 6; e++) AddChild(kEp103 + e - 3, kSeries, kSeriesSrc, kSeason1, kKaamelott, "episode", e);
    AddWork(kSpecials, kSeries, kSeriesSrc, "series", "Chroniques");
    Exec(Sprintf("DELETE FROM media_files WHERE id = %s", Lit(kSpecials + kFileOf)));
    AddChild(kSpecialsS0, kSeries, kSeriesSrc, kSpecials, kSpecials, "season", 0);
    AddChild(kSpecial1, kSeries, kSeriesSrc, kSpecialsS0, kSpecials, "episode", 1);

    store_ = New(db());
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    svc_->SetPrivate([](const Context&, const identity::Principal& p) -> std::optional<id::ID> {
      if (p.account_id == Id(kMe)) return Id(kPrivate);
      return std::nullopt;
    });
    svc_->SetClock([this] { return FromUnixMilli(now_ms_); });
    svc_->SetProgress(playback::sqlstore::CatalogProgress(playback::sqlstore::New(db())));
  }

  identity::Principal Caller(std::string age = "none", int account = kMe) {
    identity::Principal p;
    p.account_id = Id(account);
    p.role = "adult";
    p.policy.age_limit = std::move(age);
    return p;
  }
  static int Num(const id::ID& id) { return id.Raw()[14] * 256 + id.Raw()[15]; }
  static std::vector<int> Nums(const std::vector<Summary>& items) {
    std::vector<int> out;
    for (const Summary& s : items) out.push_back(Num(s.id));
    return out;
  }

  // Progress and history as playback writes them.
  void Progress(int item, int64_t position, bool completed, int64_t at, int account = kMe, int64_t duration = 1000) {
    ASSERT_TRUE(dbgen::UpsertProgress(ctx_, db().Writer(),
                                      {.account_id = Id(account).Bytes(),
                                       .item_id = Id(item).Bytes(),
                                       .position_ms = position,
                                       .duration_ms = duration,
                                       .completed = completed,
                                       .client_event_at = at,
                                       .updated_at = at}));
  }
  void Watched(int entry, int item, int64_t at, int account = kMe) {
    ASSERT_TRUE(dbgen::InsertWatchHistory(ctx_, db().Writer(),
                                          {Id(entry).Bytes(), Id(account).Bytes(), Id(item).Bytes(), at}));
  }
  // Playback sessions come from playback's own store; a plain row stands for one here.
  void Session(int id, int item, int file, bool ended) {
    Exec(Sprintf("INSERT INTO playback_sessions (id, account_id, item_id, version_id, file_id, mode, plan, state, "
                 "network, started_at, last_activity_at, ended_at) VALUES (%s, %s, %s, %s, %s, 'direct_play', '{}', "
                 "'%s', 'local', 1, 1, %s)",
                 Lit(id), Lit(kMe), Lit(item), Lit(1), Lit(file), ended ? "stopped" : "playing", ended ? "5" : "NULL"));
  }
  void Reset() {
    Exec("DELETE FROM playback_progress");
    Exec("DELETE FROM watch_history");
    Exec("DELETE FROM account_lists");
  }

  std::vector<ResumeEntry> Continue(int64_t count = 0, std::string age = "none") {
    return svc_->Continue(ctx_, Caller(std::move(age)), count).value();
  }
  std::vector<int> ContinueNums(int64_t count = 0, std::string age = "none") {
    std::vector<int> out;
    for (const ResumeEntry& e : Continue(count, std::move(age))) out.push_back(Num(e.item.id));
    return out;
  }
  std::vector<int> ListNums(std::string age = "none") {
    return Nums(svc_->MyList(ctx_, Caller(std::move(age)), "", 0).value().items);
  }
  std::vector<int> HistoryNums(std::string age = "none") {
    std::vector<int> out;
    HistoryPage page = svc_->History(ctx_, Caller(std::move(age)), "", 0).value();
    for (const HistoryEntry& e : page.items) out.push_back(Num(e.id));
    return out;
  }
  int NextOf(int root) {
    std::optional<PersonalRow> r = svc_->NextEpisodeOf(ctx_, Caller(), Id(root)).value();
    return r ? Num(r->item.id) : 0;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> svc_;
  std::vector<id::ID> visible_ = {Id(kFilms), Id(kSeries), Id(kVideos), Id(kFilms2), Id(kPrivate)};
  int64_t now_ms_ = 1000;
};

TEST_F(PersonalTest, TheListKeepsWorksInTheOrderOfTheirFirstAddition) {
  const std::pair<int, int64_t> adds[] = {{kAmelie, 1000}, {kKaamelott, 2000}, {kVacances, 3000}, {kAmelie, 4000}};
  for (auto [item, at] : adds) {
    now_ms_ = at;
    ASSERT_TRUE(svc_->AddToList(ctx_, Caller(), Id(item))) << item;
  }
  EXPECT_EQ(ListNums(), (std::vector<int>{kVacances, kKaamelott, kAmelie}));
  EXPECT_EQ(One(Sprintf("SELECT added_at FROM account_lists WHERE item_id = %s", Lit(kAmelie))), "1000");

  // What may not go in: a refusal each, and nothing written.
  visible_ = {Id(kFilms), Id(kSeries), Id(kVideos), Id(kPrivate)};
  struct Case {
    const char* name;
    int item;
    std::string age;
    const quillmere::Error& want;
  };
  const Case cases[] = {
      {"an episode", kEp101, "none", kErrNotListable},
      {"a season", kSeason1, "none", kErrNotListable},
      {"a work of a library the caller cannot see", 0, "none", kErrNotFound},
      {"an unknown item", 999, "none", kErrNotFound},
      {"a work of unknown age under a limit", kAmelie, "12", kErrNotFound},
      {"an episode of a series above the caller's age", kEp101, "16", kErrNotFound},
  };
  AddWork(80, kFilms2, kFilms2Src, "movie", "Heat", "1995", 5);
  for (const Case& c : cases) {
    Status st = svc_->AddToList(ctx_, Caller(c.age), Id(c.item == 0 ? 80 : c.item));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), c.want)) << c.name << ": " << st.error().Message();
  }
  EXPECT_EQ(One("SELECT count(*) FROM account_lists"), "3");
  // Removing needs no rights, and a work not in the list is no error.
  ASSERT_TRUE(svc_->RemoveFromList(ctx_, Caller(), Id(kKaamelott)));
  ASSERT_TRUE(svc_->RemoveFromList(ctx_, Caller(), Id(kKaamelott)));
  EXPECT_EQ(ListNums(), (std::vector<int>{kVacances, kAmelie}));
  // The other account's list is its own.
  EXPECT_TRUE(svc_->MyList(ctx_, Caller("none", kOther), "", 0).value().items.empty());
}

TEST_F(PersonalTest, ListAndHistoryPageWithTheirOwnCursors) {
  // 51 films in the list: a page of 50 by default (limit 0, or outside 1..200), then 1.
  for (int k = 0; k < 51; k++) {
    AddWork(1000 + k, kFilms, kFilmsSrc, "movie", Sprintf("Film %d", k), "2000", 0, "0");
    now_ms_ = 100 + k / 2;  // pairs added in the same millisecond
    ASSERT_TRUE(svc_->AddToList(ctx_, Caller(), Id(1000 + k)));
    Watched(2000 + k, 1000 + k, 100 + k / 3);
  }
  for (int64_t limit : {0, -1, 201}) {
    Page first = svc_->MyList(ctx_, Caller(), "", limit).value();
    EXPECT_EQ(first.items.size(), 50u) << limit;
    EXPECT_FALSE(first.total) << limit;
    Page second = svc_->MyList(ctx_, Caller(), first.next_cursor, limit).value();
    EXPECT_EQ(second.items.size(), 1u) << limit;
    EXPECT_TRUE(second.next_cursor.empty()) << limit;
  }
  // Pages of 7 walk the whole list and the whole history once each, in order.
  std::vector<int> walked, entries;
  std::string cursor;
  for (int guard = 0; guard < 20; guard++) {
    Page p = svc_->MyList(ctx_, Caller(), cursor, 7).value();
    for (int n : Nums(p.items)) walked.push_back(n);
    if (p.next_cursor.empty()) break;
    cursor = p.next_cursor;
  }
  cursor.clear();
  for (int guard = 0; guard < 20; guard++) {
    HistoryPage p = svc_->History(ctx_, Caller(), cursor, 7).value();
    for (const HistoryEntry& e : p.items) entries.push_back(Num(e.id));
    if (p.next_cursor.empty()) break;
    cursor = p.next_cursor;
  }
  std::vector<int> want_list, want_history;
  for (int k = 50; k >= 0; k--) want_list.push_back(1000 + k), want_history.push_back(2000 + k);
  EXPECT_EQ(walked, want_list);
  EXPECT_EQ(entries, want_history);

  // A cursor of one view is refused by the other.
  std::string list_cursor = svc_->MyList(ctx_, Caller(), "", 7).value().next_cursor;
  std::string history_cursor = svc_->History(ctx_, Caller(), "", 7).value().next_cursor;
  auto refused = [](const char* name, const auto& result) {
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(Is(result.error(), kErrBadRequest)) << name;
    EXPECT_EQ(result.error().Message(), "invalid query: cursor") << name;
  };
  refused("list cursor on the history", svc_->History(ctx_, Caller(), list_cursor, 7));
  refused("history cursor on the list", svc_->MyList(ctx_, Caller(), history_cursor, 7));
  refused("garbage", svc_->History(ctx_, Caller(), "%%%", 7));
}

TEST_F(PersonalTest, TheResumeRow) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"a finished episode proposes the next one",
       [&] { Progress(kEp105, 900, true, 500); },
       {kEp106}},
      {"after the last episode, the older half-seen one",
       [&] {
         Progress(kEp103, 400, false, 100);
         Progress(kEp201, 1000, true, 500);
       },
       {kEp103}},
      {"a finished film is absent", [&] { Progress(kAmelie, 7000, true, 500); }, {}},
      {"two episodes under way: one entry, the latest",
       [&] {
         Progress(kEp101, 400, false, 100);
         Progress(kEp104, 300, false, 200);
       },
       {kEp104}},
      {"a position of 0 not finished is no resume point", [&] { Progress(kAmelie, 0, false, 500); }, {}},
      {"works in the order of their latest activity",
       [&] {
         Progress(kAmelie, 100, false, 100);
         Progress(kVacances, 100, false, 300);
         Progress(kEp101, 100, false, 200);
       },
       {kVacances, kEp101, kAmelie}},
      {"the finished episode's next one already started keeps its position",
       [&] {
         Progress(kEp104, 250, false, 100);
         Progress(kEp103, 1000, true, 200);
       },
       {kEp104}},
      {"a series finished with nothing half-seen gives nothing",
       [&] { Progress(kSpecial1, 1000, true, 100); },
       {}},
  };
  for (const Case& c : cases) {
    Reset();
    c.seed();
    EXPECT_EQ(ContinueNums(), c.want) << c.name;
  }

  // The up-next entry in full: the next episode at position 0, with the time of the
  // finished one, its series and season.
  Reset();
  Progress(kEp105, 900, true, 500);
  std::vector<ResumeEntry> row = Continue();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].up_next);
  EXPECT_EQ(row[0].position_ms, 0);
  EXPECT_EQ(row[0].updated_at, FromUnixMilli(500));
  EXPECT_EQ(row[0].parent_id, Id(kKaamelott));
  EXPECT_EQ(row[0].parent_title, "Kaamelott");
  EXPECT_EQ(row[0].season_number, 1);
  nlohmann::ordered_json j = ToJSON(row[0]);
  EXPECT_EQ(j["up_next"], true);
  EXPECT_EQ(j["parent_id"], id::Encode("itm", Id(kKaamelott)));
  EXPECT_EQ(j["updated_at"], "1970-01-01T00:00:00.5Z");
  EXPECT_FALSE(j.contains("private"));

  // A resume point: its own position; a duration of 0 takes the summary's; a film has no
  // parent keys; the private library's video is marked.
  Reset();
  Analyse(kAmelieFile, 6000000);
  Analyse(kAmelieCutFile, 6000000);
  Progress(kAmelie, 1234, false, 100, kMe, 0);
  Progress(kHomeMovie, 50, false, 200);
  row = Continue();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_TRUE(row[0].is_private);
  EXPECT_EQ(ToJSON(row[0])["private"], true);
  EXPECT_EQ(row[1].position_ms, 1234);
  ASSERT_TRUE(row[1].item.progress);  // the summary carries the caller's progress
  EXPECT_EQ(row[1].item.progress->position_ms, 1234);
  EXPECT_FALSE(row[1].item.progress->completed);
  EXPECT_EQ(row[1].duration_ms, 6000000);
  EXPECT_FALSE(row[1].up_next);
  j = ToJSON(row[1]);
  EXPECT_FALSE(j.contains("parent_id") || j.contains("parent_title") || j.contains("season_number"));

  // The count: 20 by default, at most 50.
  Reset();
  for (int k = 0; k < 60; k++) {
    AddWork(1000 + k, kFilms, kFilmsSrc, "movie", Sprintf("Film %d", k), "2000", 0, "0");
    Progress(1000 + k, 10, false, 100 + k);
  }
  EXPECT_EQ(Continue(0).size(), 20u);
  EXPECT_EQ(Continue(-3).size(), 20u);
  EXPECT_EQ(Continue(7).size(), 7u);
  EXPECT_EQ(Continue(80).size(), 50u);
  EXPECT_EQ(ToJSON(Continue(120)).size(), 50u);
}

TEST_F(PersonalTest, NextEpisodeOfASeries) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    int root, want;
  };
  const Case cases[] = {
      {"never started: the first episode of season 1", [] {}, kKaamelott, kEp101},
      {"only specials: the first special", [] {}, kSpecials, kSpecial1},
      {"under way: where the resume row goes on", [&] { Progress(kEp104, 10, false, 100); }, kKaamelott, kEp104},
      {"after a finished episode: the next", [&] { Progress(kEp102, 10, true, 100); }, kKaamelott, kEp103},
      {"a position of 0 is no start", [&] { Progress(kEp101, 0, false, 100); }, kKaamelott, kEp101},
      {"the whole series finished", [&] {
         for (int e : {kEp101, kEp102, kEp103, kEp104, kEp105, kEp106, kEp201}) Progress(e, 0, true, 100);
       },
       kKaamelott, 0},
      {"another work's rows do not count", [&] { Progress(kAmelie, 10, false, 100); }, kKaamelott, kEp101},
  };
  for (const Case& c : cases) {
    Reset();
    c.seed();
    EXPECT_EQ(NextOf(c.root), c.want) << c.name;
  }
  // A caller who sees nothing gets no episode and no error.
  Reset();
  visible_.clear();
  EXPECT_FALSE(svc_->NextEpisodeOf(ctx_, Caller(), Id(kKaamelott)).value());
}

TEST_F(PersonalTest, RemovingHistory) {
  // The film watched twice with an ended session, a live one; an episode watched once with
  // an ended session; an episode under way, never finished; another account's entry.
  Watched(71, kAmelie, 100);
  Watched(72, kAmelie, 200);
  Watched(73, kEp101, 300);
  Watched(74, kVacances, 400, kOther);
  Progress(kAmelie, 500, false, 600);
  Progress(kEp101, 500, false, 700);
  Progress(kEp102, 300, false, 800);
  Session(81, kAmelie, kAmelieFile, true);
  Session(82, kAmelie, kAmelieFile, false);
  Session(83, kEp101, kEp101File, true);
  auto sessions = [&] {
    return One("SELECT group_concat(hex(substr(id, 16)), ',') FROM (SELECT id FROM playback_sessions ORDER BY id)");
  };
  EXPECT_EQ(HistoryNums(), (std::vector<int>{73, 72, 71}));

  // Another account's entry, or an unknown one: not found, nothing removed.
  for (int entry : {74, 79}) {
    Status st = svc_->RemoveFromHistory(ctx_, Caller(), Id(entry));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrNotFound)) << entry;
    EXPECT_EQ(st.error().Message(), "item not found");
  }
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "4");

  // One entry of the film: it leaves the resume row, its ended session stays while the
  // other entry names it.
  ASSERT_TRUE(svc_->RemoveFromHistory(ctx_, Caller(), Id(72)));
  EXPECT_EQ(HistoryNums(), (std::vector<int>{73, 71}));
  EXPECT_EQ(ContinueNums(), (std::vector<int>{kEp102}));
  EXPECT_EQ(sessions(), "51,52,53");
  ASSERT_TRUE(svc_->RemoveFromHistory(ctx_, Caller(), Id(71)));
  EXPECT_EQ(sessions(), "52,53");

  // Everything: the progress of works never finished and the live session stay; a new
  // viewing of a watched work under way goes with its history.
  Watched(75, kVacances, 900);
  Progress(kVacances, 100, false, 1000);
  ASSERT_TRUE(svc_->ClearHistory(ctx_, Caller()));
  EXPECT_TRUE(HistoryNums().empty());
  EXPECT_EQ(ContinueNums(), (std::vector<int>{kEp102}));
  EXPECT_EQ(sessions(), "52");
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "1");  // the other account's
}

TEST_F(PersonalTest, EveryViewKeepsToTheCallersRights) {
  // The three views hold the film, the series (through an episode) and the video.
  for (int item : {kAmelie, kKaamelott, kVacances}) ASSERT_TRUE(svc_->AddToList(ctx_, Caller(), Id(item)));
  Progress(kAmelie, 10, false, 100);
  Progress(kEp101, 10, false, 200);
  Progress(kVacances, 10, false, 300);
  Watched(71, kAmelie, 100);
  Watched(72, kEp101, 200);
  Watched(73, kVacances, 300);
  auto views = [&](std::string age) {
    return std::vector<std::vector<int>>{ListNums(age), ContinueNums(0, age), HistoryNums(age)};
  };
  using Views = std::vector<std::vector<int>>;
  EXPECT_EQ(views("none"), (Views{{kVacances, kKaamelott, kAmelie}, {kVacances, kEp101, kAmelie}, {73, 72, 71}}));

  // Rated works: the film 12, the video 0, the series unrated.
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kAmelie)));
  Exec(Sprintf("UPDATE media_items SET age_min = 0 WHERE id = %s", Lit(kVacances)));
  struct Case {
    std::string age;
    Views want;
  };
  const Case cases[] = {
      {"12", {{kVacances, kAmelie}, {kVacances, kAmelie}, {73, 71}}},
      {"all", {{kVacances}, {kVacances}, {73}}},
      // A stored limit the system does not know is the strictest, never "no limit".
      {"bogus", {{kVacances}, {kVacances}, {73}}},
      {"none", {{kVacances, kKaamelott, kAmelie}, {kVacances, kEp101, kAmelie}, {73, 72, 71}}},
  };
  for (const Case& c : cases) EXPECT_EQ(views(c.age), c.want) << c.age;

  // A work whose files are all missing or deleted leaves the three views, and comes back
  // with a file.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id IN (%s, %s)", Lit(kAmelieFile),
               Lit(kAmelieCutFile)));
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kAmelieCutFile)));
  EXPECT_EQ(views("none"), (Views{{kVacances, kKaamelott}, {kVacances, kEp101}, {73, 72}}));
  Exec(Sprintf("UPDATE media_files SET presence = 'present' WHERE id = %s", Lit(kAmelieFile)));
  EXPECT_EQ(views("none"), (Views{{kVacances, kKaamelott, kAmelie}, {kVacances, kEp101, kAmelie}, {73, 72, 71}}));

  // A library the caller no longer sees: its works leave the views, their rows stay.
  visible_ = {Id(kSeries), Id(kVideos)};
  EXPECT_EQ(views("none"), (Views{{kVacances, kKaamelott}, {kVacances, kEp101}, {73, 72}}));
  // A caller who sees no library: empty answers, never an error.
  visible_.clear();
  EXPECT_EQ(views("none"), (Views{{}, {}, {}}));
  HistoryPage h = svc_->History(ctx_, Caller(), "", 0).value();
  EXPECT_TRUE(h.next_cursor.empty());
  EXPECT_EQ(ToJSON(h).dump(), R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(One("SELECT count(*) FROM account_lists"), "3");
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
