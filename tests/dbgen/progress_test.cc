// The queries of progress, history and the personal list on a migrated database holding a
// small catalogue: the upsert by the player's clock, the visibility of the three views, the
// keyset pages, the next episode, and the statements of the clearing rules.
#include "dbgen/progress.h"

#include <gtest/gtest.h>

#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::kErrNoRows;

class ProgressQueriesTest : public testing::CatalogFixture {
 protected:
  static constexpr int kMe = 90, kOther = 91;
  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), B(kMe)));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), B(kOther)));
  }
  static Bytes B(int n) { return Id(n).Bytes(); }
  static std::string Libs(std::initializer_list<int> ns) {
    std::string out = "[";
    for (int n : ns) out += (out.size() > 1 ? "," : "") + Sprintf("\"%032x\"", n);
    return out + "]";
  }
  static int Num(const Bytes& b) { return b[14] * 256 + b[15]; }
  const std::string all_ = Libs({kFilms, kSeries, kVideos});

  // An episode of a season of Kaamelott with one file of that presence (none when empty).
  void AddEpisode(int id, int season, int index, std::string_view presence = "present") {
    AddChild(id, kSeries, kSeriesSrc, season, kKaamelott, "episode", index, presence);
  }
  void Progress(int account, int item, int64_t position, bool completed, int64_t updated, int64_t client = -1) {
    ASSERT_TRUE(UpsertProgress(ctx_, db().Writer(),
                               {.account_id = B(account),
                                .item_id = B(item),
                                .position_ms = position,
                                .duration_ms = 1000,
                                .completed = completed,
                                .client_event_at = client < 0 ? updated : client,
                                .updated_at = updated}));
  }
  void Watched(int entry, int account, int item, int64_t at) {
    ASSERT_TRUE(InsertWatchHistory(ctx_, db().Writer(), {B(entry), B(account), B(item), at}));
  }
  void Session(int id, int account, int item, int file, bool ended) {
    Exec(Sprintf("INSERT INTO playback_sessions (id, account_id, item_id, version_id, file_id, mode, plan, state, "
                 "network, started_at, last_activity_at, ended_at) VALUES (%s, %s, %s, %s, %s, 'direct_play', '{}', "
                 "'%s', 'local', 1, 1, %s)",
                 Lit(id), Lit(account), Lit(item), Lit(1), Lit(file), ended ? "stopped" : "playing",
                 ended ? "5" : "NULL"));
  }
  std::vector<int> Resume(const std::string& libs, int64_t age = 99, int account = kMe) {
    std::vector<int> out;
    auto rows = ResumePoints(ctx_, db().Reader(), {B(account), libs, age, 200}).value();
    for (const auto& r : rows) out.push_back(Num(r.item.id));
    return out;
  }
  std::vector<int> History(const std::string& libs, int64_t age = 99, std::optional<int64_t> after = {},
                           std::optional<int> after_id = {}, int64_t lim = 100) {
    WatchHistoryItemsParams p{.account_id = B(kMe), .libs = libs, .age_limit = age, .lim = lim};
    if (after) p.after_watched = *after;
    if (after_id) p.after_id = B(*after_id);
    std::vector<int> out;
    auto rows = WatchHistoryItems(ctx_, db().Reader(), p).value();
    for (const auto& r : rows) out.push_back(Num(r.history_id));
    return out;
  }
  std::vector<int> List(const std::string& libs, int64_t age = 99, std::optional<int64_t> after = {},
                        std::optional<int> after_id = {}, int64_t lim = 100) {
    AccountListItemsParams p{.account_id = B(kMe), .libs = libs, .age_limit = age, .lim = lim};
    if (after) p.after_added = *after;
    if (after_id) p.after_id = B(*after_id);
    std::vector<int> out;
    auto rows = AccountListItems(ctx_, db().Reader(), p).value();
    for (const auto& r : rows) out.push_back(Num(r.item.id));
    return out;
  }
  // The next episode's id, 0 when none.
  int Next(std::optional<int64_t> season, std::optional<int64_t> episode) {
    auto rows = NextEpisode(ctx_, db().Reader(), {B(kMe), B(kKaamelott), season, episode}).value();
    EXPECT_LE(rows.size(), 1u);
    return rows.empty() ? 0 : Num(rows[0].item.id);
  }
  std::string ProgressRow(int account, int item) {
    return One(Sprintf("SELECT position_ms, completed, client_event_at, updated_at FROM playback_progress "
                       "WHERE account_id = %s AND item_id = %s",
                       Lit(account), Lit(item)));
  }
};

TEST_F(ProgressQueriesTest, UpsertFollowsThePlayersClock) {
  Progress(kMe, kAmelie, 500, false, 10, 100);
  Progress(kMe, kAmelie, 900, true, 11, 90);  // an older report: nothing changes
  EXPECT_EQ(ProgressRow(kMe, kAmelie), "500|0|100|10");
  Progress(kMe, kAmelie, 900, true, 12, 100);  // the same time overwrites
  EXPECT_EQ(ProgressRow(kMe, kAmelie), "900|1|100|12");
  Progress(kMe, kAmelie, 40, false, 13, 101);  // a later report sets completed back
  EXPECT_EQ(ProgressRow(kMe, kAmelie), "40|0|101|13");
  // Another account's progress is its own.
  Progress(kOther, kAmelie, 7, false, 14);
  EXPECT_EQ(ProgressRow(kMe, kAmelie), "40|0|101|13");

  auto rows = ProgressOfItems(ctx_, db().Reader(), {B(kMe), Libs({kAmelie, kVacances})}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Num(rows[0].item_id), kAmelie);
  EXPECT_EQ(rows[0].position_ms, 40);
  EXPECT_FALSE(rows[0].completed);
  EXPECT_TRUE(ProgressOfItems(ctx_, db().Reader(), {B(kMe), "[]"}).value().empty());
  EXPECT_FALSE(ProgressOfItems(ctx_, db().Reader(), {B(kMe), "not json"}));
}

TEST_F(ProgressQueriesTest, ResumePointsAndTheirVisibility) {
  Progress(kMe, kAmelie, 0, false, 10);      // position 0, not finished: no resume point
  Progress(kMe, kVacances, 0, true, 20);     // finished, at any position
  Progress(kMe, kEp101, 300, false, 30);     // under way
  Progress(kMe, kEp102, 300, false, 30);     // same time: the higher id first
  Progress(kOther, kEp201, 300, false, 40);  // another account's
  EXPECT_EQ(Resume(all_), (std::vector<int>{kEp102, kEp101, kVacances}));

  auto rows = ResumePoints(ctx_, db().Reader(), {B(kMe), all_, 99, 200}).value();
  EXPECT_EQ(rows[0].root_title, "Kaamelott");
  EXPECT_EQ(rows[0].season_number, 1);
  EXPECT_EQ(rows[0].updated_at, 30);
  EXPECT_EQ(rows[2].root_title, "Vacances 2019");
  EXPECT_FALSE(rows[2].season_number);
  EXPECT_TRUE(rows[2].completed);
  // The limit.
  EXPECT_EQ(ResumePoints(ctx_, db().Reader(), {B(kMe), all_, 99, 1}).value().size(), 1u);

  // The library and the age are the root's: an episode of a series of unknown age is hidden
  // under 16 and shown without a limit.
  struct Case {
    const char* name;
    std::string libs;
    int64_t age;
    std::vector<int> want;
  };
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kVacances)));
  Exec(Sprintf("UPDATE media_items SET age_min = 18 WHERE id IN (%s, %s)", Lit(kEp101), Lit(kEp102)));
  const Case cases[] = {
      {"no limit", all_, 99, {kEp102, kEp101, kVacances}},
      {"16 hides the series of unknown age", all_, 16, {kVacances}},
      {"0 hides a work rated 12", all_, 0, {}},
      {"series library only", Libs({kSeries}), 99, {kEp102, kEp101}},
      {"no library", "[]", 99, {}},
      {"an element that is not hex", R"(["zz"])", 99, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Resume(c.libs, c.age), c.want) << c.name;

  // The item's own files count: a missing or deleted file takes it out, a settling one keeps it.
  for (auto [presence, want] : {std::pair{"missing", std::vector<int>{kEp101, kVacances}},
                                std::pair{"deleted", std::vector<int>{kEp101, kVacances}},
                                std::pair{"settling", std::vector<int>{kEp102, kEp101, kVacances}}}) {
    Exec(Sprintf("UPDATE media_files SET presence = '%s' WHERE id = %s", presence, Lit(kEp102File)));
    EXPECT_EQ(Resume(all_), want) << presence;
  }
}

TEST_F(ProgressQueriesTest, HistoryPagesAndVisibility) {
  Watched(71, kMe, kAmelie, 100);
  Watched(72, kMe, kEp101, 200);
  Watched(73, kMe, kEp102, 200);  // same time: the higher entry id first
  Watched(74, kMe, kAmelie, 300);
  Watched(75, kOther, kVacances, 400);
  EXPECT_EQ(History(all_), (std::vector<int>{74, 73, 72, 71}));
  // Keyset: strictly after (300, 74); after (200, 73) keeps 72 of the same time.
  EXPECT_EQ(History(all_, 99, 300, 74), (std::vector<int>{73, 72, 71}));
  EXPECT_EQ(History(all_, 99, 200, 73), (std::vector<int>{72, 71}));
  EXPECT_EQ(History(all_, 99, {}, {}, 2), (std::vector<int>{74, 73}));

  auto rows = WatchHistoryItems(ctx_, db().Reader(), {B(kMe), all_, 99, 200, B(73), 10}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Num(rows[0].item.id), kEp101);
  EXPECT_EQ(rows[0].watched_at, 200);
  EXPECT_EQ(rows[0].root_title, "Kaamelott");
  EXPECT_EQ(rows[0].season_number, 1);
  EXPECT_FALSE(rows[1].season_number);

  // The series has no age: hidden under 16, shown without a limit; the film rated 12 too.
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kAmelie)));
  EXPECT_EQ(History(all_, 16), (std::vector<int>{74, 71}));
  EXPECT_EQ(History(Libs({kSeries}), 99), (std::vector<int>{73, 72}));
  // A missing file of the episode takes its entries out.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(kEp101File)));
  EXPECT_EQ(History(all_), (std::vector<int>{74, 73, 71}));
}

TEST_F(ProgressQueriesTest, PersonalListPagesAndVisibility) {
  auto add = [&](int item, int64_t at) {
    ASSERT_TRUE(AddToAccountList(ctx_, db().Writer(), {B(kMe), B(item), at}));
  };
  add(kAmelie, 100);
  add(kKaamelott, 200);
  add(kVacances, 200);
  add(kAmelie, 900);  // twice: the first time stands
  EXPECT_EQ(One(Sprintf("SELECT added_at FROM account_lists WHERE item_id = %s", Lit(kAmelie))), "100");
  EXPECT_EQ(List(all_), (std::vector<int>{kVacances, kKaamelott, kAmelie}));
  EXPECT_EQ(List(all_, 99, 200, kVacances), (std::vector<int>{kKaamelott, kAmelie}));
  EXPECT_EQ(List(all_, 99, {}, {}, 1), (std::vector<int>{kVacances}));
  auto rows = AccountListItems(ctx_, db().Reader(), {B(kMe), all_, 99, {}, {}, 10}).value();
  EXPECT_EQ(rows[0].added_at, 200);

  // The series has no file of its own: its episodes' files keep it listed, until they are
  // all gone.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id IN (%s, %s)", Lit(kEp101File), Lit(kEp102File)));
  EXPECT_EQ(List(all_), (std::vector<int>{kVacances, kKaamelott, kAmelie}));
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kEp201File)));
  EXPECT_EQ(List(all_), (std::vector<int>{kVacances, kAmelie}));
  // Library and age of the work itself.
  Exec(Sprintf("UPDATE media_items SET age_min = 10 WHERE id = %s", Lit(kAmelie)));
  EXPECT_EQ(List(all_, 12), (std::vector<int>{kAmelie}));
  EXPECT_EQ(List(Libs({kVideos})), (std::vector<int>{kVacances}));
  EXPECT_TRUE(List("[]").empty());

  ASSERT_TRUE(RemoveFromAccountList(ctx_, db().Writer(), {B(kMe), B(kVacances)}));
  ASSERT_TRUE(RemoveFromAccountList(ctx_, db().Writer(), {B(kMe), B(kVacances)}));  // not there: fine
  EXPECT_EQ(List(all_), (std::vector<int>{kAmelie}));
}

TEST_F(ProgressQueriesTest, NextEpisode) {
  // Season 1: E1 (25), E2 (26), E3 settling (61), E4 missing (62), E5 no file (63), E6 (64);
  // season 2: E1 (27), E2 (65); specials: season 0 E1 (66).
  AddEpisode(61, kSeason1, 3, "settling");
  AddEpisode(62, kSeason1, 4, "missing");
  AddEpisode(63, kSeason1, 5, "");
  AddEpisode(64, kSeason1, 6);
  AddEpisode(65, kSeason2, 2);
  AddChild(67, kSeries, kSeriesSrc, kKaamelott, kKaamelott, "season", 0);
  AddEpisode(66, 67, 1);
  Progress(kMe, kEp201, 0, true, 5);  // finished: skipped
  Progress(kMe, 64, 700, false, 6);   // half-seen: qualifies with its position

  struct Case {
    const char* name;
    std::optional<int64_t> season, episode;
    int want;
  };
  const Case cases[] = {
      {"next in the season", 1, 1, kEp102},
      {"settling, missing and fileless episodes are skipped", 1, 2, 64},
      {"end of season 1: season 2, its finished first episode skipped", 1, 6, 65},
      {"after the last episode", 2, 2, 0},
      {"from the start of season 1", 1, 0, kEp101},
      {"from season -1: the specials first", -1, 0, 66},
      {"no season: nothing", std::nullopt, 1, 0},
      {"no episode: later seasons only", 1, std::nullopt, 65},
  };
  for (const Case& c : cases) EXPECT_EQ(Next(c.season, c.episode), c.want) << c.name;

  auto rows = NextEpisode(ctx_, db().Reader(), {B(kMe), B(kKaamelott), 1, 2}).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].season_number, 1);
  EXPECT_EQ(rows[0].position_ms, 700);
  EXPECT_EQ(rows[0].duration_ms, 1000);
  rows = NextEpisode(ctx_, db().Reader(), {B(kMe), B(kKaamelott), 1, 0}).value();
  EXPECT_EQ(rows[0].position_ms, 0);
  EXPECT_EQ(rows[0].duration_ms, 0);
}

TEST_F(ProgressQueriesTest, ClearingStatements) {
  // The film watched twice, ended sessions of it and of the series, one live session.
  Watched(71, kMe, kAmelie, 100);
  Watched(72, kMe, kAmelie, 200);
  Watched(73, kOther, kAmelie, 200);
  Progress(kMe, kAmelie, 50, false, 300);
  Progress(kMe, kEp101, 60, false, 300);  // never finished
  Session(81, kMe, kAmelie, kAmelieFile, true);
  Session(82, kMe, kAmelie, kAmelieFile, false);
  Session(83, kMe, kEp101, kEp101File, true);
  auto sessions = [&] {
    return One(Sprintf("SELECT group_concat(hex(substr(id, 16)), ',') FROM (SELECT id FROM playback_sessions "
                       "WHERE account_id = %s ORDER BY id)",
                       Lit(kMe)));
  };

  // Another account's entry, or an unknown one: no row, nothing deleted.
  EXPECT_TRUE(Is(DeleteWatchHistoryEntry(ctx_, db().Writer(), {B(73), B(kMe)}).error(), kErrNoRows));
  EXPECT_TRUE(Is(DeleteWatchHistoryEntry(ctx_, db().Writer(), {B(79), B(kMe)}).error(), kErrNoRows));
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "3");

  // The first of two entries: the item comes back, the ended session stays while the second
  // entry names the item; the second then takes it (never the live one).
  EXPECT_EQ(Num(DeleteWatchHistoryEntry(ctx_, db().Writer(), {B(71), B(kMe)}).value()), kAmelie);
  ASSERT_TRUE(ClearProgressOfItem(ctx_, db().Writer(), {B(kMe), B(kAmelie)}));
  ASSERT_TRUE(ClearEndedSessionsOfItemIfUnwatched(ctx_, db().Writer(), {B(kMe), B(kAmelie)}));
  EXPECT_EQ(sessions(), "51,52,53");
  EXPECT_EQ(ProgressRow(kMe, kAmelie), "<none>");
  EXPECT_EQ(Num(DeleteWatchHistoryEntry(ctx_, db().Writer(), {B(72), B(kMe)}).value()), kAmelie);
  ASSERT_TRUE(ClearEndedSessionsOfItemIfUnwatched(ctx_, db().Writer(), {B(kMe), B(kAmelie)}));
  EXPECT_EQ(sessions(), "52,53");

  // The whole history, in the order of the clearing rule: the progress of watched items goes
  // (even a new viewing under way), the progress of items never finished stays, live
  // sessions stay; ClearWatchHistory alone leaves progress.
  Watched(74, kMe, kVacances, 400);
  Progress(kMe, kVacances, 10, false, 500);
  ASSERT_TRUE(ClearProgressOfWatched(ctx_, db().Writer(), B(kMe)));
  ASSERT_TRUE(ClearWatchHistory(ctx_, db().Writer(), B(kMe)));
  ASSERT_TRUE(ClearEndedSessionsOfAccount(ctx_, db().Writer(), B(kMe)));
  EXPECT_EQ(ProgressRow(kMe, kVacances), "<none>");
  EXPECT_EQ(ProgressRow(kMe, kEp101), "60|0|300|300");
  EXPECT_EQ(sessions(), "52");
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM watch_history WHERE account_id = %s", Lit(kMe))), "0");
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "1");  // the other account's

  Watched(75, kMe, kVacances, 600);
  Progress(kMe, kVacances, 10, false, 700);
  ASSERT_TRUE(ClearWatchHistory(ctx_, db().Writer(), B(kMe)));
  EXPECT_EQ(ProgressRow(kMe, kVacances), "10|0|700|700");
}

}  // namespace
}  // namespace quillmere::dbgen
