// The surface registry with fake providers, the real settings store on a migrated database
// and the real event bus.
#include <gtest/gtest.h>

#include <atomic>

#include "dbgen/settings.h"
#include "modules/sqlstore/sqlstore.h"
#include "surfaces/surfaces.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::surfaces {
namespace {

using nlohmann::json;

// Only the declarations matter to these tests: actions and assets are refused, and each render is
// an empty page.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::vector<Decl> decls) : decls_(std::move(decls)) {}
  Result<std::string> Action(const Context&, const Request&, std::string_view, const json&) override {
    return Fail(Error::New("fake: no action"));
  }
  Result<AssetFile> Asset(const Context&, std::string_view) override { return Fail(kErrNoSuchAsset); }
  Result<std::string> Render(const Context&, const Request&) override { return std::string(R"({"blocks":[]})"); }
  std::vector<Decl> Surfaces() override { return decls_; }

 private:
  std::vector<Decl> decls_;
};

// A store whose reads and writes fail.
class BrokenStore : public modules::Store {
 public:
  Result<std::map<std::string, std::string>> Settings(const Context&, std::string_view) override {
    return Fail(kBroken);
  }
  Status Put(const Context&, const std::map<std::string, std::optional<std::string>>&, std::optional<id::ID>,
             Time) override {
    return Fail(kBroken);
  }
  // One fixed error shared by both methods, so that a test can recognise it with Is after it has
  // passed through the registry.
  static inline const Error kBroken = Error::Fixed("settings: disk on fire");
};

// Leaves refresh_s and since at the defaults of Decl. The two labels differ, so a test can see
// which locale was used.
Decl D(std::string module, std::string name, std::string audience = "everyone",
       std::map<std::string, bool> clients = {{"tv", true}, {"web", true}}) {
  return Decl{.module = std::move(module), .name = std::move(name), .placement = "nav", .clients = std::move(clients),
              .audience = std::move(audience), .label = {{"fr", "Libellé"}, {"en", "Label"}}, .icon = "star"};
}

// The three flags are independent of the role, so a test can combine them, such as an
// administrator in a quick-unlocked session.
identity::Principal Person(std::string role, bool downloads = false, bool live_tv = false, bool quick = false) {
  identity::Principal p;
  p.account_id = id::New();
  p.role = std::move(role);
  p.policy.downloads_allowed = downloads;
  p.policy.live_tv_allowed = live_tv;
  p.quick_unlocked = quick;
  return p;
}

// Gives "module/name" in the order of the list, so comparing the result checks the order as well
// as the content.
std::vector<std::string> Names(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const Summary& s : list) out.push_back(s["module"].get<std::string>() + "/" + s["name"].get<std::string>());
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The enabled and origin callbacks count their calls, so a test can check how often the registry
  // asks. Both read the fixture at call time, so a change to disabled_ takes effect on the next
  // call.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = modules::sqlstore::New(*db_);
    reg_ = New({.store = store_,
                .enabled = [this](const Context&, std::string_view m) {
                  ++enabled_calls_;
                  return !disabled_.contains(std::string(m));
                },
                .bus = bus_,
                .now = [] { return FromUnixMilli(1700000000000); },
                .origin = [this](const Context&, std::string_view m) {
                  ++origin_calls_;
                  // Only a.mod has an origin; for other modules the empty one leaves module_name
                  // and module_source out of the summary.
                  return m == "a.mod" ? Origin{"Module A", "official"} : Origin{};
                }});
  }
  void Add(std::vector<Decl> decls) { reg_->Add(std::make_shared<FakeProvider>(std::move(decls))); }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. If the list fails,
  // the test is marked failed and goes on with an empty one. The error is read only in that case.
  std::vector<std::string> Listed(std::string_view client, const identity::Principal& who, int version = 2) {
    Result<std::vector<Summary>> l = reg_->List(ctx_, client, version, "fr", who);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? Names(*l) : std::vector<std::string>{};
  }
  // Writes a setting directly, without the checks made by Choose and without an author, so a test
  // can plant values Choose would refuse.
  void Store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->Put(ctx_, {{key, value}}, std::nullopt, Now()));
  }

  Context ctx_;
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<modules::sqlstore::Store> store_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  // Empty at first, so each module counts as enabled until a test adds its id.
  std::set<std::string> disabled_;
  std::atomic<int> enabled_calls_ = 0, origin_calls_ = 0;
  // Declared after what its callbacks and store rely on, since members are destroyed in reverse
  // order.
  std::shared_ptr<Registry> reg_;
  identity::Principal admin_ = Person("admin");
  // Has none of the policy's permissions, so it sees only what is open to everyone.
  identity::Principal member_ = Person("adult");
};

TEST_F(RegistryTest, ProvidersAndTheirDeclarations) {
  // Declarations of another module id, or with a bad name, are dropped; the provider is
  // registered under the first declaration's module.
  Add({D("b.mod", "queue"), D("a.mod", "stolen"), D("b.mod", "Bad Name"), D("b.mod", "alpha")});
  Add({D("a.mod", "home")});
  // Sorted by module and then by name, not by order of arrival: b.mod was added first, and
  // declared queue before alpha.
  EXPECT_EQ(Listed("web", admin_), (std::vector<std::string>{"a.mod/home", "b.mod/alpha", "b.mod/queue"}));

  // A provider that declares nothing changes nothing; a new one replaces the earlier.
  Add({});
  // The whole set of the module is replaced, not merged: home is gone afterwards.
  Add({D("a.mod", "other")});
  EXPECT_EQ(Listed("web", admin_), (std::vector<std::string>{"a.mod/other", "b.mod/alpha", "b.mod/queue"}));
  reg_->Remove("b.mod");
  // Removing a module that was never added does nothing.
  reg_->Remove("never.added");
  EXPECT_EQ(Listed("web", admin_), (std::vector<std::string>{"a.mod/other"}));
  EXPECT_TRUE(reg_->Find("a.mod", "other"));
  EXPECT_FALSE(reg_->Find("b.mod", "queue"));
}

TEST_F(RegistryTest, SummariesOfTheList) {
  Decl d = D("a.mod", "home");
  // Below the five-second minimum, so the summary reports 5; a declared 0, as in bare, stays 0.
  d.refresh_s = 3;
  d.icon_paths = {"M0 0h24v24H0z"};
  Decl long_label = D("a.mod", "long");
  // One character over the limit of 60: the list shows 59 of them and an ellipsis.
  long_label.label = {{"fr", std::string(61, 'x')}};
  // Not a valid icon name, so the list shows "info" in its place.
  long_label.icon = "Bad Icon";
  Decl bare = D("c.mod", "bare");
  // Without any label the surface's own name is shown.
  bare.label = {};
  Add({d, long_label});
  Add({bare});
  Result<std::vector<Summary>> l = reg_->List(ctx_, "web", 2, "fr-FR", admin_);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  // Compared as text, which fixes the order of the keys too. icon_paths appears only because this
  // declaration has one; the bare summary below has none.
  EXPECT_EQ((*l)[0].dump(),
            R"({"module":"a.mod","module_name":"Module A","module_source":"official","name":"home","placement":"nav",)"
            R"("label":"Libellé","icon":"star","icon_paths":["M0 0h24v24H0z"],"refresh_s":5})");
  EXPECT_EQ((*l)[1]["label"], std::string(59, 'x') + "…");
  EXPECT_EQ((*l)[1]["icon"], "info");
  EXPECT_EQ((*l)[2].dump(), R"({"module":"c.mod","name":"bare","placement":"nav","label":"bare","icon":"star","refresh_s":0})");
  // Origin and the enabled test are asked once per module.
  EXPECT_EQ(origin_calls_, 2);
  // Three surfaces but two modules, so two calls.
  EXPECT_EQ(enabled_calls_, 2);

  // Administrators see the icon as declared.
  Result<std::vector<AdminSurface>> a = reg_->Admin(ctx_, "a.mod", "fr");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[1]["name"], "long");
  EXPECT_EQ((*a)[1]["icon"], "Bad Icon");
}

TEST_F(RegistryTest, Labels) {
  struct Case {
    std::map<std::string, std::string> labels;
    std::string locale, want;
  };
  // The language is compared without regard to case or region, after a hyphen or an underscore. An
  // empty label in the asked language is passed over. The map is sorted by key, so its first
  // language is the alphabetical one: de before es.
  const std::vector<Case> cases = {
      {{{"fr", "Fr"}, {"en", "En"}}, "en_US", "En"},
      {{{"fr", "Fr"}, {"en", "En"}}, "FR-ca", "Fr"},
      {{{"en", "En"}}, "de-DE", "En"},
      {{{"de", "De"}}, "it", "De"},
      {{{"de", ""}, {"es", "Es"}}, "it", ""},  // the first language's, even empty
      {{{"fr", ""}, {"en", "En"}}, "fr", "En"},
      {{}, "fr", "name"},
  };
  for (const Case& c : cases) {
    Decl d = D("a.mod", "name");
    d.label = c.labels;
    EXPECT_EQ(Label(c.locale, d), c.want) << c.locale;
  }
}

TEST_F(RegistryTest, WhoSeesWhat) {
  Decl since3 = D("a.mod", "since3");
  since3.since = 3;
  Decl since3_essential = D("a.mod", "since3e");
  since3_essential.since = 3;
  // An essential surface is listed for older clients too: since3e shows at version 2, where since3
  // does not.
  since3_essential.essential = true;
  Decl since0 = D("a.mod", "since0");
  since0.since = 0;
  // Declared for web but switched off there, so it appears in none of the lists below.
  Decl off = D("a.mod", "off", "everyone", {{"web", false}});
  Add({since3, since3_essential, since0, off, D("a.mod", "admins", "admins"), D("a.mod", "dl", "downloads_allowed"),
       D("a.mod", "tv", "live_tv_allowed")});
  Add({D("b.mod", "other")});

  EXPECT_EQ(Listed("web", admin_, 2),
            (std::vector<std::string>{"a.mod/admins", "a.mod/dl", "a.mod/since0", "a.mod/since3e", "a.mod/tv", "b.mod/other"}));
  // Version 3 adds just since3 to the list above.
  EXPECT_EQ(Listed("web", admin_, 3), (std::vector<std::string>{"a.mod/admins", "a.mod/dl", "a.mod/since0", "a.mod/since3",
                                                               "a.mod/since3e", "a.mod/tv", "b.mod/other"}));
  // Since 0 reads as 1.
  EXPECT_EQ(reg_->Find("a.mod", "since0")->decl.since, 1);
  // A quick-unlocked administrator is a member with the account's policy.
  EXPECT_EQ(Listed("web", Person("admin", /*downloads=*/true, false, /*quick=*/true)),
            (std::vector<std::string>{"a.mod/dl", "a.mod/since0", "a.mod/since3e", "b.mod/other"}));
  EXPECT_EQ(Listed("web", Person("adult", false, /*live_tv=*/true)),
            (std::vector<std::string>{"a.mod/since0", "a.mod/since3e", "a.mod/tv", "b.mod/other"}));
  // A disabled module's surfaces are hidden.
  disabled_.insert("b.mod");
  EXPECT_EQ(Listed("web", member_), (std::vector<std::string>{"a.mod/since0", "a.mod/since3e"}));

  // Visible tells nothing of why.
  EXPECT_TRUE(reg_->Visible(ctx_, "web", 2, "a.mod", "since0", member_));
  // Five different reasons: too old a client, the wrong audience, switched off, not declared, and
  // a disabled module. The caller gets the same error for each, so it cannot learn that a hidden
  // surface exists.
  for (auto [client, version, name] : std::vector<std::tuple<std::string, int, std::string>>{
           {"web", 2, "since3"}, {"web", 2, "admins"}, {"web", 2, "off"}, {"web", 2, "nothing"}, {"web", 2, "other"}}) {
    Result<Declared> v = reg_->Visible(ctx_, client, version, name == "other" ? "b.mod" : "a.mod", name, member_);
    ASSERT_FALSE(v) << name;
    EXPECT_TRUE(Is(v.error(), kErrNotFound)) << name;
    EXPECT_EQ(ErrorCodeOf(v.error()), "not_found");
  }
}

TEST_F(RegistryTest, MobileStandsInThroughWeb) {
  // both says nothing of mobile and so follows web; tvonly has no web entry to follow; nomobile
  // says no itself, which wins over web.
  Add({D("a.mod", "both", "everyone", {{"web", true}}), D("a.mod", "tvonly", "everyone", {{"tv", true}}),
       D("a.mod", "nomobile", "everyone", {{"web", true}, {"mobile", false}})});
  EXPECT_EQ(Listed("mobile", member_), (std::vector<std::string>{"a.mod/both"}));

  Result<AdminSurface> a = reg_->Choose(ctx_, "a.mod", "both", "mobile", std::optional<bool>(false), std::nullopt,
                                        admin_.account_id, "fr");
  ASSERT_TRUE(a) << a.error().Message();
  // tv is left out because the surface does not declare it, while mobile is shown with the default
  // it takes from web.
  EXPECT_EQ((*a)["clients"].dump(),
            R"({"web":{"enabled":true,"audience":"everyone","default":{"enabled":true,"audience":"everyone"}},)"
            R"("mobile":{"enabled":false,"audience":"everyone","default":{"enabled":true,"audience":"everyone"}}})");
  // The key is made of the module, the surface and the client, and the value holds only the part
  // that was chosen.
  EXPECT_EQ(store_->Settings(ctx_, "surface.").value(),
            (std::map<std::string, std::string>{{"surface.a.mod/both/mobile", R"({"enabled":false})"}}));
  EXPECT_EQ(Listed("mobile", member_), (std::vector<std::string>{}));
  // A choice for mobile does not reach back to web.
  EXPECT_EQ(Listed("web", member_), (std::vector<std::string>{"a.mod/both", "a.mod/nomobile"}));

  // With neither a mobile nor a web entry there is nothing to switch on, so this is a validation
  // error and not a missing surface.
  Result<AdminSurface> refused = reg_->Choose(ctx_, "a.mod", "tvonly", "mobile", std::optional<bool>(true),
                                              std::nullopt, admin_.account_id, "fr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "this surface is not offered on \"mobile\"");
  EXPECT_EQ(ErrorCodeOf(refused.error()), "validation_failed");
  // A surface that is not declared gives kErrNotFound, even when the call asks for no change.
  refused = reg_->Choose(ctx_, "a.mod", "missing", "web", std::nullopt, std::nullopt, admin_.account_id, "fr");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrNotFound));
}

TEST_F(RegistryTest, ChoicesOfAudienceOnlyNarrow) {
  Add({D("a.mod", "secret", "admins"), D("a.mod", "dl", "downloads_allowed"), D("a.mod", "open")});

  // A surface declared for administrators can stay only with them, so the message offers that
  // single audience.
  Result<AdminSurface> refused = reg_->Choose(ctx_, "a.mod", "secret", "web", std::nullopt,
                                              std::optional<std::string>("everyone"), admin_.account_id, "fr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "audience: one of [admins]");
  EXPECT_EQ(ErrorCodeOf(refused.error()), "validation_failed");
  // The refused choice wrote nothing.
  EXPECT_TRUE(store_->Settings(ctx_, "surface.").value().empty());

  // A stored wider audience (damage, or an older declaration) is ignored; so is a value that
  // is no choice.
  Store("surface.a.mod/dl/web", R"({"audience":"everyone"})");
  Store("surface.a.mod/open/web", R"({"enabled":"yes"})");
  Store("surface.a.mod/open/tv", "[1]");
  identity::Principal downloader = Person("adult", /*downloads=*/true);
  // dl stays hidden from a member without the permission despite the stored "everyone", and open
  // stays visible because "yes" is not a boolean.
  EXPECT_EQ(Listed("web", member_), (std::vector<std::string>{"a.mod/open"}));
  EXPECT_EQ(Listed("web", downloader), (std::vector<std::string>{"a.mod/dl", "a.mod/open"}));
  Result<std::vector<AdminSurface>> all = reg_->Admin(ctx_, "", "fr");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // An empty module id asks for all modules. The permission for downloads can be narrowed only to
  // administrators, not swapped for the one for live TV, so audiences has two entries. The values
  // shown are the declared ones, not the stored wider audience.
  EXPECT_EQ((*all)[0].dump(),
            R"({"module":"a.mod","name":"dl","placement":"nav","label":"Libellé","icon":"star","module_enabled":true,)"
            R"("audiences":["downloads_allowed","admins"],"clients":{"tv":{"enabled":true,"audience":"downloads_allowed",)"
            R"("default":{"enabled":true,"audience":"downloads_allowed"}},"web":{"enabled":true,"audience":"downloads_allowed",)"
            R"("default":{"enabled":true,"audience":"downloads_allowed"}},"mobile":{"enabled":true,"audience":"downloads_allowed",)"
            R"("default":{"enabled":true,"audience":"downloads_allowed"}}}})");
  // A surface open to everyone can be narrowed to any of the other three audiences.
  EXPECT_EQ((*all)[1]["audiences"], json({"everyone", "downloads_allowed", "live_tv_allowed", "admins"}));

  // Narrowing works, and an administrator's choice hides it from the member.
  ASSERT_TRUE(reg_->Choose(ctx_, "a.mod", "open", "web", std::nullopt, std::optional<std::string>("live_tv_allowed"),
                           admin_.account_id, "fr"));
  EXPECT_EQ(Listed("web", member_), (std::vector<std::string>{}));
  // The same surface is still there for a member whose policy allows live TV.
  EXPECT_EQ(Listed("web", Person("adult", false, true)), (std::vector<std::string>{"a.mod/open"}));
}

TEST_F(RegistryTest, ChooseStoresMergesDeletesAndAnnounces) {
  Add({D("a.mod", "home")});
  // Subscribed before the first choice; the events are read together at the end of the test.
  auto sub = bus_->Subscribe(0).sub;
  const std::string key = "surface.a.mod/home/tv";

  // The enabled part alone, written by the administrator at the registry's clock.
  ASSERT_TRUE(reg_->Choose(ctx_, "a.mod", "home", "tv", std::optional<bool>(false), std::nullopt, admin_.account_id, "fr"));
  dbgen::Setting row = dbgen::GetSetting(ctx_, db_->Reader(), key).value();
  EXPECT_EQ(row.value, R"({"enabled":false})");
  // The time comes from the clock given to the registry in SetUp, not from the system.
  EXPECT_EQ(row.updated_at, 1700000000000);
  EXPECT_EQ(row.updated_by, sqlitedb::Bytes(admin_.account_id.Raw().begin(), admin_.account_id.Raw().end()));

  // Then the audience alone keeps the stored enabled part.
  Result<AdminSurface> a = reg_->Choose(ctx_, "a.mod", "home", "tv", std::nullopt, std::optional<std::string>("admins"),
                                        admin_.account_id, "en");
  ASSERT_TRUE(a);
  // The stored value is merged: the earlier part is kept and the new one added.
  EXPECT_EQ(dbgen::GetSetting(ctx_, db_->Reader(), key).value().value, R"({"enabled":false,"audience":"admins"})");
  EXPECT_EQ((*a)["label"], "Label");
  EXPECT_EQ((*a)["clients"]["tv"].dump(),
            R"({"enabled":false,"audience":"admins","default":{"enabled":true,"audience":"everyone"}})");

  // The enabled part back to the declaration keeps the audience; both back deletes the row.
  ASSERT_TRUE(reg_->Choose(ctx_, "a.mod", "home", "tv", std::optional<std::optional<bool>>(std::in_place), std::nullopt,
                           admin_.account_id, "fr"));
  EXPECT_EQ(dbgen::GetSetting(ctx_, db_->Reader(), key).value().value, R"({"audience":"admins"})");
  a = reg_->Choose(ctx_, "a.mod", "home", "tv", std::optional<std::optional<bool>>(std::in_place),
                   std::optional<std::optional<std::string>>(std::in_place), admin_.account_id, "fr");
  ASSERT_TRUE(a);
  // Once no part is left the row itself is gone, rather than staying as an empty object.
  EXPECT_TRUE(store_->Settings(ctx_, "surface.").value().empty());
  EXPECT_EQ((*a)["clients"]["tv"].dump(),
            R"({"enabled":true,"audience":"everyone","default":{"enabled":true,"audience":"everyone"}})");

  // Each choice announced to administrators on "modules", then to everyone on "surface".
  for (int i = 0; i < 4; ++i) {
    std::optional<events::Event> m = sub->TryNext();
    std::optional<events::Event> s = sub->TryNext();
    ASSERT_TRUE(m && s);
    EXPECT_EQ(m->topic + " " + m->type + " " + m->data->dump(), "modules updated {}");
    // The two audiences differ: the "modules" event is for administrators only.
    EXPECT_TRUE(m->audience.admins && !m->audience.everyone);
    EXPECT_EQ(s->topic + " " + s->type + " " + s->data->dump(), R"(surface updated {"module":"a.mod","name":"home"})");
    EXPECT_TRUE(s->audience.everyone);
  }
  EXPECT_FALSE(sub->TryNext());
}

TEST_F(RegistryTest, AFailingStoreFailsWithItsOwnError) {
  // Sets nothing but the store, so a failure below can only come from there.
  auto reg = New({.store = std::make_shared<BrokenStore>()});
  reg->Add(std::make_shared<FakeProvider>(std::vector<Decl>{D("a.mod", "home")}));
  Result<std::vector<Summary>> l = reg->List(ctx_, "web", 2, "fr", admin_);
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), BrokenStore::kBroken));
  Result<std::vector<AdminSurface>> a = reg->Admin(ctx_, "", "fr");
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), BrokenStore::kBroken));
  // Choose returns the store's error as well, rather than reporting a choice it could not save.
  Result<AdminSurface> c = reg->Choose(ctx_, "a.mod", "home", "web", std::optional<bool>(true), std::nullopt,
                                       admin_.account_id, "fr");
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), BrokenStore::kBroken));
  // A failing store must not look like a hidden surface: the result is the store's error, not
  // kErrNotFound.
  Result<Declared> v = reg->Visible(ctx_, "web", 2, "a.mod", "home", admin_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), BrokenStore::kBroken));
  // Without a bus or an enabled test, every module counts as enabled and nothing is sent.
  Result<std::vector<AdminSurface>> none = New({.store = store_})->Admin(ctx_, "", "fr");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quillmere::surfaces
