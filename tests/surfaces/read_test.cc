// Reading pages (cache, single render, fallbacks, live updates), actions and assets of the
// registry, with fake providers, the real settings store and bus, and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/base64.h"
#include "modules/sqlstore/sqlstore.h"
#include "surfaces/surfaces.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::surfaces {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A provider whose answers the test sets; it counts and keeps the requests it is given.
class Fake : public Provider {
 public:
  // The declarations are fixed at construction; the answers are public fields that a test may
  // change after the provider is registered.
  explicit Fake(std::vector<Decl> decls) : decls_(std::move(decls)) {}

  // Records the request, then answers through act if the test set one, and with a toast otherwise.
  // act runs while mu_ is held, so it must not call back into this provider: mu_ is not recursive.
  Result<std::string> Action(const Context& ctx, const Request& req, std::string_view action,
                             const json& values) override {
    std::lock_guard lock(mu_);
    ++actions;
    last_action = action;
    last_values = values;
    last = req;
    if (act) return act(ctx, req);
    return std::string(R"({"type": "toast", "text": "ok"})");
  }
  // Gives two kinds of failure, chosen by name: broken.png fails with an ordinary error, an
  // unknown name with kErrNoSuchAsset. AssetsOnlyForPeopleWhoSeeTheModule relies on the
  // difference. The bytes of logo.png are just the PNG signature.
  Result<AssetFile> Asset(const Context&, std::string_view name) override {
    if (name == "broken.png") return Fail(Error::New("fake: disk on fire"));
    if (name != "logo.png") return Fail(kErrNoSuchAsset);
    return AssetFile{.bytes = "\x89PNG\r\n\x1a\n", .content_type = "image/png"};
  }
  // Copies render under mu_ and calls the copy after releasing it, so a render that blocks on
  // purpose does not hold the mutex. The count goes up before the call, so failed renders are
  // counted as well.
  Result<std::string> Render(const Context& ctx, const Request& req) override {
    std::function<Result<std::string>(const Context&, const Request&)> f;
    {
      std::lock_guard lock(mu_);
      ++renders;
      last = req;
      f = render;
    }
    if (f) return f(ctx, req);
    return page;
  }
  std::vector<Decl> Surfaces() override { return decls_; }

  // Held by Action and Render while they record a request. The tests read the recorded fields
  // directly, once Read or Act has returned.
  std::mutex mu_;
  std::atomic<int> renders = 0, actions = 0;
  Request last;
  std::string last_action;
  json last_values;
  // What Render returns while render is empty. A test can replace it to serve another page, even
  // one the registry rejects.
  std::string page = R"({"title": "Météo", "blocks": [{"type": "text", "text": "Soleil"}]})";
  std::function<Result<std::string>(const Context&, const Request&)> render;
  std::function<Result<std::string>(const Context&, const Request&)> act;

 private:
  std::vector<Decl> decls_;
};

// Declares a surface of x.meteo for tv and web, with no entry for mobile. since is the client
// version from which the surface is offered.
Decl D(std::string name, int64_t refresh_s = 0, int64_t since = 1) {
  return Decl{.module = "x.meteo", .name = std::move(name), .placement = "nav",
              .clients = {{"tv", true}, {"web", true}}, .audience = "everyone", .refresh_s = refresh_s,
              .label = {{"fr", "Météo"}}, .icon = "star", .since = since};
}

// Each call makes new account and device ids, so two calls stand for two separate people, with
// separate pages and separate action limits.
identity::Principal Person(std::string role = "adult") {
  identity::Principal p;
  p.account_id = id::New();
  p.device_id = id::New();
  p.role = std::move(role);
  return p;
}

class PageTest : public ::testing::Test {
 protected:
  // Builds the registry on a migrated database and a clock that moves only through Advance, so
  // that expiry is tested without sleeping.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = modules::sqlstore::New(*db_);
    reg_ = New({.store = store_,
                .bus = bus_,
                .now = [this] {
                  std::lock_guard lock(clock_mu_);
                  return now_;
                },
                .subject = [this](const Context&, std::string_view module, id::ID account) -> Result<std::string> {
                  // A default-constructed principal has a zero account id and ends here.
                  if (account.IsZero()) return Fail(Error::New("subject: no account"));
                  // The module id, a colon and the first eight characters of the account id.
                  // TheRequestAModuleReceives builds the same string to compare.
                  return std::string(module) + ":" + account.String().substr(0, 8);
                }});
  }
  // Returns the same object the registry holds, so the test can change its answers and read its
  // counters afterwards.
  std::shared_ptr<Fake> Add(std::vector<Decl> decls) {
    auto p = std::make_shared<Fake>(std::move(decls));
    reg_->Add(p);
    return p;
  }
  // Takes the same mutex as the registry's clock callback, since a read may run on another thread.
  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  // The usual question: a French web client of version 2, with no parameters, item or position.
  // Tests change only the part they are about.
  Ask A(std::string surface = "today", int version = 2, std::string client = "web") {
    return Ask{.client = std::move(client), .version = version, .module = "x.meteo", .surface = std::move(surface),
               .locale = "fr"};
  }
  Result<Served> Read(const Ask& a, const identity::Principal& who) { return reg_->Read(ctx_, a, who); }

  Context ctx_;
  // Declared before db_ because members are destroyed in reverse order: the database goes before
  // the directory that holds its file.
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<modules::sqlstore::Store> store_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::mutex clock_mu_;
  Time now_ = FromUnixMilli(1700000000000);
  // Declared after the store, the bus and the clock, so the fixture lets go of the registry while
  // what its callbacks use still exists.
  std::shared_ptr<Registry> reg_;
  identity::Principal member_ = Person();
};

// Reads just before and exactly at the end of each period. A declared 0 is kept for 5 s: still
// cached at 4999 ms, rendered again at 5000 ms. An entry whose age equals its period has therefore
// expired.
TEST_F(PageTest, APageIsCachedForItsRefreshPeriodAndAtLeastFiveSeconds) {
  struct Case {
    int64_t refresh_s;
    Duration still, renews;
  };
  for (const Case& c : {Case{0, 4999ms, 5s}, Case{30, 29999ms, 30s}}) {
    // The clock is not reset between cases: the second one starts at the instant the first
    // rendered its last page. Finding one render below shows that this page did not outlive its
    // provider.
    reg_->Remove("x.meteo");
    std::shared_ptr<Fake> p = Add({D("today", c.refresh_s)});
    Result<Served> first = Read(A(), member_);
    ASSERT_TRUE(first) << first.error().Message();
    // The page reports the declared value, so 0 stays 0 even though the cache applies its
    // five-second minimum.
    EXPECT_EQ(first->page.refresh_s, c.refresh_s == 0 ? 0 : c.refresh_s);
    EXPECT_EQ(first->etag.size(), 26u);
    Advance(c.still);
    EXPECT_EQ(Read(A(), member_)->etag, first->etag);
    EXPECT_EQ(p->renders, 1) << c.refresh_s;
    // One more millisecond in both cases, for example 5000 - 4999, which brings the age to exactly
    // the period.
    Advance(c.renews - c.still);
    ASSERT_TRUE(Read(A(), member_));
    EXPECT_EQ(p->renders, 2) << c.refresh_s;
  }
}

TEST_F(PageTest, TheRequestAModuleReceives) {
  std::shared_ptr<Fake> p = Add({D("today")});
  Ask a = A();
  a.position_ms = 12345;
  a.item_id = "itm_01HZX5Y7Q8R9S0T1V2W3X4Y5Z6";
  a.params = {{"q", "a"}};
  ASSERT_TRUE(Read(a, member_));
  // Positions are rounded down to a multiple of 10000 ms, so 12345 reaches the module as 10000.
  EXPECT_EQ(p->last.context.position_ms, 10000);
  // The module is told "member", not the account's role, which is "adult" here.
  EXPECT_EQ(p->last.audience, "member");
  EXPECT_EQ(p->last.subject, "x.meteo:" + member_.account_id.String().substr(0, 8));
  a.position_ms = 19999;
  ASSERT_TRUE(Read(a, member_));
  EXPECT_EQ(p->renders, 1);  // the same 10-second span shares one entry
  // A negative position counts as 0. That is another span than 10000, so the module is asked again
  // and last is renewed.
  a.position_ms = -5;
  ASSERT_TRUE(Read(a, member_));
  EXPECT_EQ(p->last.context.position_ms, 0);
  // A person without an account has no pseudonym: the subject's error comes back.
  identity::Principal nobody;
  Result<Served> none = Read(A(), nobody);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "subject: no account");
}

// Each case breaks one rule and must give status 422 with its exact message. The count of 0
// renders at the end shows that the checks come before the module.
TEST_F(PageTest, BadParametersAndItemIDsNeverReachTheModule) {
  std::shared_ptr<Fake> p = Add({D("today")});
  std::map<std::string, std::string> eleven;
  for (int i = 0; i < 11; i++) eleven["p" + std::to_string(i)] = "v";
  struct Case {
    std::map<std::string, std::string> params;
    std::string item_id, message;
  };
  // In order: eleven parameters where ten are allowed, an upper-case name, a value of 201
  // characters, and the item id that TheRequestAModuleReceives accepts, written here in lower
  // case.
  for (const Case& c : {Case{eleven, "", "at most 10 parameters"},
                        Case{{{"Q", "v"}}, "", "parameter \"Q\" is not valid"},
                        Case{{{"q", std::string(201, 'x')}}, "", "parameter \"q\" is not valid"},
                        Case{{}, "itm_01hzx5y7q8r9s0t1v2w3x4y5z6", "item_id is not valid"}}) {
    Ask a = A();
    a.params = c.params;
    a.item_id = c.item_id;
    Result<Served> s = Read(a, member_);
    ASSERT_FALSE(s);
    const auto* coded = As<CodedError>(s.error());
    // As gives a pointer, which is null if the error carries no code; the assertion stops the test
    // before it is dereferenced.
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->HTTPStatus(), 422);
    EXPECT_EQ(s.error().Message(), c.message);
  }
  EXPECT_EQ(p->renders, 0);
}

TEST_F(PageTest, ValuesThatLookLikeParametersKeepTheirOwnPage) {
  // Joined like a query string, both requests would read q=a&tab=2. The key has to keep a
  // separator inside a value apart from a real second parameter.
  Request one{.surface = "s", .params = {{"q", "a&tab=2"}}};
  Request two{.surface = "s", .params = {{"q", "a"}, {"tab", "2"}}};
  const id::ID acc = id::New();
  EXPECT_NE(CacheKey("x.m", one, acc), CacheKey("x.m", two, acc));
  // The key begins with the module and the surface, each closed by a NUL byte: 3 + 1 + 1 + 1 = 6
  // bytes. The length is given because a string built from the literal alone would stop at the
  // first NUL.
  EXPECT_TRUE(CacheKey("x.m", one, acc).starts_with(std::string("x.m\0s\0", 6)));

  std::shared_ptr<Fake> p = Add({D("today")});
  // Echoes the parameters into the page, so an answer served from the wrong cache entry would show
  // in its text.
  p->render = [](const Context&, const Request& req) -> Result<std::string> {
    json page = {{"blocks", json::array({{{"type", "text"}, {"text", json(req.params).dump()}}})}};
    return page.dump();
  };
  Ask a = A(), b = A();
  a.params = {{"q", "a&tab=2"}};
  b.params = {{"q", "a"}, {"tab", "2"}};
  Result<Served> ra = Read(a, member_), rb = Read(b, member_);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(p->renders, 2);
  EXPECT_NE(ra->page.blocks[0]["text"], rb->page.blocks[0]["text"]);
}

TEST_F(PageTest, AFailedRenderServesTheNoticeThenTheLastGoodPageMarkedStale) {
  std::shared_ptr<Fake> p = Add({D("today", 30)});
  bool failing = true;
  // p is captured by reference: a copy of the shared pointer stored in render would make the Fake
  // own itself, and it would never be freed.
  p->render = [&failing, &p](const Context&, const Request&) -> Result<std::string> {
    if (failing) return Fail(Error::New("module: down"));
    return p->page;
  };
  // No good page exists yet, so there is nothing older to show. The read still succeeds, with a
  // notice in place of the module's blocks.
  Result<Served> first = Read(A(), member_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page.ToJSON().dump(),
            R"({"refresh_s":30,"stale":false,"blocks":[{"text":"Ce module n'a pas pu s'afficher.","tone":"warning","type":"notice"}]})");
  // Never cached: the next read renders again.
  failing = false;
  Result<Served> good = Read(A(), member_);
  ASSERT_TRUE(good);
  // The failed render and the good one.
  EXPECT_EQ(p->renders, 2);
  EXPECT_EQ(good->page.title, "Météo");
  // The module is down again, but at 29 s the good page is still within its 30 s, so it is not
  // asked and nothing is marked stale.
  failing = true;
  Advance(29s);
  EXPECT_FALSE(Read(A(), member_)->page.stale);
  EXPECT_EQ(p->renders, 2);
  Advance(1s);
  // At 30 s the entry has expired, the new render fails, and the last good page comes back with
  // the stale mark.
  Result<Served> stale = Read(A(), member_);
  EXPECT_TRUE(stale->page.stale);
  EXPECT_EQ(stale->page.title, "Météo");
  // The title is the same but the mark is not, and the etag must tell the two answers apart.
  EXPECT_NE(stale->etag, good->etag);
  // A page out of contract is a failure too.
  failing = false;
  // Render now succeeds and returns valid JSON, but with a block type the registry does not
  // accept.
  p->page = R"({"blocks": [{"type": "marquee"}]})";
  EXPECT_TRUE(Read(A(), member_)->page.stale);
}

// One reader starts a render and leaves, a second wants the same page, and a third arrives with
// its context already ended. Whether the second joins the running render or finds its result in
// the cache, the module must be asked once.
TEST_F(PageTest, ReadersArrivingTogetherShareOneRenderEvenWhenTheFirstLeaves) {
  std::shared_ptr<Fake> p = Add({D("today")});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  // Holds the render open until the test sets release, and reports through started that it is
  // under way.
  p->render = [&](const Context&, const Request&) -> Result<std::string> {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // The predicate covers spurious wake-ups, and also a release set before the wait begins.
    cv.wait(lock, [&] { return release; });
    return p->page;
  };
  auto [first_ctx, leave] = WithCancel(ctx_);
  Result<Served> first = Fail(Error::New("not yet"));
  std::thread a([&, c = first_ctx] { first = reg_->Read(c, A(), member_); });
  {
    std::unique_lock lock(mu);
    // Waits until the first reader's render is running, so that the later readers cannot be the
    // ones who start it.
    cv.wait(lock, [&] { return started; });
  }
  Result<Served> second = Fail(Error::New("not yet"));
  // second is written by this thread and checked only after b.join(), which orders the two
  // accesses.
  std::thread b([&] { second = Read(A(), member_); });
  // A follower whose own request ends stops waiting with its context's error.
  auto [gone_ctx, gone] = WithCancel(ctx_);
  gone();
  // The render is still blocked here, and release is set only further down: if this read waited
  // for the page, the test would hang.
  Result<Served> third = reg_->Read(gone_ctx, A(), member_);
  ASSERT_FALSE(third);
  // The first reader's context ends while its render is running. The render must go on, because
  // its result is still wanted.
  leave();
  {
    // release changes under mu, so the change cannot fall between the waiter's check and its sleep
    // and be missed.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->page.title, "Météo");
  EXPECT_EQ(p->renders, 1);
}

TEST_F(PageTest, LiveUpdates) {
  std::shared_ptr<Fake> p = Add({D("today", 60)});
  // The surface is declared since 1, so version 1 may see it; live updates are still refused to
  // that version.
  EXPECT_FALSE(reg_->Live(ctx_, A("today", 1), member_));
  // value changes only the text of a live item, which a patch can carry; extra adds a block, which
  // it cannot.
  int value = 1;
  bool extra = false;
  p->render = [&](const Context&, const Request&) -> Result<std::string> {
    json blocks = json::array({{{"type", "stats"},
                                {"items", json::array({{{"id", "t"}, {"label", "Température"},
                                                        {"value", std::to_string(value)}, {"live", true}}})}}});
    if (extra) blocks.push_back({{"type", "text"}, {"text", "Alerte"}});
    return json{{"live_s", 5}, {"blocks", blocks}}.dump();
  };
  // Live compares against the page this device was last given, so a read comes first.
  ASSERT_TRUE(Read(A(), member_));
  value = 2;
  // The clock has not moved and the page is good for 60 s, yet Live asks the module again and
  // finds value 2.
  Result<Live> same = reg_->Live(ctx_, A(), member_);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->reload);
  EXPECT_EQ(same->ToJSON().dump(), R"({"patches":[{"id":"t","value":"2"}],"reload":false})");
  // Live reads share one render for the page's live period.
  Advance(4s);
  // 4 s is within the page's live_s of 5, so the same answer comes back and the count stays at 2.
  EXPECT_EQ(reg_->Live(ctx_, A(), member_)->etag, same->etag);
  EXPECT_EQ(p->renders, 2);

  // The structure changes: reload, and the next read serves it without a render.
  extra = true;
  // 4 + 1 = 5 s since the last live render: its period is over, so the next call renders and meets
  // the added block.
  Advance(1s);
  Result<Live> changed = reg_->Live(ctx_, A(), member_);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->reload);
  const int renders = p->renders;
  Result<Served> again = Read(A(), member_);
  ASSERT_TRUE(again);
  // Only 5 of the 60 s have passed, so two blocks here mean that Live put its own render in place
  // of the page cached by the first read.
  EXPECT_EQ(again->page.blocks.size(), 2u);
  EXPECT_EQ(p->renders, renders);
}

TEST_F(PageTest, EachDeviceOfAnAccountLearnsOfAChangedStructure) {
  std::shared_ptr<Fake> p = Add({D("today", 60)});
  bool extra = false;
  p->render = [&](const Context&, const Request&) -> Result<std::string> {
    json blocks = json::array({{{"type", "text"}, {"text", "a"}}});
    if (extra) blocks.push_back({{"type", "text"}, {"text", "b"}});
    return json{{"blocks", blocks}}.dump();
  };
  // One account, two devices: the account's page is shared, but what was last shown is remembered
  // for each device.
  identity::Principal tv1 = member_, tv2 = member_;
  tv2.device_id = id::New();
  ASSERT_TRUE(Read(A("today", 2, "tv"), tv1));
  ASSERT_TRUE(Read(A("today", 2, "tv"), tv2));
  extra = true;
  EXPECT_TRUE(reg_->Live(ctx_, A("today", 2, "tv"), tv1)->reload);
  // This read gives tv1 the new structure, and must not count as having shown it to tv2.
  ASSERT_EQ(Read(A("today", 2, "tv"), tv1)->page.blocks.size(), 2u);
  // The other TV still shows the old structure: it is told too.
  EXPECT_TRUE(reg_->Live(ctx_, A("today", 2, "tv"), tv2)->reload);
}

TEST_F(PageTest, AChoiceHidesASurfaceAtTheNextRead) {
  Add({D("today")});
  ASSERT_TRUE(Read(A(), member_));
  // The clock stands still, so the page read above is still fresh in the cache. The refusal below
  // shows that visibility is checked even then. The empty audience argument leaves that part
  // alone.
  ASSERT_TRUE(reg_->Choose(ctx_, "x.meteo", "today", "web", std::optional<bool>(false), std::nullopt, id::New(), "fr"));
  Result<Served> hidden = Read(A(), member_);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(Is(hidden.error(), kErrNotFound));
}

TEST_F(PageTest, TheCacheKeepsTwoThousandEntries) {
  // With a long period and a clock that does not move, nothing expires, so a second render of a
  // page can only mean its entry was dropped.
  std::shared_ptr<Fake> p = Add({D("today", 300)});
  // From 0 to 2000 inclusive is 2001 different pages, one more than the cache holds.
  for (int i = 0; i <= 2000; i++) {
    Ask a = A();
    a.params = {{"n", std::to_string(i)}};
    ASSERT_TRUE(Read(a, member_));
  }
  EXPECT_EQ(p->renders, 2001);
  // Asks for the same pages again. Those still held cost no render, so the count rises only for
  // dropped entries.
  for (int i = 0; i <= 2000; i++) {
    Ask a = A();
    a.params = {{"n", std::to_string(i)}};
    ASSERT_TRUE(Read(a, member_));
  }
  // One arbitrary entry was dropped by the 2001st insertion (and its render dropped another).
  EXPECT_GE(p->renders, 2002);
  EXPECT_LE(p->renders, 2003);
}

class ActTest : public PageTest {};

TEST_F(ActTest, ThirtyActionsAMinutePerAccount) {
  std::shared_ptr<Fake> p = Add({D("today")});
  // Thirty accepted actions at seconds 0 to 29; the clock then stands at 30.
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(reg_->Act(ctx_, A(), member_, "ping", json::object())) << i;
    Advance(1s);
  }
  // Refusals before the module is asked do not count.
  EXPECT_FALSE(reg_->Act(ctx_, A(), member_, "Ping", json::object()));
  // A name may not begin with a digit, and in the next line a value may not have a fraction.
  EXPECT_FALSE(reg_->Act(ctx_, A(), member_, "1ping", json::object()));
  EXPECT_FALSE(reg_->Act(ctx_, A(), member_, "ping", json{{"n", 2.5}}));
  // The first action, at second 0, is only 30 s old, so all thirty still count and this one is
  // refused.
  Result<json> refused = reg_->Act(ctx_, A(), member_, "ping", json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrRateLimited));
  EXPECT_TRUE(reg_->Act(ctx_, A(), Person(), "ping", json::object()));  // another account
  Advance(30s);  // 60 s after the first accepted one
  EXPECT_TRUE(reg_->Act(ctx_, A(), member_, "ping", json::object()));
  // 30 from the loop, one from the other account and one after the wait. Refused actions never
  // reach the module.
  EXPECT_EQ(p->actions, 32);
}

TEST_F(ActTest, ValuesAreCleanedBeforeTheModuleSeesThem) {
  std::shared_ptr<Fake> p = Add({D("today")});
  // Exactly the largest file accepted; the last case below is one byte longer.
  const std::string exact = EncodeBase64(std::string(2097152, 'x'));
  ASSERT_TRUE(reg_->Act(ctx_, A(), member_, "send",
                        json{{"n", 3.0}, {"k", 1e3}, {"t", std::string(1000, 'a')}, {"b", true}, {"z", nullptr},
                             {"f", {{"name", "photo.png"}, {"data_base64", exact}}}}));
  EXPECT_EQ(p->last_action, "send");
  EXPECT_EQ(p->last_values["n"], 3);
  // Checked separately because nlohmann's comparison treats 3.0 and 3 as equal, so the line above
  // would pass for a float too.
  EXPECT_TRUE(p->last_values["n"].is_number_integer());
  EXPECT_EQ(p->last_values["k"], 1000);
  // A text of 1000 characters is cut to 600, the ellipsis included: 599 + 1. The limit counts
  // characters, since the ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(p->last_values["t"], std::string(599, 'a') + "…");
  EXPECT_EQ(p->last_values["f"]["name"], "photo.png");

  json twenty_one = json::object();
  for (int i = 0; i < 21; i++) twenty_one["v" + std::to_string(i)] = i;
  const std::string size = "a file of 1 byte to 2097152 bytes, in base64";
  struct Case {
    json values;
    std::string message;
  };
  // Each case breaks one rule. 1e300 has no fraction but does not fit an integer; a file may hold
  // no keys besides its two, and its name may not contain a slash.
  for (const Case& c : {
           Case{twenty_one, "at most 20 values"},
           Case{{{"Bad", 1}}, "value \"Bad\" is not valid"},
           Case{{{"n", 2.5}}, "value \"n\": an integer is expected"},
           Case{{{"n", 1e300}}, "value \"n\": an integer is expected"},
           Case{{{"l", json::array({1})}}, "value \"l\" is not valid"},
           Case{{{"f", {{"name", "a/b.png"}, {"data_base64", "eA=="}}}}, "value \"f\": a file is {name, data_base64}"},
           Case{{{"f", {{"name", "a.png"}, {"data_base64", "eA=="}, {"x", 1}}}}, "value \"f\": a file is {name, data_base64}"},
           Case{{{"f", {{"name", "a.png"}, {"data_base64", ""}}}}, "value \"f\": " + size},
           Case{{{"f", {{"name", "a.png"}, {"data_base64", "not base64!"}}}}, "value \"f\": " + size},
           Case{{{"f", {{"name", "a.png"}, {"data_base64", EncodeBase64(std::string(2097153, 'x'))}}}},
                "value \"f\": " + size},
       }) {
    Result<json> r = reg_->Act(ctx_, A(), member_, "send", c.values);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(As<CodedError>(r.error())->HTTPStatus(), 422);
  }
  // Only the accepted "send" above reached the module.
  EXPECT_EQ(p->actions, 1);
}

TEST_F(ActTest, ASuccessfulActionDropsTheModulesPagesAndAnnouncesTheSurface) {
  std::shared_ptr<Fake> p = Add({D("today"), D("week")});
  identity::Principal other = Person();
  // Two people and two surfaces fill four cache entries.
  for (const auto* who : {&member_, &other}) {
    ASSERT_TRUE(Read(A("today"), *who));
    ASSERT_TRUE(Read(A("week"), *who));
  }
  ASSERT_EQ(p->renders, 4);
  // Subscribed after the reads and just before the action, so only what the action sends is seen.
  std::shared_ptr<events::Subscription> sub = bus_->Subscribe(0).sub;
  Result<json> r = reg_->Act(ctx_, A("today"), member_, "ping", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"type": "toast", "text": "ok"})"));
  std::optional<events::Event> ev = sub->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->topic, "surface");
  EXPECT_EQ(*ev->data, json::parse(R"({"module": "x.meteo", "name": "today"})"));
  // Only the surface acted on is announced, although the pages of "week" are dropped as well.
  EXPECT_FALSE(sub->TryNext());
  // The same four reads at the same instant. All four render again, 4 + 4 = 8, so one person's
  // action drops the module's pages for other accounts too.
  for (const auto* who : {&member_, &other}) {
    ASSERT_TRUE(Read(A("today"), *who));
    ASSERT_TRUE(Read(A("week"), *who));
  }
  EXPECT_EQ(p->renders, 8);
}

TEST_F(ActTest, ModuleFailuresAndServerRefusals) {
  std::shared_ptr<Fake> p = Add({D("today")});
  const Error refusal = NewCodedError("downloads.Error", "forbidden", 403, "administrators only");
  struct Case {
    std::string name;
    std::function<Result<std::string>(const Context&, const Request&)> act;
    std::string code;
  };
  // Answers that are not an object, have an unknown type or fail without a code all become
  // module_failed; an error that has its own code keeps it.
  for (const Case& c : {
           Case{"list", [](const Context&, const Request&) -> Result<std::string> { return std::string("[1]"); },
                "module_failed"},
           Case{"unknown type",
                [](const Context&, const Request&) -> Result<std::string> { return std::string(R"({"type": "dance"})"); },
                "module_failed"},
           Case{"plain error", [](const Context&, const Request&) -> Result<std::string> { return Fail(Error::New("x")); },
                "module_failed"},
           Case{"coded", [&](const Context&, const Request&) -> Result<std::string> { return Fail(refusal); },
                "forbidden"},
       }) {
    p->act = c.act;
    // A new subscription for each case, to show that a failed action announces nothing.
    std::shared_ptr<events::Subscription> sub = bus_->Subscribe(0).sub;
    Result<json> r = reg_->Act(ctx_, A(), member_, "ping", json::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(As<CodedError>(r.error())->ErrorCode(), c.code) << c.name;
    EXPECT_FALSE(sub->TryNext()) << c.name;
  }
}

TEST_F(ActTest, AssetsOnlyForPeopleWhoSeeTheModule) {
  Add({D("today")});
  Result<AssetFile> logo = reg_->Asset(ctx_, "x.meteo", "logo.png", member_);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->content_type, "image/png");
  // The provider's kErrNoSuchAsset reaches the caller as kErrNotFound, the same answer as for a
  // hidden surface.
  for (std::string_view name : {"missing.png", "../x.png", ".hidden", "Logo.png"}) {
    Result<AssetFile> f = reg_->Asset(ctx_, "x.meteo", name, member_);
    ASSERT_FALSE(f) << name;
    EXPECT_TRUE(Is(f.error(), kErrNotFound)) << name;
  }
  Result<AssetFile> broken = reg_->Asset(ctx_, "x.meteo", "broken.png", member_);
  ASSERT_FALSE(broken);
  // Any other provider error comes back unchanged, so a read failure is not taken for a missing
  // image.
  EXPECT_EQ(broken.error().Message(), "fake: disk on fire");
  EXPECT_FALSE(reg_->Asset(ctx_, "x.other", "logo.png", member_));

  // Surfaces for newer apps only, or hidden on every client, show no image.
  reg_->Remove("x.meteo");
  Add({D("today", 0, 3)});
  EXPECT_TRUE(Is(reg_->Asset(ctx_, "x.meteo", "logo.png", member_).error(), kErrNotFound));
  reg_->Remove("x.meteo");
  Add({D("today")});
  // D does not declare mobile, but a choice for it is accepted because web stands in for it.
  for (std::string client : {"tv", "web", "mobile"})
    ASSERT_TRUE(reg_->Choose(ctx_, "x.meteo", "today", client, std::optional<bool>(false), std::nullopt, id::New(), ""));
  EXPECT_TRUE(Is(reg_->Asset(ctx_, "x.meteo", "logo.png", member_).error(), kErrNotFound));
}

}  // namespace
}  // namespace quillmere::surfaces
