// The import's runs over a fixed snapshot and an in-memory store: kinds, the one-run lock,
// counts, the unmatched list, accounts, the writes planned for each user, and failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "migration/fake_source.h"
#include "migration/migration.h"

namespace quillmere::migration {
namespace {

// Fills the last byte only, so small numbers give distinct ids. Accounts, roots and works reuse
// the same numbers: Id(1) is both Alice and the films root, which is harmless because they are not
// compared with each other.
id::ID Id(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

// Puts the HTTP status in front, as in "409 migration_running: ...", so one comparison checks
// status, code and message.
std::string Coded(const quillmere::Error& err) {
  if (const auto* c = As<CodedError>(err)) return Sprintf("%d %s: %s", c->HTTPStatus(), c->ErrorCode(), c->Message());
  return err.Message();
}

// Hands out the index and accounts a test sets up and records each successful Apply in order, so a
// test can see what was written for whom.
class FakeStore final : public Store {
 public:
  migration::Index index;
  std::vector<Account> accounts;
  std::vector<std::pair<id::ID, std::vector<Write>>> applied;
  // Apply for this account fails before anything is recorded, so applied holds the writes that
  // went through and nothing else.
  std::optional<id::ID> fail_for;

  // The method hides the type of the same name inside this class, so the type must be written as
  // migration::Index.
  Result<migration::Index> Index(const Context&) override { return index; }
  Result<std::vector<Account>> Accounts(const Context&) override { return accounts; }
  Result<Written> Apply(const Context&, const id::ID& account, const std::vector<Write>& writes) override {
    if (fail_for && *fail_for == account) return Fail(quillmere::Error::New("disk full"));
    applied.emplace_back(account, writes);
    // Counts the writes by kind and leaves kept at its default, as this store has no earlier data
    // to prefer.
    Written w;
    for (const Write& x : writes) {
      if (x.kind == WriteKind::kProgress) ++w.progress;
      if (x.kind == WriteKind::kHistory) ++w.history;
      if (x.kind == WriteKind::kList) ++w.list;
    }
    return w;
  }
};

// Returns the same snapshot without any network. The callback runs inside Read, which lets a test
// hold a run in the middle or do something while it is under way.
class FixedReader final : public Reader {
 public:
  explicit FixedReader(Snapshot s, std::function<void()> during = {}) : s_(std::move(s)), during_(std::move(during)) {}
  Result<Snapshot> Read(const Context&) override {
    if (during_) during_();
    return s_;
  }

 private:
  Snapshot s_;
  std::function<void()> during_;
};

const Time kMarch = FromUnixMilli(1'709'323'200'000);  // 2024-03-01T20:00:00Z

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr int kAmelie = 10, kHeat = 11, kKaamelott = 20, kE101 = 21;
  // Bob and Bobby are two accounts whose names differ only in blanks and letter case.
  static constexpr int kAlice = 1, kBob = 2, kBobby = 3, kCarole = 4;

  void SetUp() override {
    store_ = std::make_shared<FakeStore>();
    store_->index.root_list = {{Id(1), "/data/films"}, {Id(2), "/data/series"}};
    store_->index.files = {{Id(1), "Amelie/amelie.mkv", 1, Id(kAmelie), Id(kAmelie)},
                           {Id(1), "Heat/heat.mkv", 1, Id(kHeat), Id(kHeat)},
                           {Id(2), "Kaamelott/S01E01.mkv", 1, Id(kE101), Id(kKaamelott)}};
    store_->index.ids = {{"tmdb", "949", "movie", Id(kHeat)}};
    store_->index.episodes = {{{Id(kKaamelott), 1, 1}, Id(kE101)}};
    // Carole's name does not equal "carole", but the part of her address before the @ does once
    // letter case is ignored. Robert can likewise reach " bob " by address alone.
    store_->accounts = {{Id(kAlice), "Alice", "alice@example.org"},
                        {Id(kBob), " bob ", "robert@example.org"},
                        {Id(kBobby), "BOB", "bobby@example.org"},
                        {Id(kCarole), "Carole M.", "Carole@example.org"}};

    snap_.server = {"jellyfin", "jf-1", "Salon", "10.8.13"};
    snap_.libraries = {{"Films", "movies", {"D:\\Films"}}, {"Séries", "series", {"/tv"}}};
    // Three items match by path (m1, s1, e1) and m2 by its tmdb id. Two stay unmatched: e9, whose
    // series is known but not its season 9, and m9, whose path leads nowhere. The counts in the
    // report test rest on this mix.
    snap_.items = {
        Item{.id = "m1", .kind = ItemKind::kMovie, .title = "Amélie", .year = 2001, .path = "D:\\Films\\Amelie\\amelie.mkv",
             .duration_ms = 7'200'000},
        Item{.id = "m2", .kind = ItemKind::kMovie, .title = "Heat", .providers = {{"tmdb", "949"}}, .duration_ms = 10'000},
        Item{.id = "s1", .kind = ItemKind::kSeries, .title = "Kaamelott", .path = "/tv/Kaamelott"},
        Item{.id = "e1", .kind = ItemKind::kEpisode, .title = "Heat", .path = "/tv/Kaamelott/S01E01.mkv",
             .series_id = "s1", .season = 1, .number = 1, .duration_ms = 900'000},
        Item{.id = "e9", .kind = ItemKind::kEpisode, .title = "Pilote", .path = "/tv/Kaamelott/S09E09.mkv",
             .series_id = "s1", .season = 9, .number = 0},
        Item{.id = "m9", .kind = ItemKind::kMovie, .title = "Inconnu", .year = 1999, .path = "/nowhere/x.mkv"},
    };
    // Only /tv is mapped. D:\Films is left out so that the automatic entry to the root films has
    // to supply it.
    request_ = Request{.kind = "jellyfin", .url = "http://source.test", .api_key = "k",
                       .path_map = {{"/tv", "/data/series"}}};
  }

  // The snapshot is copied when a run opens its reader, not when the service is made, so a test
  // may change snap_ between runs of one service. The callback keeps a pointer to the fixture,
  // which must outlive the service.
  std::shared_ptr<Service> Make(std::function<void()> during = {}) {
    return NewService(store_, {.open = [this, during](const Request&) -> Result<std::unique_ptr<Reader>> {
                                 return std::unique_ptr<Reader>(std::make_unique<FixedReader>(snap_, during));
                               }});
  }

  std::shared_ptr<FakeStore> store_;
  Snapshot snap_;
  Request request_;
};

// The service is built with default options, so the real reader would be opened and the fake
// source would record its requests. A known but unsupported kind gets 422 and an unknown one 400.
// Kinds are compared exactly: "Jellyfin" with a capital is unknown.
TEST_F(ServiceTest, KindsAreCheckedBeforeAnyRequest) {
  testing::FakeSource src;
  src.Start();
  auto svc = NewService(store_, {});
  struct Case {
    std::string kind;
    std::string want;
  };
  for (const Case& c : {Case{"plex", "422 source_not_supported: plex is not supported yet"},
                        Case{"Jellyfin", "400 bad_request: unknown source kind"},
                        Case{"EMBY", "400 bad_request: unknown source kind"},
                        Case{"", "400 bad_request: unknown source kind"},
                        Case{"kodi", "400 bad_request: unknown source kind"}}) {
    Report report;
    Status st = svc->Preview(Context(), Request{.kind = c.kind, .url = src.URL(), .api_key = "k"}, report);
    ASSERT_FALSE(st) << c.kind;
    EXPECT_EQ(Coded(st.error()), c.want);
    // The refusal comes before the report is filled, so the source's name is still empty.
    EXPECT_EQ(report.ToJSON()["source"]["name"], "");
  }
  EXPECT_TRUE(src.Requests().empty());
}

// Holds an import inside its reader on a second thread, then tries a preview on the same service.
// A preview takes the same lock although it writes nothing.
TEST_F(ServiceTest, OneRunAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. The reader sets reading when it has started, and the test sets
  // release to let it go.
  bool reading = false, release = false;
  auto svc = Make([&] {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  // Written by the thread and read only after join, so it needs no lock of its own.
  Status first;
  std::thread t([&] {
    Report r;
    first = svc->Import(Context(), request_, r);
  });
  {
    std::unique_lock lock(mu);
    // Waits until the import is inside Read, so the two runs surely overlap whatever the
    // scheduling.
    cv.wait(lock, [&] { return reading; });
  }
  Report second;
  // Must be refused before its reader is read. If it got through, it would wait in the same
  // callback for a release that this thread could no longer give.
  Status st = svc->Preview(Context(), request_, second);
  ASSERT_FALSE(st);
  EXPECT_EQ(Coded(st.error()), "409 migration_running: a migration is already running");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(first) << first.error().Message();
  // The lock is free again once a run ended, failed or not.
  store_->fail_for = Id(kAlice);
  snap_.users = {{"u1", "Alice"}};
  // The release flag stays true, so the callback lets later runs straight through. The new
  // snapshot gives Alice a write, which fail_for then makes fail.
  snap_.states = {{"u1", "m1", true}};
  Report r;
  EXPECT_FALSE(svc->Import(Context(), request_, r));
  // A preview does not call Apply, so fail_for cannot affect it, and success shows that the failed
  // run gave the lock back.
  EXPECT_TRUE(svc->Preview(Context(), request_, r));
}

TEST_F(ServiceTest, ReportsMatchesAndUnmatchedItems) {
  Report report;
  ASSERT_TRUE(Make()->Preview(Context(), request_, report));
  nlohmann::ordered_json j = report.ToJSON();
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_EQ(j["source"].dump(), R"({"kind":"jellyfin","id":"jf-1","name":"Salon","version":"10.8.13"})");
  // The requested entry stays ahead of the automatic one although its origin is shorter, so the
  // report does not list the map longest first.
  EXPECT_EQ(j["path_map"].dump(),
            R"([{"from":"/tv","to":"/data/series"},{"from":"D:\\Films","to":"/data/films","auto":true}])");
  EXPECT_EQ(j["libraries"][0]["folders"][0]["found"], true);
  // The four outcomes add up to the total: 3 + 1 + 0 + 2 = 6.
  EXPECT_EQ(j["items"].dump(), R"({"total":6,"by_path":3,"by_ids":1,"by_name":0,"unmatched":2})");
  // Number 0 is printed because it is present, while the year is left out for the episode that has
  // none. Tried shows the mapped path, which lets a user see where the map led.
  EXPECT_EQ(j["unmatched"].dump(),
            R"([{"kind":"episode","title":"Pilote","series":"Kaamelott","season":9,"number":0,)"
            R"("path":"/tv/Kaamelott/S09E09.mkv","tried":"/data/series/Kaamelott/S09E09.mkv"},)"
            R"({"kind":"movie","title":"Inconnu","year":1999,"path":"/nowhere/x.mkv","tried":"/nowhere/x.mkv"}])");
  EXPECT_EQ(j["unmatched_total"], 2);
  EXPECT_TRUE(j["users"].is_null());
  EXPECT_EQ(j["written"].dump(), R"({"progress":0,"history":0,"list":0,"kept":0})");

  // The 501st unmatched item is counted, not listed.
  snap_.items.clear();
  // All 501 items share a path that matches nothing, so the list stops at its limit of 500 while
  // both counters go on.
  for (int i = 0; i < 501; ++i) snap_.items.push_back(Item{.id = Sprintf("x%d", i), .title = "T", .path = "/x"});
  ASSERT_TRUE(Make()->Preview(Context(), request_, report));
  EXPECT_EQ(report.unmatched.size(), 500u);
  EXPECT_EQ(report.unmatched_total, 501);
  EXPECT_EQ(report.items.unmatched, 501);
  // Nothing at all: lists rather than nulls where the report says so.
  snap_ = Snapshot{};
  // The same report object still holds the 500 entries of the run before, so the nulls and zeros
  // below also show that a run starts its report afresh.
  ASSERT_TRUE(Make()->Preview(Context(), request_, report));
  EXPECT_EQ(report.ToJSON().dump(),
            R"({"dry_run":true,"source":{"kind":"","id":"","name":"","version":""},"path_map":[{"from":"/tv","to":"/data/series"}],)"
            R"("libraries":[],"users":null,"items":{"total":0,"by_path":0,"by_ids":0,"by_name":0,"unmatched":0},)"
            R"("unmatched":null,"unmatched_total":0,"written":{"progress":0,"history":0,"list":0,"kept":0}})");
}

// A request for a user comes first, then the account name, then the local part of the e-mail
// address. Name and address choices are marked automatic.
TEST_F(ServiceTest, ChoosesAccounts) {
  snap_.users = {{"u1", "alice"},  {"u2", "Bob"},    {"u3", "carole"}, {"u4", "Robert"},
                 {"u5", "Dora"},   {"u6", "Alice"},  {"u7", "Alice"}};
  // An empty account leaves the user out, even though Alice would match by name. A given account
  // is taken as it is, whatever the user's name.
  request_.users = {{"u6", ""}, {"u7", id::Encode("acc", Id(kCarole))}};
  Report report;
  ASSERT_TRUE(Make()->Preview(Context(), request_, report));
  std::vector<std::string> got;
  for (const UserReport& u : report.users) got.push_back(u.id + "=" + u.account_name + (u.is_auto ? " auto" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"u1=Alice auto",
                                           "u2=",  // " bob " and "BOB": two accounts of that name
                                           "u3=Carole M. auto",  // by the e-mail's local part
                                           "u4= bob  auto",
                                           "u5=",
                                           "u6=",  // left out by the request
                                           "u7=Carole M."}));
  EXPECT_EQ(report.users[6].account_id, id::Encode("acc", Id(kCarole)));

  // A mistyped account refuses the import before the users ahead of it are written.
  snap_.states = {{"u1", "m1", true, 0, false, kMarch}};
  // Four ways to be wrong: text that is no id, an id no account has, a real account's number under
  // another prefix, and a valid id with a blank before it, which is not trimmed.
  for (std::string bad : {std::string("acc_nope"), id::Encode("acc", Id(99)), id::Encode("lib", Id(kAlice)), " " + id::Encode("acc", Id(kAlice))}) {
    // The mistake is on u5, behind u1 in the list, so all requested accounts have to be checked
    // before the first write.
    request_.users = {{"u5", bad}};
    Status st = Make()->Import(Context(), request_, report);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(Coded(st.error()), "400 bad_request: unknown account " + bad);
  }
  EXPECT_TRUE(store_->applied.empty());
}

// One state for each rule of the plan, with the writes compared exactly, order included.
TEST_F(ServiceTest, PlansEachUsersWrites) {
  snap_.users = {{"u1", "Alice", true, false}};
  snap_.states = {
      {"u1", "m1", true, 0, true, kMarch},             // played favourite film with a date
      {"u1", "m2", true, 0, false, Time{}},            // played film without a date
      {"u1", "e1", false, 60'000, true, kMarch},       // episode in progress, favourite
      {"u1", "s1", true, 5, true, Time{}},             // played favourite series
      {"u1", "m9", true, 0, true, kMarch},             // unmatched
      {"u1", "gone", false, 30'000, false, Time{}},    // not among the items
      {"u1", "e9", false, 0, true, Time{}},            // unmatched favourite episode
  };
  Report report;
  ASSERT_TRUE(Make()->Import(Context(), request_, report));
  ASSERT_EQ(store_->applied.size(), 1u);
  EXPECT_EQ(store_->applied[0].first, Id(kAlice));
  // The fields after the item are position, duration, played and date. A played film is stored at
  // position 0 with the duration the source gave. History needs a date, so m2 gets none, and so
  // does e1, which is not played. A favourite film or series goes on the list, but an episode does
  // not. The played series yields no progress, just its list entry.
  std::vector<Write> want{
      {WriteKind::kProgress, Id(kAmelie), 0, 7'200'000, true, kMarch},
      {WriteKind::kHistory, Id(kAmelie), 0, 0, false, kMarch},
      {WriteKind::kList, Id(kAmelie), 0, 0, false, kMarch},
      {WriteKind::kProgress, Id(kHeat), 0, 10'000, true, Time{}},
      {WriteKind::kProgress, Id(kE101), 60'000, 900'000, false, kMarch},
      {WriteKind::kList, Id(kKaamelott), 0, 0, false, Time{}},
  };
  EXPECT_EQ(store_->applied[0].second, want);
  // Played counts m1, m2, s1 and m9, of which m9 is unmatched. In progress counts e1 and "gone";
  // s1 has position 5 but is played, so it does not count. Favourites are m1, e1, s1, m9 and e9:
  // two are taken, e1 is matched but not taken as an episode, and the other two are unmatched.
  EXPECT_EQ(report.users[0].ToJSON().dump(),
            R"({"id":"u1","name":"Alice","admin":true,"disabled":false,"account_id":")" + id::Encode("acc", Id(kAlice)) +
                R"(","account_name":"Alice","auto":true,"played":{"total":4,"matched":3},)"
                R"("in_progress":{"total":2,"matched":1},"favorites":{"total":5,"matched":2,"not_taken":1},)"
                R"("written":{"progress":3,"history":1,"list":2,"kept":0}})");
  EXPECT_EQ(report.written, (Written{3, 1, 2, 0}));
  EXPECT_FALSE(report.dry_run);

  // The same plan in a preview writes nothing and shows no written block.
  store_->applied.clear();
  ASSERT_TRUE(Make()->Preview(Context(), request_, report));
  EXPECT_TRUE(store_->applied.empty());
  EXPECT_FALSE(report.users[0].written.has_value());
  // Matches are counted in a preview just as in an import, so it can tell the user what would
  // happen.
  EXPECT_EQ(report.users[0].played.matched, 3);
}

// Three reasons to write nothing: no account of that name, a user left out by the request, and an
// account whose only state is unmatched. In each case Apply is not even called with an empty list.
TEST_F(ServiceTest, UsersWithoutAccountOrPlanWriteNothing) {
  snap_.users = {{"u1", "Alice"}, {"u2", "Nobody"}, {"u3", "Alice"}};
  snap_.states = {{"u2", "m1", true}, {"u3", "m1", true}, {"u1", "m9", true}};
  request_.users = {{"u3", ""}};
  Report report;
  ASSERT_TRUE(Make()->Import(Context(), request_, report));
  EXPECT_TRUE(store_->applied.empty());  // u1's only state is unmatched
  for (const UserReport& u : report.users) EXPECT_FALSE(u.written.has_value()) << u.id;
  // Matching does not depend on the account, so the counts are given for users who will not be
  // written.
  EXPECT_EQ(report.users[1].played.matched, 1);
  EXPECT_EQ(report.users[2].played.matched, 1);
}

TEST_F(ServiceTest, AStoreFailureKeepsWhatTheUsersBeforeWrote) {
  // The failing user stands in the middle. The third maps to the same account as the first, which
  // would accept the write, so its absence shows that the run stopped.
  snap_.users = {{"u1", "Alice"}, {"u2", "Carole"}, {"u3", "Alice"}};
  snap_.states = {{"u1", "m1", true, 0, false, kMarch}, {"u2", "m2", true}, {"u3", "m2", true}};
  store_->fail_for = Id(kCarole);
  Report report;
  Status st = Make()->Import(Context(), request_, report);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The user whose write failed is not in the report, and neither is the one after.
  ASSERT_EQ(report.users.size(), 1u);
  // One dated, played film gives one progress and one history entry. These were written before the
  // failure and are not undone.
  EXPECT_EQ(report.written, (Written{1, 1, 0, 0}));
  // The report is filled as the run goes, so even a failed import names its source.
  EXPECT_EQ(report.source.name, "Salon");
}

}  // namespace
}  // namespace quillmere::migration
