// What a link shares and who sees what it brings, over a small catalogue: grants under the
// owner's rights, viewers, the received libraries, whether an account sees a title, and
// the store's lookups of origins, twins, ids and files.
#include <gtest/gtest.h>

#include <map>

#include "base/url.h"
#include "federation/catalog.h"
#include "federation/peer.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "keys.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::federation {
namespace {

using testkeys::KeyOf;
using testkeys::PubOf;

// The household: principals by account, an absent one for a disabled account.
class House final : public Accounts {
 public:
  // An account missing from the map gets an empty name, so a test can drop someone without every
  // call failing.
  std::string DisplayName(const Context&, const id::ID& a) override {
    auto it = people.find(a);
    return it == people.end() ? "" : it->second.display_name;
  }
  Result<std::vector<Member>> Household(const Context&) override { return std::vector<Member>{}; }
  // A missing account is a success holding an empty optional, not an error: the service can tell a
  // person who is gone from a lookup that failed. GrantsFollowTheOwnersRights relies on it by
  // erasing the owner.
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID& a) override {
    auto it = people.find(a);
    if (it == people.end()) return std::optional<identity::Principal>();
    return std::optional<identity::Principal>(it->second);
  }
  // Filled by Person() and edited directly by tests. What is erased here is absent from the
  // service's next lookup, since both hold the same House.
  std::map<id::ID, identity::Principal> people;
};

// Fixture for the tests below and base of Catalogue. It sets up three people, one link held by the
// adult owner, and one library received over that link with two films, then builds a Service on
// the same store. Tests go through the service or straight to the store, and change rows with
// Exec.
class Sharing : public testing::CatalogFixture {
 protected:
  // A received library: Films 4K comes from a linked server.
  static constexpr int kHeat = 100, kRonin = 101;

  // The order matters. The base class opens the database, the store needs it, people must exist
  // before the right to link or a link names them, and the received rows need link_.id.
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = sqlstore::New(db());
    admin_ = Person(1, "admin", "none");
    owner_ = Person(2, "adult", "none");
    child_ = Person(3, "child", "12");
    EXPECT_TRUE(store_->SetAllowed(ctx_, owner_.account_id, true, FromUnixMilli(1)));  // may link
    // This has to be the first link made: NewLink numbers its keys from 10, and Catalogue::Get
    // signs with KeyOf(10) as the server at the other end of this link.
    link_ = NewLink(owner_.account_id, "", "Bob", "Chez Bob");
    // Turns the fixture's second film library into a received one: its source gets a federation
    // root instead of a folder, and the next statement ties the library to the link at level view.
    Exec("UPDATE library_sources SET root_path = 'federation:x' WHERE id = " + Lit(kFilms2Src));
    Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES "
                 "(%s, x'%s', %s, 'Films de Bob', 'view')",
                 Lit(kFilms2), Hex(link_.id), Lit(900)));
    // The last argument is the minimum age. WhoSeesATitle leaves it out to get a title of unknown
    // age.
    AddWork(kHeat, kFilms2, kFilms2Src, "movie", "Heat", "1995", 0, "12");
    AddWork(kRonin, kFilms2, kFilms2Src, "movie", "Ronin", "1998", 0, "16");
    // Heat has a level of its own, copy. Ronin's is empty and falls back to its library's view.
    // Several tests check both paths.
    RemoteRow("item", kHeat, 901, "copy");
    RemoteRow("item", kRonin, 902, "");
    svc_ = Service::New(store_, Opts()).value();
  }

  // Two lower-case digits a byte, to be put inside an x'...' blob literal in the SQL of these
  // tests.
  static std::string Hex(const id::ID& id) {
    std::string out;
    for (uint8_t b : id.Raw()) out += Sprintf("%02x", b);
    return out;
  }
  // Creates the account in both places that must agree, the database and the House. The id is 200
  // + n, so each person in a test needs a different n; SetUp takes 1 to 3. The peer field stays
  // empty, which marks someone acting for themselves and not through a link.
  identity::Principal Person(int n, std::string role, std::string age_limit) {
    identity::Principal p;
    p.account_id = Id(200 + n);
    p.role = role;
    p.display_name = "Personne " + std::to_string(n);
    p.policy.age_limit = std::move(age_limit);
    EXPECT_TRUE(testing::InsertAccount(ctx_, db().Writer(), p.account_id.Bytes(), role));
    house_->people[p.account_id] = p;
    return p;
  }
  // Gives each link its own peer key, from KeyOf(10), KeyOf(11) and so on. The owner must already
  // exist and be allowed to link. Since links_ goes up here, a caller reading it afterwards gets
  // the number of links made so far.
  Link NewLink(const id::ID& owner, std::string label, std::string account, std::string name) {
    Link l;
    l.id = id::New();
    l.account_id = owner;
    l.peer_key = PubOf(KeyOf(static_cast<uint8_t>(10 + links_++)));
    l.peer_link_id = id::New();
    l.peer_name = std::move(name);
    l.peer_account = std::move(account);
    l.label = std::move(label);
    l.created_at = FromUnixMilli(1);
    EXPECT_TRUE(store_->CreateLink(ctx_, l));
    return l;
  }
  // Maps a remote id to a local one, for link_ only, so it cannot be used before SetUp has made
  // that link. An empty level means the title has none of its own.
  void RemoteRow(std::string_view kind, int local, int remote, std::string_view level) {
    Exec(Sprintf("INSERT INTO federation_ids (link_id, kind, remote_id, local_id, level) VALUES "
                 "(x'%s', '%s', %s, %s, '%s')",
                 Hex(link_.id), kind, Lit(remote), Lit(local), level));
  }
  // Fresh options for each call, over the same House. The callback keeps a pointer to the fixture,
  // so a service built from them must not outlive the test.
  Options Opts() {
    Options o;
    o.key = KeyOf(1);
    o.accounts = house_;
    // Everyone sees the films and the series; the owner also the received films.
    o.visible = [this](const Context&, const identity::Principal& p) -> Result<std::vector<id::ID>> {
      // Works on the fixture's current members at every call, so libraries added to extra_ after
      // the service was built count at once.
      std::vector<id::ID> libs = {Id(kFilms), Id(kSeries)};
      // The received films show only when the owner acts in person. When the principal stands for
      // a link, peer is set and they drop out, so what came from one server is not offered to
      // another.
      if (p.account_id == owner_.account_id && p.peer.empty()) libs.push_back(Id(kFilms2));
      if (p.account_id == owner_.account_id) libs.insert(libs.end(), extra_.begin(), extra_.end());
      return libs;
    };
    return o;
  }

  std::shared_ptr<sqlstore::Store> store_;
  // Shared with the service through Opts(), which is why a change to people takes effect without
  // building the service again.
  std::shared_ptr<House> house_ = std::make_shared<House>();
  identity::Principal admin_, owner_, child_;
  Link link_;
  // Number of links made; it also picks the next peer key, and StoreLookups derives its library
  // ids from it.
  int links_ = 0;
  std::vector<id::ID> extra_;  // more libraries the owner sees
  // Declared last, so it is destroyed first, while the members its visible callback reads still
  // exist.
  std::shared_ptr<Service> svc_;
};

TEST_F(Sharing, StoreLookups) {
  // Received libraries: the level rises to the best title's; an empty one keeps its own.
  Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (" + Lit(5) +
       ", 'Vide', 'series', 1, 1)");
  // A second received library, with no titles. Its stored level play has to come back unchanged,
  // as there is no title to raise it.
  Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES "
               "(%s, x'%s', %s, 'Autres', 'play')",
               Lit(5), Hex(link_.id), Lit(903)));
  std::vector<ReceivedLibrary> received = store_->ReceivedLibraries(ctx_, link_.id).value();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].name, "Autres");  // by name
  EXPECT_EQ(received[0].level.String(), "play");
  EXPECT_EQ(received[0].items, 0);
  EXPECT_EQ(received[1].library_id, Id(kFilms2));
  EXPECT_EQ(received[1].kind, "movies");
  // Stored as view, raised by Heat's own copy; Ronin's empty level does not pull it down.
  EXPECT_EQ(received[1].level.String(), "copy");
  EXPECT_EQ(received[1].items, 2);

  // Origins: the label, else the peer's account, else its server name.
  struct OriginCase {
    std::string label, account, shown;
  };
  const std::vector<OriginCase> origin_cases = {
      {"Chez les Martin", "Bob", "Chez les Martin"}, {"", "Bob", "Bob"}, {"", "", "Serveur de Bob"}};
  for (const OriginCase& c : origin_cases) {
    // SetUp already made one link, so after this call links_ is 2 on the first pass. That pass
    // uses library 42 and remote id 912, and the next ones count up, which keeps the ids apart.
    Link other = NewLink(owner_.account_id, c.label, c.account, "Serveur de Bob");
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'L%d', 'movies', 1, 1)",
                 Lit(40 + links_), links_));
    Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES "
                 "(%s, x'%s', %s, 'L', 'view')",
                 Lit(40 + links_), Hex(other.id), Lit(910 + links_)));
    auto origins = store_->Origins(ctx_).value();
    // Origins are keyed by the local library id, and at() throws if the library just inserted is
    // missing from the answer.
    const catalog::Origin& o = origins.at(Id(40 + links_));
    EXPECT_EQ(o.peer_name, c.shown) << c.label << "/" << c.account;
    EXPECT_EQ(o.server, "Serveur de Bob");
    EXPECT_EQ(o.link_id, id::Encode("lnk", other.id));
  }

  // Twins: provider keys, the id-title key, the title key of a work without ids, levels.
  Exec(Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES "
               "(%s, %s, 'tmdb', '194'), (%s, %s, 'imdb', 'tt0211915')",
               Lit(kAmelie), Lit(kFilms), Lit(kAmelie), Lit(kFilms)));
  // The rows are compared without relying on the order in which the store returns keys, and a
  // duplicate row would still show up as an extra entry.
  std::multimap<std::string, std::string> twins;  // key -> level
  const std::vector<catalog::Twin> rows = store_->Twins(ctx_, {Id(kFilms), Id(kFilms2)}).value();
  for (const catalog::Twin& t : rows) twins.emplace(t.key, t.level);
  // Amélie has two provider ids, so it gives one key for each plus an idtitle key. The received
  // films have none and give a plain title key. Titles are lower-cased in the keys. The level is
  // empty for a local work, Heat's own for Heat, and the library's view for Ronin.
  const std::multimap<std::string, std::string> want = {
      {"tmdb:194", ""}, {"imdb:tt0211915", ""}, {"idtitle:movie:amélie:2001", ""},
      {"title:movie:heat:1995", "copy"}, {"title:movie:ronin:1998", "view"}};
  EXPECT_EQ(twins, want);

  // Ids and files.
  Remote r = store_->RemoteOf(ctx_, "item", Id(kHeat)).value();
  EXPECT_EQ(r.link_id, link_.id);
  EXPECT_EQ(r.remote_id, Id(901));
  EXPECT_EQ(r.level, "copy");
  EXPECT_TRUE(Is(store_->RemoteOf(ctx_, "item", Id(kAmelie)).error(), kErrNotFound));
  // The reverse lookup of RemoteOf. The kind is part of the key: remote id 902 is known as an
  // item, so asking for it as a file finds nothing.
  EXPECT_EQ(store_->LocalOf(ctx_, link_.id, "item", Id(902)).value(), Id(kRonin));
  EXPECT_TRUE(Is(store_->LocalOf(ctx_, link_.id, "file", Id(902)).error(), kErrNotFound));
  // In the fixture, the file of work n has the id n + kFileOf.
  EXPECT_EQ(store_->FileStateOf(ctx_, Id(kHeat + kFileOf)).value().item_id, Id(kHeat));

  struct FileCase {
    std::string name;
    int file;
    std::string level;  // empty: not_found
    bool source;
  };
  // Only the episode added next matters to the cases below: its file row exists, but the source
  // holding it cannot be reached.
  Exec("UPDATE library_sources SET state = 'unavailable' WHERE id = " + Lit(kSeriesSrc));
  AddChild(300, kSeries, kSeriesSrc, kSeason1, kKaamelott, "episode", 9);
  const std::vector<FileCase> files = {
      {"a received work's own level", kHeat + kFileOf, "copy", false},
      {"the received library's level", kRonin + kFileOf, "view", false},
      {"a local file", kAmelieFile, "", true},
      {"a file on an unavailable source", 300 + kFileOf, "", false},
  };
  // The two lookups answer different questions. LevelOfFile finds only received files, so a local
  // file gives not found. FileSource finds only files that can be read from a local folder, so
  // received ones give nothing. A file on an unavailable source fails both.
  for (const FileCase& c : files) {
    Result<Level> level = store_->LevelOfFile(ctx_, Id(c.file));
    EXPECT_EQ(level ? level->String() : "", c.level) << c.name;
    if (!level) {
      EXPECT_TRUE(Is(level.error(), kErrNotFound)) << c.name;
    }
    Result<SourceFile> src = store_->FileSource(ctx_, Id(c.file));
    EXPECT_EQ(src.has_value(), c.source) << c.name;
    if (src) {
      EXPECT_EQ(src->root + "/" + src->rel_path, "/m/Amelie (2001)/amelie.mkv") << c.name;
    }
  }
}

TEST_F(Sharing, WhoSeesATitle) {
  // Four films in a library the owner sees, with minimum ages 0, 12, 16 and none, so that only the
  // age decides what each case returns.
  AddWork(110, kFilms, kFilmsSrc, "movie", "Pour tous", "2000", 0, "0");
  AddWork(112, kFilms, kFilmsSrc, "movie", "Douze", "2000", 0, "12");
  AddWork(116, kFilms, kFilmsSrc, "movie", "Seize", "2000", 0, "16");
  AddWork(119, kFilms, kFilmsSrc, "movie", "Sans âge", "2000");
  struct Case {
    std::string limit;
    std::vector<int> seen;
  };
  // A title is seen when its age is at most the limit: under 12, the films for 0 and 12 pass and
  // the one for 16 does not. An unknown age passes only when there is no limit. The limit all lets
  // through just the film for age 0.
  const std::vector<Case> cases = {
      {"none", {110, 112, 116, 119}},
      {"16", {110, 112, 116}},
      {"12", {110, 112}},
      {"10", {110}},
      {"all", {110}},
      {"douze", {110}},  // a text no policy should hold: the strictest limit, never none
  };
  for (const Case& c : cases) {
    // A copy, so the owner's own policy stays at none for the checks after the loop.
    identity::Principal p = owner_;
    p.policy.age_limit = c.limit;
    std::vector<int> seen;
    for (int item : {110, 112, 116, 119})
      if (svc_->Sees(ctx_, p, Id(item)).value()) seen.push_back(item);
    EXPECT_EQ(seen, c.seen) << c.limit;
  }
  // An episode is judged by its series; a library not seen hides everything.
  EXPECT_TRUE(svc_->Sees(ctx_, owner_, Id(kEp101)).value());
  EXPECT_FALSE(svc_->Sees(ctx_, owner_, Id(kVacances)).value());
  // An id that matches no title is answered with false, not with an error, the same answer as for
  // a hidden title.
  EXPECT_FALSE(svc_->Sees(ctx_, owner_, id::New()).value());
}

TEST_F(Sharing, GrantsFollowTheOwnersRights) {
  // The principal is whoever makes the change; the link is the owner's in every call. The two can
  // differ, and the tests below depend on that.
  auto put = [&](const identity::Principal& p, std::vector<Grant> g) { return svc_->PutGrants(ctx_, p, link_.id, g); };
  auto lib = [](int n, std::string level) { return Grant{"library", Id(n), std::move(level)}; };
  auto item = [](int n, std::string level) { return Grant{"item", Id(n), std::move(level)}; };
  struct Case {
    std::string name;
    std::vector<Grant> grants;
    std::string message;  // empty: accepted
  };
  // The cases run in order on one link. The accepted ones come first, so the check after the loop
  // can show that the refused ones left the second case's two grants in place.
  const std::vector<Case> cases = {
      {"a library and a title", {lib(kFilms, "play"), item(kKaamelott, "view")}, ""},
      {"a title withheld at none", {lib(kFilms, "copy"), item(kAmelie, "none")}, ""},
      {"a library and a title of the same id", {lib(kFilms, "view"), item(kFilms, "view")}, "unknown title"},
      {"the same library twice", {lib(kFilms, "view"), lib(kFilms, "copy")}, "a library or a title is shared twice"},
      {"an episode", {item(kEp101, "view")}, "a title is not a film or a series the link's owner sees"},
      {"a season", {item(kSeason1, "view")}, "a title is not a film or a series the link's owner sees"},
      {"a received title", {item(kHeat, "view")}, "a title is not a film or a series the link's owner sees"},
      {"a received library", {lib(kFilms2, "view")}, "a library is not one the link's owner sees"},
      {"a library the owner does not see", {lib(kVideos, "view")}, "a library is not one the link's owner sees"},
      {"an unknown title", {item(999, "view")}, "unknown title"},
      {"an unknown level", {lib(kFilms, "watch")}, "unknown scope or level"},
  };
  for (const Case& c : cases) {
    // The administrator cannot see kVideos through the owner either: the refusals speak of what
    // the link's owner sees, whoever asks.
    Status st = put(admin_, c.grants);  // an administrator, under the owner's rights
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      // Each accepted call replaces the whole set. The first two cases hold two grants each, and
      // after the second there are two, not four.
      EXPECT_EQ(svc_->Grants(ctx_, owner_, link_.id).value().size(), c.grants.size()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(svc_->Grants(ctx_, owner_, link_.id).value().size(), 2u);  // the refusals wrote nothing
  // An empty list is accepted and removes every grant.
  ASSERT_TRUE(put(owner_, {}));
  EXPECT_TRUE(svc_->Grants(ctx_, owner_, link_.id).value().empty());

  // 2,000 shares, not one more.
  for (int i = 0; i < 2'001; ++i) extra_.push_back(id::New());
  // The owner sees all 2,001 of these libraries, so the last refusal can come only from the number
  // of shares and not from a library out of sight.
  std::vector<Grant> many;
  for (int i = 0; i < 2'000; ++i) many.push_back({"library", extra_[i], "view"});
  EXPECT_TRUE(put(owner_, many));
  many.push_back({"library", extra_[2'000], "view"});
  EXPECT_EQ(put(owner_, many).error().Message(), "too many shares on one link");

  // Whose link it is matters: a child may not link at all, another adult is told nothing.
  EXPECT_TRUE(Is(svc_->Grants(ctx_, child_, link_.id).error(), kErrForbidden));
  identity::Principal stranger = Person(4, "adult", "none");
  // The stranger may link, so only the ownership of this link is tested. The answer is not found
  // and not forbidden, which would confirm that the link exists.
  ASSERT_TRUE(store_->SetAllowed(ctx_, stranger.account_id, true, FromUnixMilli(1)));
  EXPECT_TRUE(Is(svc_->Grants(ctx_, stranger, link_.id).error(), kErrNotFound));
  // An owner gone from the household shares nothing.
  house_->people.erase(owner_.account_id);
  EXPECT_TRUE(Is(put(admin_, {lib(kFilms, "view")}).error(), kErrForbidden));
}

TEST_F(Sharing, ViewersAndWhatTheyReceive) {
  identity::Principal other = Person(5, "adult", "none");
  ASSERT_TRUE(svc_->SetViewers(ctx_, owner_, link_.id, {owner_.account_id, child_.account_id, other.account_id}));
  EXPECT_EQ(svc_->Viewers(ctx_, owner_, link_.id).value().size(), 2u);  // the owner is dropped
  EXPECT_EQ(svc_->SetViewers(ctx_, owner_, link_.id, {id::New()}).error().Message(), "unknown account");
  // The limit applies to the list as sent, before duplicates are merged: these 201 entries name
  // only two accounts and are still too many.
  std::vector<id::ID> crowd(201, other.account_id);
  crowd[0] = owner_.account_id;
  EXPECT_EQ(svc_->SetViewers(ctx_, owner_, link_.id, crowd).error().Message(), "too many accounts");
  // Neither refused call touched the two viewers set at the start.
  EXPECT_EQ(svc_->Viewers(ctx_, owner_, link_.id).value().size(), 2u);

  // A child viewer sees what the link brought without being allowed to link.
  EXPECT_EQ(svc_->Received(ctx_, child_, link_.id).value().size(), 1u);
  // The new list replaces the old one, so the child loses access at once and the link reads as not
  // found. The administrator is no viewer, yet still sees what it brought.
  ASSERT_TRUE(svc_->SetViewers(ctx_, owner_, link_.id, {other.account_id}));
  EXPECT_TRUE(Is(svc_->Received(ctx_, child_, link_.id).error(), kErrNotFound));
  EXPECT_EQ(svc_->Received(ctx_, admin_, link_.id).value().size(), 1u);
}

TEST_F(Sharing, WhereATitleCameFrom) {
  // A local title is a normal answer with linked false, not an error.
  TitleSource local = svc_->ItemSource(ctx_, owner_, Id(kAmelie)).value();
  EXPECT_FALSE(local.linked);
  TitleSource heat = svc_->ItemSource(ctx_, owner_, Id(kHeat)).value();
  EXPECT_TRUE(heat.linked);
  EXPECT_EQ(heat.link.id, link_.id);
  EXPECT_EQ(heat.level.String(), "copy");
  // Someone who does not see the received library learns nothing of it.
  EXPECT_FALSE(svc_->ItemSource(ctx_, admin_, Id(kHeat)).value().linked);
}

// The catalogue served on a link.

TEST(CatalogPages, ATitleIsNeverSplit) {
  auto film = [](int n) { return CatalogItem{.id = "f" + std::to_string(n), .kind = "movie"}; };
  std::vector<CatalogItem> items;
  // The 500 films fill the first page exactly. The series and its 900 episodes must stay together,
  // so they make a page of 901, above the usual 500. The ten films after them start a third page.
  for (int i = 0; i < 500; ++i) items.push_back(film(i));
  items.push_back(CatalogItem{.id = "s", .kind = "series"});
  for (int i = 0; i < 900; ++i) items.push_back(CatalogItem{.id = "e" + std::to_string(i), .kind = "episode", .parent = "s"});
  for (int i = 0; i < 10; ++i) items.push_back(film(1000 + i));
  std::vector<size_t> sizes;
  for (const auto& p : CutPages(items)) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 901, 10}));
  EXPECT_EQ(CutPages({}).size(), 1u);  // nothing shared is still one page
}

// Adds to the fixture a direct export from the store, flat text forms of a catalogue for
// comparison, and signed requests through the service's peer handler.
class Catalogue : public Sharing {
 protected:
  // Asks the store directly, past the service's own checks. The received and the personal library
  // are passed in on purpose, so the tests can show that the store itself leaves them out. The
  // default age 99 acts as no limit: a title of unknown age is exported at 99 but not at 12.
  Catalog Export(std::vector<Grant> grants, int64_t age = 99) {
    return store_->Export(ctx_, {Id(kFilms), Id(kSeries), Id(kFilms2), Id(kVideos)}, grants, age).value();
  }
  // One string a title, as kind:title:level, in export order, so a mismatch in order, level or
  // content fails the same comparison.
  static std::vector<std::string> Titles(const Catalog& c) {
    std::vector<std::string> out;
    for (const CatalogItem& it : c.items) out.push_back(it.kind + ":" + it.title + ":" + it.level);
    return out;
  }
  static std::vector<std::string> Libraries(const Catalog& c) {
    std::vector<std::string> out;
    for (const CatalogLibrary& l : c.libraries) out.push_back(l.name + ":" + l.level);
    return out;
  }

  // A request of the link signed by the other server (now), through the whole peer API.
  struct Got {
    int status = 0;
    http::Header header;
    std::string body;
    // True when the answer's signature verifies with the service's key for this very request and
    // body.
    bool signed_ok = false;
    nlohmann::json json;
  };
  // Plays the other server in-process: builds the request, signs it for link_, runs the handler
  // and checks the answer's signature. A refusal is returned as a status like any other answer,
  // for the caller to check.
  Got Get(Service& svc, const std::string& target, const std::string& if_none_match = "") {
    http::Request r;
    r.method = "GET";
    r.target = target;
    r.url = ParseURL(target).value();
    r.remote_addr = "192.0.2.7:40000";
    r.ctx = ctx_;
    // The signature covers the exact target, query included, and an empty body. If-None-Match is
    // added afterwards and so is not part of what is signed.
    EXPECT_TRUE(Sign(r.header, KeyOf(10), "GET", target, id::Encode("lnk", link_.id), "", Now()));
    if (!if_none_match.empty()) r.header.Set("If-None-Match", if_none_match);
    r.body = std::make_shared<http::StringBody>("");
    http::ResponseRecorder w;
    svc.PeerHandler()(w, r);
    Got g{w.status(), w.header(), w.body()};
    // The answer is checked against the request's signature, which ties it to this request: an
    // answer to another one would not verify.
    g.signed_ok = VerifyAnswer(w.header(), svc.Pub(), r.header.Get(kHeaderSignature), w.body()).has_value();
    // Parsing without exceptions: a body that is not JSON, such as the empty one of a 304, gives a
    // discarded value and does not stop the test.
    g.json = nlohmann::json::parse(w.body(), nullptr, false);
    return g;
  }
};

TEST_F(Catalogue, WhatAnExportHolds) {
  // Only this file of the film is analysed, which later decides that the export carries one file
  // and not two.
  Analyse(kAmelieFile);
  auto lib = [](int n, std::string level) { return Grant{"library", Id(n), std::move(level)}; };
  auto item = [](int n, std::string level) { return Grant{"item", Id(n), std::move(level)}; };
  // Titles by id, each followed by its seasons, then its episodes (by number, then id).
  const std::vector<std::string> series_copy = {"series:Kaamelott:copy",        "season:Livre I:copy",
                                                "season:Livre II:copy",         "episode:Heat:copy",
                                                "episode:Le Sixième Sens:copy", "episode:Les Tartes aux myrtilles:copy"};
  struct Case {
    std::string name;
    std::vector<Grant> grants;
    int64_t age;
    std::vector<std::string> libraries, items;
  };
  // A title's grant replaces its library's, upwards or downwards. Amélie is the only exported
  // film, so withholding it leaves its library with nothing to show and the library goes too. A
  // title grant alone brings its library in at view.
  const std::vector<Case> cases = {
      {"no grants", {}, 99, {}, {}},
      {"a library at play", {lib(kFilms, "play")}, 99, {"Films:play"}, {"movie:Amélie:play"}},
      {"a title grant only: its library at view", {item(kKaamelott, "copy")}, 99, {"Séries:view"}, series_copy},
      {"a title withheld", {lib(kFilms, "view"), item(kAmelie, "none")}, 99, {}, {}},
      {"a title above its library", {lib(kFilms, "view"), item(kAmelie, "copy")}, 99, {"Films:view"},
       {"movie:Amélie:copy"}},
      {"a grant on a season changes nothing", {item(kSeason1, "copy")}, 99, {}, {}},
      {"an unknown age under a limit", {lib(kFilms, "play")}, 12, {}, {}},
      {"received and personal libraries are never passed on", {lib(kFilms2, "copy"), lib(kVideos, "copy")}, 99, {},
       {}},
  };
  for (const Case& c : cases) {
    Catalog got = Export(c.grants, c.age);
    EXPECT_EQ(Libraries(got), c.libraries) << c.name;
    EXPECT_EQ(Titles(got), c.items) << c.name;
  }

  // Age limits on known ages.
  Exec("UPDATE media_items SET age_min = 12 WHERE id = " + Lit(kAmelie));
  // The limit is inclusive: age 12 passes under 12 and fails under 10.
  EXPECT_EQ(Export({lib(kFilms, "play")}, 12).items.size(), 1u);
  EXPECT_EQ(Export({lib(kFilms, "play")}, 10).items.size(), 0u);
  // A library whose titles have no file on disk is not listed.
  Exec("UPDATE media_files SET presence = 'missing' WHERE id IN (" + Lit(kAmelieFile) + ", " + Lit(kAmelieCutFile) +
       ")");
  EXPECT_TRUE(Export({lib(kFilms, "play")}).libraries.empty());
  // Put back, as the checks below export the same film and its files again.
  Exec("UPDATE media_files SET presence = 'present' WHERE id IN (" + Lit(kAmelieFile) + ", " + Lit(kAmelieCutFile) +
       ")");

  // What a film carries: one picture per kind (the locked one), analysed files only, with
  // their streams, chapters and markers; empty values left out.
  Exec(Sprintf("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at, locked) VALUES "
               "(%s, %s, 'poster', 'tmdb', '/a.jpg', 1, 0), (%s, %s, 'poster', 'user', '/b.jpg', 1, 1)",
               Lit(60), Lit(kAmelie), Lit(61), Lit(kAmelie)));
  AddStream(kAmelieFile, {.index = 0, .kind = "video", .width = 1920, .height = 1080, .codec = "h264"});
  AddStream(kAmelieFile, {.index = 1, .kind = "audio", .codec = "aac", .channels = 2, .is_default = true});
  Exec("INSERT INTO media_chapters (file_id, position, start_ms, end_ms, title) VALUES (" + Lit(kAmelieFile) +
       ", 0, 0, 60000, '')");
  Exec("INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (" + Lit(kAmelieFile) +
       ", 'credits', 7000000, 7200000)");
  Catalog films = Export({lib(kFilms, "play")});
  ASSERT_EQ(films.items.size(), 1u);
  // The ordered form keeps the fields in the order they were written, so the dumps below can be
  // compared as plain text.
  nlohmann::ordered_json amelie = ToJSON(films.items[0]);
  EXPECT_EQ(amelie["artwork"], nlohmann::ordered_json::parse(R"([{"id":")" + id::Encode("art", Id(61)) +
                                                             R"(","kind":"poster"}])"));
  ASSERT_EQ(amelie["files"].size(), 1u);  // the director's cut has no analysis
  const nlohmann::ordered_json& file = amelie["files"][0];
  EXPECT_EQ(file["id"], id::Encode("fil", Id(kAmelieFile)));
  // Fields without a value are absent: no channels on the video stream, no size on the audio one,
  // and default appears only where it is true.
  EXPECT_EQ(file["streams"].dump(),
            R"([{"index":0,"kind":"video","codec":"h264","width":1920,"height":1080},)"
            R"({"index":1,"kind":"audio","codec":"aac","channels":2,"default":true}])");
  EXPECT_EQ(file["chapters"].dump(), R"([{"start_ms":0,"end_ms":60000}])");
  EXPECT_EQ(file["markers"].dump(), R"([{"kind":"credits","start_ms":7000000,"end_ms":7200000}])");
  EXPECT_FALSE(amelie.contains("parent"));
  EXPECT_FALSE(amelie.contains("synopsis"));
  // Still the value set for the age limit checks above.
  EXPECT_TRUE(amelie["age_min"] == 12);
}

// The fingerprint must be stable while nothing changes and differ after any change a linked server
// could notice, whether in the rows, the grants or the age limit.
TEST_F(Catalogue, TheFingerprintMovesWithWhatIsShown) {
  const std::vector<id::ID> libs = {Id(kFilms)};
  const std::vector<Grant> grants = {{"library", Id(kFilms), "play"}};
  auto fp = [&] { return store_->Fingerprint(ctx_, libs, grants, 99).value(); };
  std::string last = fp();
  EXPECT_EQ(last, fp());
  // Applied one after the other, never undone. Each result is compared with the one just before
  // it, so every change has to move the fingerprint by itself.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"a file", "UPDATE media_files SET updated_at = 99 WHERE id = " + Lit(kAmelieFile)},
      {"artwork", Sprintf("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES "
                          "(%s, %s, 'poster', 'tmdb', '/a.jpg', 5)",
                          Lit(62), Lit(kAmelie))},
      {"a marker", "INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (" + Lit(kAmelieFile) +
                       ", 'intro', 0, 1000)"},
      {"an analysis", "INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, parser_version, "
                      "analyzed_at) VALUES (" +
                          Lit(kAmelieFile) + ", 'ok', 'matroska', 1, 1, 6, 9)"},
  };
  for (const auto& [name, sql] : changes) {
    Exec(sql);
    std::string now = fp();
    EXPECT_NE(now, last) << name;
    last = now;
  }
  // No row changes here: a lower age limit, or a lower level for the same library, is enough to
  // give another fingerprint.
  EXPECT_NE(store_->Fingerprint(ctx_, libs, grants, 12).value(), last);
  EXPECT_NE(store_->Fingerprint(ctx_, libs, {{"library", Id(kFilms), "view"}}, 99).value(), last);
}

TEST_F(Catalogue, PagesServedToTheLinkedServer) {
  // 1,200 films, each with a file on disk.
  Exec(R"sql(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, age_min, match_state,
                         added_at, created_at, updated_at)
SELECT unhex(printf('%032x', 1000000 + i)), )sql" + Lit(kFilms) + R"sql(, 'movie',
       unhex(printf('%032x', 1000000 + i)), 'f' || i, 'Film ' || i, 'film ' || i, 0, 'unmatched', 1, 1, 1 FROM n)sql");
  // Each film needs the full chain from item to edition, version and file. The ids run in parallel
  // ranges: film 1 is 1000001, its edition 2000001, its version 3000001 and its file 4000001.
  Exec(R"sql(INSERT INTO editions (id, item_id, created_at)
SELECT unhex(printf('%032x', 2000000 + i)), unhex(printf('%032x', 1000000 + i)), 1
FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i FROM n))sql");
  Exec(R"sql(INSERT INTO media_versions (id, edition_id, created_at)
SELECT unhex(printf('%032x', 3000000 + i)), unhex(printf('%032x', 2000000 + i)), 1
FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i FROM n))sql");
  Exec(R"sql(INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since,
                         first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state)
SELECT unhex(printf('%032x', 4000000 + i)), )sql" + Lit(kFilmsSrc) + R"sql(, 'f' || i || '.mkv', 1000, 1, 'present',
       1, 1, 1, 1, 1, unhex(printf('%032x', 3000000 + i)), 'linked'
FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT i FROM n))sql");
  Exec("UPDATE media_files SET presence = 'missing' WHERE id IN (" + Lit(kAmelieFile) + ", " + Lit(kAmelieCutFile) +
       ")");  // only the 1,200 are shared
  ASSERT_TRUE(svc_->PutGrants(ctx_, owner_, link_.id, {{"library", Id(kFilms), "copy"}}));

  const std::string base = "/api/v1/federation/peer/catalog";
  Got first = Get(*svc_, base + "?page=0");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.signed_ok);
  const std::string tag = first.header.Get("ETag");
  ASSERT_EQ(tag.size(), 26u) << tag;
  // 1,200 films at 500 a page: two full pages and one of 200.
  EXPECT_EQ(first.json["pages"], 3);
  EXPECT_EQ(first.json["libraries"][0]["level"], "play");  // an owner without original copies shares none
  std::vector<size_t> sizes;
  for (int page = 0; page < 3; ++page) {
    // Sending the tag back holds all pages to one and the same catalogue. It goes into a query, so
    // it has to be escaped.
    Got g = Get(*svc_, base + "?page=" + std::to_string(page) + "&tag=" + QueryEscape(tag));
    ASSERT_EQ(g.status, 200) << page << g.body;
    EXPECT_EQ(g.json["page"], page);
    sizes.push_back(g.json["items"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  // The tag is right in each case, so the page number alone is refused: one past the last,
  // negative, and not a number.
  for (const char* bad : {"3", "-1", "x"}) {
    Got g = Get(*svc_, base + "?page=" + bad + "&tag=" + QueryEscape(tag));
    EXPECT_EQ(g.status, 404) << bad;
  }
  // An old tag is answered with 412 and a code, still signed, so the reader can tell that the
  // catalogue moved and start again from page 0.
  Got stale = Get(*svc_, base + "?page=1&tag=%22old%22");
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.json["code"], "catalog_changed");
  EXPECT_TRUE(stale.signed_ok);
  Got same = Get(*svc_, base + "?page=0", tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.signed_ok);
  EXPECT_EQ(same.header.Get("ETag"), tag);
  EXPECT_EQ(Get(*svc_, base + "?page=1&tag=" + QueryEscape(tag), tag).status, 200);  // only page 0 answers 304

  // Without a page parameter the whole catalogue comes in one body. It reports 0 pages, which sets
  // it apart from a paged answer, and carries the same tag, as the content is the same.
  Got whole = Get(*svc_, base);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.json["page"], 0);
  EXPECT_EQ(whole.json["pages"], 0);
  EXPECT_EQ(whole.json["items"].size(), 1200u);
  EXPECT_EQ(whole.header.Get("ETag"), tag);
  EXPECT_EQ(Get(*svc_, base).body, whole.body);

  // Built again from nothing, unchanged content gives the same bytes.
  auto fresh = Service::New(store_, Opts()).value();
  EXPECT_EQ(Get(*fresh, base + "?page=0").body, first.body);
  // New shares: the very next read of any page is built anew, so an old tag no longer fits.
  ASSERT_TRUE(svc_->PutGrants(ctx_, owner_, link_.id, {{"library", Id(kFilms), "view"}}));
  EXPECT_EQ(Get(*svc_, base + "?page=1&tag=" + QueryEscape(tag)).status, 412);
}

TEST_F(Catalogue, TheLevelOfOneTitle) {
  ASSERT_TRUE(svc_->PutGrants(ctx_, owner_, link_.id,
                              {{"library", Id(kSeries), "copy"}, {"item", Id(kKaamelott), "view"},
                               {"library", Id(kFilms), "copy"}}));
  // Built by hand in place of a signed request. Setting peer makes the owner act through the link,
  // so the visible callback leaves out the received films.
  PeerCall call{.link = link_};
  call.owner = owner_;
  call.owner.peer = id::Encode("lnk", link_.id);
  // Captures call by reference, so the changes to its age limit below apply to the next lookup.
  auto level = [&](int item) { return svc_->LevelOf(ctx_, call, Id(item)).value().String(); };
  EXPECT_EQ(level(kEp101), "view");   // a title grant below its library's wins, episodes too
  EXPECT_EQ(level(kAmelie), "play");  // copy lowered: the owner may not keep original copies
  EXPECT_EQ(level(kHeat), "none");    // received here: never passed on
  call.owner.policy.age_limit = "12";
  EXPECT_EQ(level(kAmelie), "none");  // no known age under a limit
  Exec("UPDATE media_items SET age_min = 12 WHERE id = " + Lit(kAmelie));
  // Nothing but the film's age changed: 12 is now known and within the limit of 12.
  EXPECT_EQ(level(kAmelie), "play");
  call.owner.policy.age_limit = "douze";  // a text no policy should hold: the strictest, never none
  EXPECT_EQ(level(kAmelie), "none");
}
}  // namespace
}  // namespace quillmere::federation
