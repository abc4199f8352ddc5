/*
 * Drives the federation and meeting-point routes over HTTP against a federation service built on
 * the test's own database. Both fixtures build that service inside the callback given to Start,
 * hand it to the server through the options and keep a pointer to it, so a test can compare an
 * answer with what the service itself says. Links and received libraries are written straight to
 * the store or by SQL, then observed through the routes and through row counts. The second fixture
 * also runs the meeting loop on a thread of its own, which TearDown has to cancel and join.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "accounts_fixture.h"
#include "base/format.h"
#include "federation/meetmodule.h"
#include "federation/puncher.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "notify/installkey.h"
#include "testing/eventually.h"
#include "testing/meeting_point.h"
#include "transport/quic/quic.h"

namespace quillmere::httpapi {
namespace {

// The household as the federation sees it: the accounts that are not disabled.
class StoreAccounts final : public federation::Accounts {
 public:
  explicit StoreAccounts(std::shared_ptr<identity::Store> s) : s_(std::move(s)) {}
  // A failed lookup gives an empty name, not an error, because the return type has no room for
  // one.
  std::string DisplayName(const Context& ctx, const id::ID& a) override {
    auto acc = s_->GetAccount(ctx, a);
    return acc ? acc->display_name : "";
  }
  // Reads the store on each call, so accounts invited after SetUp show up too. TRY returns a
  // listing failure to the caller before any member is gathered.
  Result<std::vector<federation::Member>> Household(const Context& ctx) override {
    std::vector<federation::Member> out;
    for (const identity::Account& a : TRY(s_->ListAccounts(ctx)))
      if (a.state != identity::kStateDisabled) out.push_back({a.id, a.display_name, a.role});
    return out;
  }
  // Succeeds with no principal whatever the account: an empty optional, which is distinct from an
  // error.
  Result<std::optional<identity::Principal>> Principal(const Context&, const id::ID&) override {
    return std::optional<identity::Principal>();
  }

 private:
  std::shared_ptr<identity::Store> s_;
};

// Fixture with a federation service that has no punch transport and no meeting loop. Links are
// seeded as if the exchange with the peer had already taken place.
class FederationRoutes : public AccountsFixture {
 protected:
  // The service is built in the callback because it needs db_ and svc_, and because o.federation
  // has to be set on the options the callback receives.
  void SetUp() override {
    Start([this](Options& o) {
      std::array<uint8_t, 32> seed{};
      seed.fill(3);
      // The store is shared with the service, so a link that Seed writes through fstore_ is one
      // the routes can list, change and delete.
      fstore_ = federation::sqlstore::New(*db_);
      federation::Options fo;
      fo.key = notify::InstallKeyFromSeed(seed).value().bytes;
      fo.accounts = std::make_shared<StoreAccounts>(identity::sqlstore::New(*db_));
      // No library is visible to anyone, so these tests have nothing of their own to share over a
      // link.
      fo.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
        return std::vector<id::ID>{};
      };
      fo.in_container = [] { return false; };
      // Adds the acting account's public id to the details under "account"; the Links test finds
      // its audit events by that key. The details arrive const, hence the copy. The outcome of the
      // recording is dropped, so a failure there does not show at this point.
      fo.audit = [svc = svc_](const Context& c, const identity::Principal& p, std::string_view action,
                              const nlohmann::json& details) {
        nlohmann::json d = details;
        d["account"] = id::Encode("acc", p.account_id);
        (void)svc->RecordSystemAction(c, action, "federation_link", d);
      };
      fed_ = federation::Service::New(fstore_, std::move(fo)).value();
      // Ties account deletion to the federation: removing an account calls ForgetAccount. The end
      // of the Links test depends on this hook to see the account's links and received libraries
      // go.
      svc_->SetAccountCleanup([fed = fed_](const Context& c, const id::ID& a) { return fed->ForgetAccount(c, a); });
      o.federation = fed_;
    });
  }

  // Takes the public id first and the prefix second, the reverse of id::Decode. The prefix has to
  // fit the kind of id, such as "acc" for an account.
  static id::ID IDOf(const std::string& public_id, std::string_view prefix) {
    return id::Decode(prefix, public_id).value();
  }

  // Writes a link directly to the store. n tells links apart: it fills the peer key, ends the name
  // and is added in milliseconds to the creation time, so n = 1 is older than n = 2 whichever is
  // inserted first. Use a different n for each link in a test. A failed insert is reported, but
  // the link is still returned.
  federation::Link Seed(const std::string& owner, int n, std::string state = "active") {
    federation::Link l;
    l.id = id::New();
    l.account_id = IDOf(owner, "acc");
    l.peer_key.fill(static_cast<uint8_t>(n));
    l.peer_link_id = id::New();
    l.peer_name = Sprintf("Serveur %d", n);
    l.state = std::move(state);
    l.created_at = FromUnixMilli(1'790'000'000'000 + n);
    EXPECT_TRUE(fstore_->CreateLink(ctx_, l));
    return l;
  }

  // A fatal assertion leaves only the function it is in, so after a failed statement the caller
  // carries on with its next one.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Writer().ExecContext(ctx_, sql, {})) << sql; }

  // A library received on the link, with one film and its search rows.
  std::string SeedReceived(const federation::Link& l, int n) {
    // Writes an id as an SQLite blob literal, since Exec passes no bound arguments. Bytes 0a and
    // ff become x'0aff'; the two-digit format keeps the leading zero that an even count of digits
    // needs.
    auto hex = [](const id::ID& i) {
      std::string h;
      for (uint8_t b : i.Raw()) h += Sprintf("%02x", b);
      return "x'" + h + "'";
    };
    id::ID lib = id::New(), src = id::New(), item = id::New();
    // Rows go in from parent to child: library, source, item, then the link's claim on the library
    // and the search rows.
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (%s, 'Reçu %d', 'movies', 1, 1)",
                 hex(lib), n));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, 'federation:%d', 'online', 1, 1)",
                 hex(src), hex(lib), n));
    // The film is its own root, so its id is bound twice, as id and as root_id.
    Exec(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
                 "added_at, created_at, updated_at) VALUES (%s, %s, 'movie', %s, 'k', 'Film', 'film', 'unmatched', 1, "
                 "1, 1)",
                 hex(item), hex(lib), hex(item)));
    // This row is what makes the library a received one: it ties it to the link, so deleting the
    // link can find it.
    Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) VALUES (%s, %s, %s, "
                 "'Films', 'view')",
                 hex(lib), hex(l.id), hex(id::New())));
    // The three search tables share one row number, 100 + n: 101 for n = 1, 102 for n = 2. Two
    // calls in the same test therefore need different values of n.
    Exec(Sprintf("INSERT INTO search_keys (rid, item_id) VALUES (%d, %s)", 100 + n, hex(item)));
    Exec(Sprintf("INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) VALUES (%d, %s, "
                 "'film', '', '', '')",
                 100 + n, hex(item)));
    Exec(Sprintf("INSERT INTO search_trigrams (rowid, item_id, titles) VALUES (%d, %s, 'film')", 100 + n, hex(item)));
    // Returns the blob literal, not a public id, ready to be appended to a WHERE clause.
    return hex(lib);
  }

  std::shared_ptr<federation::sqlstore::Store> fstore_;
  std::shared_ptr<federation::Service> fed_;
};

// Requests go through server_ directly, without a caller, so no session goes with them.
TEST_F(FederationRoutes, ThePeerPrefixAnswersHelloToAnyone) {
  auto hello = server_->Get("/api/v1/federation/peer/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(hello.header.Get("Content-Type"), "application/json");
  // Compared byte for byte: the order of the keys and the final newline are part of the
  // expectation.
  EXPECT_EQ(hello.body, "{\"fingerprint\":\"" + fed_->Fingerprint() + "\",\"version\":1}\n");
  // The signed routes refuse an unsigned caller themselves: neither sign-in nor the CSRF
  // checks stand in the way.
  for (auto [method, path] : {std::pair{"GET", "/api/v1/federation/peer/catalog"},
                              std::pair{"POST", "/api/v1/federation/peer/changed"},
                              std::pair{"DELETE", "/api/v1/federation/peer/link"}}) {
    // The foreign Origin is what a CSRF check would object to. A 401 with the code peer_unknown
    // shows that the request got past it to the peer check.
    auto r = server_->Do(method, path, {"Origin: https://elsewhere.example"}, "{}");
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/problem+json") << path;
    EXPECT_EQ(Code(r), "peer_unknown") << path;
  }
  // Under the prefix an anonymous caller gets the router's own answers: 404 for an unknown path,
  // 405 for a known path with the wrong method, and not a 401.
  EXPECT_EQ(server_->Do("GET", "/api/v1/federation/peer/nothing").status, 404);
  EXPECT_EQ(server_->Do("POST", "/api/v1/federation/peer/hello", {"Origin: https://elsewhere.example"}).status, 405);
}

// Follows one adult from no right, through the grant, to its withdrawal, with a child and a
// quick-unlocked owner beside them. The steps build on each other, so their order matters.
TEST_F(FederationRoutes, Rights) {
  Caller adult = Invite("adult", "adulte@example.org");
  Caller child = Invite("child", "enfant@example.org");
  Caller quick = QuickUnlockedOwner();
  const std::string allow_adult = "/api/v1/admin/federation/accounts/" + adult.account_id;

  // Anonymous callers are refused everywhere but under the peer prefix.
  for (std::string path : {"/api/v1/federation", "/api/v1/federation/invites", "/api/v1/federation/links",
                           "/api/v1/federation/household", "/api/v1/admin/federation/accounts"})
    EXPECT_EQ(Do("GET", path, {}).status, 401) << path;

  auto info = JSON(Do("GET", "/api/v1/federation", adult));
  EXPECT_EQ(info["may_link"], false);
  EXPECT_EQ(info["fingerprint"], fed_->Fingerprint());
  // Without the right to link, "reach" is left out of the answer altogether, not sent as null.
  EXPECT_FALSE(info.contains("reach"));
  EXPECT_EQ(Do("GET", "/api/v1/federation/invites", adult).status, 403);
  EXPECT_EQ(Do("POST", "/api/v1/federation/invites", adult, {{"label", "x"}}).status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/federation/household", adult).status, 403);
  // Listing links needs no grant: the adult gets an empty array where the invitation routes answer
  // 403.
  EXPECT_EQ(Do("GET", "/api/v1/federation/links", adult).body, "[]\n");
  EXPECT_EQ(Do("PUT", allow_adult, adult).status, 403);

  // A quick-unlocked administrator is an adult here, and no administrator of the list.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/federation", quick))["may_link"], false);
  EXPECT_EQ(Do("GET", "/api/v1/admin/federation/accounts", quick).status, 403);
  EXPECT_EQ(Do("PUT", allow_adult, quick).status, 403);

  EXPECT_EQ(Do("PUT", allow_adult, owner_).status, 204);
  // Reads the time itself through Count, which works because the table holds a single row here.
  // Granting again must answer 204 and leave that first time in place.
  const int64_t first = Count("SELECT granted_at FROM federation_accounts");
  EXPECT_EQ(Do("PUT", allow_adult, owner_).status, 204);
  EXPECT_EQ(Count("SELECT granted_at FROM federation_accounts"), first);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/admin/federation/accounts", owner_))["account_ids"],
            nlohmann::json::array({adult.account_id}));
  info = JSON(Do("GET", "/api/v1/federation", adult));
  EXPECT_EQ(info["may_link"], true);
  EXPECT_EQ(info["reach"]["from"], "local");
  EXPECT_EQ(Do("POST", "/api/v1/federation/invites", adult, {{"label", "x"}}).status, 201);
  auto household = JSON(Do("GET", "/api/v1/federation/household", adult));
  // Owner, adult and child. The quick-unlocked caller is another session of the owner and adds no
  // member.
  EXPECT_EQ(household.size(), 3u);

  // A child never links, even allowed.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/federation/accounts/" + child.account_id, owner_).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/federation", child))["may_link"], false);
  EXPECT_EQ(Do("POST", "/api/v1/federation/invites", child, {{"label", "x"}}).status, 403);

  EXPECT_EQ(Do("DELETE", allow_adult, owner_).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/federation", adult))["may_link"], false);
  // An id with a link's prefix is no account id, and is answered like an account that does not
  // exist.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/federation/accounts/lnk_00000000000000000000000000", owner_).status, 404);
}

// Creates one invitation, reads its code back, tries refused bodies, then checks what the list and
// the database keep of it.
TEST_F(FederationRoutes, Invitations) {
  auto made = Do("POST", "/api/v1/federation/invites", owner_,
                 {{"label", "pour Léa"}, {"addresses", {" 100.101.102.103:8097 "}}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.header.Get("Cache-Control"), "no-store");
  nlohmann::json j = JSON(made);
  std::string code = j["code"];
  auto parsed = federation::ParseCode(code);
  ASSERT_TRUE(parsed);
  // The test server's loopback origin is left out beside an address another server can use.
  EXPECT_EQ(parsed->addresses, (std::vector<std::string>{"http://100.101.102.103:8097"}));
  EXPECT_EQ(j["invite"]["label"], "pour Léa");
  EXPECT_TRUE(j["invite"]["used_at"].is_null());
  EXPECT_TRUE(j["invite"]["link_id"].is_null());
  EXPECT_EQ(j["reach"]["from"], "local");
  // The report covers the addresses handed out without extras: here the origin alone.
  ASSERT_EQ(j["reach"]["addresses"].size(), 1u);
  EXPECT_EQ(j["reach"]["addresses"][0]["address"], "http://" + server_->addr());
  EXPECT_EQ(j["reach"]["addresses"][0]["scope"], "local");
  // The code carries the invitation's raw id bytes; the JSON answer shows the same id in its
  // public form with the prefix "lin".
  EXPECT_EQ(parsed->invite, IDOf(j["invite"]["id"], "lin").Raw());

  struct Case {
    nlohmann::json body;
    int status;
    std::string title;
  };
  // Limits are crossed by one: five addresses where four are allowed, 81 characters where 80 are.
  // A value that breaks a rule gives 422, while an unknown field such as "expires" fails the
  // reading of the body and gives 400.
  const std::vector<Case> cases = {
      {{{"addresses", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}}}, 422, "addresses: at most 4"},
      {{{"addresses", {"ftp://x"}}}, 422,
       "addresses: ftp://x is not an address such as http://100.101.102.103:8097"},
      {{{"label", std::string(81, 'x')}}, 422, "label: at most 80 characters"},
      {{{"label", "x"}, {"expires", 3}}, 400, "Bad request"},
  };
  for (const Case& c : cases) {
    auto r = Do("POST", "/api/v1/federation/invites", owner_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(JSON(r)["title"], c.title) << c.body.dump();
  }
  // Only the start of the detail is fixed; what follows the colon describes the particular error.
  EXPECT_TRUE(JSON(Do("POST", "/api/v1/federation/invites", owner_, {{"label", "x"}, {"expires", 3}}))["detail"]
                  .get<std::string>()
                  .starts_with("invalid JSON body: "));

  auto list = Do("GET", "/api/v1/federation/invites", owner_);
  EXPECT_EQ(list.status, 200);
  // Still one: none of the refused bodies above left an invitation behind.
  EXPECT_EQ(JSON(list).size(), 1u);
  EXPECT_EQ(list.body.find("qml1."), std::string::npos);
  // Searches the whole body, not just the field names, so a label used in this test must not
  // contain the word "code".
  EXPECT_EQ(list.body.find("code"), std::string::npos);
  // Only the digest of the code's secret is stored.
  std::array<uint8_t, 32> digest{};
  // Recomputes the digest from the secret inside the code. A row that matches it shows the stored
  // column is the SHA-256 of the secret.
  SHA256(parsed->secret.data(), parsed->secret.size(), digest.data());
  std::string hex;
  for (uint8_t b : digest) hex += Sprintf("%02x", b);
  EXPECT_EQ(Count("SELECT count(*) FROM federation_invites WHERE secret_sha256 = x'" + hex + "'"), 1);
  std::string id = j["invite"]["id"];
  // Deleting is not repeatable: the second call finds nothing and answers 404, as does an id with
  // another prefix.
  EXPECT_EQ(Do("DELETE", "/api/v1/federation/invites/" + id, owner_).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/federation/invites/" + id, owner_).status, 404);
  auto wrong = Do("DELETE", "/api/v1/federation/invites/lnk_00000000000000000000000000", owner_);
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(JSON(wrong)["title"], "Resource not found");
}

TEST_F(FederationRoutes, Links) {
  Caller adult = Invite("adult", "adulte@example.org");
  ASSERT_EQ(Do("PUT", "/api/v1/admin/federation/accounts/" + adult.account_id, owner_).status, 204);
  // Inserted before the older link on purpose. Its creation time is one millisecond later, so the
  // list below shows sorting by time and not by insertion.
  federation::Link second = Seed(owner_.account_id, 2);
  federation::Link first = Seed(owner_.account_id, 1);
  federation::Link revoked = Seed(owner_.account_id, 3, "revoked_by_peer");
  federation::Link adults = Seed(adult.account_id, 4);
  const std::string lib = SeedReceived(first, 1);
  const std::string path = "/api/v1/federation/links/" + id::Encode("lnk", first.id);

  auto list = JSON(Do("GET", "/api/v1/federation/links", owner_));
  // The owner's list holds all four links, the adult's included, which is why the last one has
  // "mine" false. The adult sees just their own, and asking for one of the owner's gives 404 as if
  // it did not exist.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], id::Encode("lnk", first.id));  // oldest first
  EXPECT_EQ(list[1]["id"], id::Encode("lnk", second.id));
  EXPECT_EQ(list[0]["addresses"], nlohmann::json::array());
  EXPECT_EQ(list[0]["route"]["via"], "");
  EXPECT_EQ(list[0]["mine"], true);
  EXPECT_EQ(list[3]["mine"], false);
  EXPECT_EQ(list[0]["peer_fingerprint"], federation::Fingerprint(first.peer_key));
  ASSERT_EQ(JSON(Do("GET", "/api/v1/federation/links", adult)).size(), 1u);
  EXPECT_EQ(Do("GET", path, adult).status, 404);
  // The right id bytes under the wrong prefix are not accepted.
  EXPECT_EQ(Do("GET", "/api/v1/federation/links/" + id::Encode("lin", first.id), owner_).status, 404);

  // Snapshot of the link before any change. An empty PATCH must return exactly this, and each
  // refused one must leave it so.
  nlohmann::json before = JSON(Do("GET", path, owner_));
  auto same = Do("PATCH", path, owner_, nlohmann::json::object());
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(JSON(same), before);
  // The first body pairs a valid label with one stream too many, to show that nothing is applied
  // in part. The last value is 2 to the power 40, whose low 32 bits are zero: narrowed to 32 bits
  // it would turn into 0 instead of being refused.
  for (nlohmann::json bad : {nlohmann::json{{"label", "valide"}, {"max_streams", 21}},
                             nlohmann::json{{"max_streams", -1}}, nlohmann::json{{"max_mbps", 1001}},
                             nlohmann::json{{"max_streams", 1LL << 40}}}) {
    auto r = Do("PATCH", path, owner_, bad);
    EXPECT_EQ(r.status, 422) << bad.dump();
    EXPECT_EQ(JSON(Do("GET", path, owner_)), before) << bad.dump();
  }
  auto changed = JSON(Do("PATCH", path, owner_, {{"label", "Les cousins"}, {"max_mbps", 40}, {"transcode_allowed", false}}));
  EXPECT_EQ(changed["label"], "Les cousins");
  EXPECT_EQ(changed["max_mbps"], 40);
  EXPECT_EQ(changed["transcode_allowed"], false);
  const std::string revoked_path = "/api/v1/federation/links/" + id::Encode("lnk", revoked.id);
  // A link the peer has revoked cannot be brought back by lifting a suspension, but its owner can
  // still delete it.
  EXPECT_EQ(Do("PATCH", revoked_path, owner_, {{"suspended", false}}).status, 422);
  EXPECT_EQ(Do("DELETE", revoked_path, owner_).status, 204);

  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 404);
  // Just one library has been received so far, so the search tables as a whole must be empty once
  // its link is gone.
  EXPECT_EQ(Count("SELECT count(*) FROM libraries WHERE id = " + lib), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM search_words"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM search_keys"), 0);
  // Two deletions went through, the revoked link and the first one; the repeated DELETE that
  // answered 404 adds no event.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'federation.link_deleted' AND "
                  "json_extract(details, '$.account') = '" + owner_.account_id + "'"),
            2);
  // Two PATCHes were accepted, the empty one and the one with three fields. The refused ones leave
  // no event.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'federation.link_changed' AND "
                  "json_extract(details, '$.account') = '" + owner_.account_id + "'"),
            2);

  // Deleting an account undoes its links and their received libraries.
  const std::string adults_lib = SeedReceived(adults, 2);
  // The deletion is confirmed by repeating the account's public id in a header; the body is null.
  ASSERT_EQ(Do("DELETE", "/api/v1/accounts/" + adult.account_id, owner_, nullptr,
               {"X-Confirm-Delete: " + adult.account_id})
                .status,
            204);
  EXPECT_EQ(Count("SELECT count(*) FROM libraries WHERE id = " + adults_lib), 0);
  // Of the four seeded links, two were deleted by the owner and one went with the adult's account,
  // which leaves the second.
  EXPECT_EQ(Count("SELECT count(*) FROM federation_links"), 1);
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// The meeting point's routes, with the module that switches it and a meeting point on UDP
// loopback.
class MeetRoutes : public AccountsFixture {
 protected:
  // The service has to exist before the loop starts, so the thread is launched after Start
  // returns. Inside the callback the module is handed to the module service, started, and only
  // then attached to the federation service.
  void SetUp() override {
    Start([this](Options& o) {
      std::array<uint8_t, 32> seed{};
      seed.fill(4);
      federation::Options fo;
      fo.key = notify::InstallKeyFromSeed(seed).value().bytes;
      fo.accounts = std::make_shared<StoreAccounts>(identity::sqlstore::New(*db_));
      fo.visible = [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
        return std::vector<id::ID>{};
      };
      fo.punch = quic::NewTransport();
      // Runs each of the service's tasks on a thread and keeps it so that TearDown can join it.
      // The task gets a fresh context, so stop_ does not cancel it.
      fo.go = [this](std::string, std::function<void(const Context&)> f) {
        std::lock_guard lock(mu_);
        tasks_.emplace_back([f = std::move(f)] { f(Context()); });
      };
      fed_ = federation::Service::New(federation::sqlstore::New(*db_), std::move(fo)).value();
      auto module = std::make_shared<federation::MeetModule>();
      mods_ = modules::NewService({.store = modules::sqlstore::New(*db_), .modules = {module}});
      // A failure here leaves the callback, not SetUp: the lines after it in the callback are
      // skipped.
      ASSERT_TRUE(mods_->Start(ctx_));
      module->Attach(fed_);
      o.federation = fed_;
      o.modules = mods_;
    });
    auto [c, cancel] = WithCancel(Context());
    stop_ = cancel;
    // The thread holds its own copy of the service pointer and of the context that stop_ cancels.
    run_ = std::thread([fed = fed_, c] { fed->RunMeet(c); });
  }
  // The loop is stopped and joined first, so it can start no more tasks when the list is taken.
  void TearDown() override {
    stop_();
    run_.join();
    // The threads are moved out under the lock and joined without it. Launching a task takes the
    // same mutex, so joining while holding it could wait forever on a task that starts another.
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (std::thread& t : tasks) t.join();
  }

  std::shared_ptr<federation::Service> fed_;
  std::shared_ptr<modules::Service> mods_;
  // Guards tasks_, which may grow from whichever thread the service launches a task on.
  std::mutex mu_;
  std::vector<std::thread> tasks_;
  CancelFunc stop_;
  // Has to be joined before it is destroyed: destroying a joinable std::thread ends the process.
  std::thread run_;
};

TEST_F(MeetRoutes, TheStateAndTheModuleForAdministrators) {
  testing::TestMeetingPoint mp;
  Caller adult = Invite("adult", "adulte@example.org");
  Caller child = Invite("child", "enfant@example.org");
  Caller quick = QuickUnlockedOwner();
  // Reading is refused as well as changing, and the owner is refused too while only
  // quick-unlocked.
  for (const Caller* c : {&adult, &child, &quick}) {
    for (std::string method : {"GET", "PATCH"}) {
      testing::HttpResponse r = Do(method, "/api/v1/federation/meet", *c, {{"enabled", true}});
      EXPECT_EQ(r.status, 403) << method;
      EXPECT_EQ(JSON(r)["title"], "administrators only") << method;
    }
  }
  nlohmann::json off = JSON(Do("GET", "/api/v1/federation/meet", owner_));
  EXPECT_EQ(off["on"], false);
  // Until a meeting point has answered, both fields are absent, not null.
  EXPECT_FALSE(off.contains("seen"));
  EXPECT_FALSE(off.contains("seen_at"));
  EXPECT_EQ(off["feature"]["id"], "system.meet");
  // An open invitation gives a token to register. Switched on at a meeting point: the
  // answer comes at once, the socket opens on its task.
  ASSERT_EQ(Do("POST", "/api/v1/federation/invites", owner_, {{"label", "x"}}).status, 201);
  testing::HttpResponse on = Do("PATCH", "/api/v1/federation/meet", owner_,
                                {{"enabled", true}, {"settings", {{"address", mp.Address()}}}});
  ASSERT_EQ(on.status, 200) << on.body;
  nlohmann::json seen;
  // Polls because the PATCH answers before the exchange with the meeting point is done. The last
  // answer is kept outside the lambda, for the failure message and for the checks that follow.
  ASSERT_TRUE(testing::Eventually([&] {
    seen = JSON(Do("GET", "/api/v1/federation/meet", owner_));
    return seen.contains("seen");
  })) << seen.dump();
  EXPECT_EQ(seen["on"], true);
  ASSERT_FALSE(mp.Registers().empty());
  // The address reported as seen has to agree with the port the meeting point noted for its first
  // registration. The assertion above keeps the index in range.
  EXPECT_EQ(seen["seen"], "127.0.0.1:" + std::to_string(mp.Registers()[0].first));
  EXPECT_TRUE(seen.contains("seen_at"));
  EXPECT_EQ(seen["feature"]["state"], "enabled");

  // Refusals store nothing, the flag sent with them included.
  struct Case {
    nlohmann::json body;
    int status;
    std::string title;
  };
  // An address of three spaces counts as empty, and a number in a setting is a 422 from that
  // setting's own check. "yes" for the flag is the wrong type in the body itself, hence 400. An
  // empty title means the title is not compared.
  const std::vector<Case> cases = {
      {{{"enabled", false}, {"settings", {{"port", 5}}}}, 422, "unknown setting \"port\""},
      {{{"enabled", false}, {"settings", {{"address", "   "}}}}, 422, "address: empty value (use null to remove it)"},
      {{{"enabled", false}, {"settings", {{"address", 7}}}}, 422, "address: a text of at most 4096 bytes is expected"},
      {{{"enabled", "yes"}}, 400, ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Do("PATCH", "/api/v1/federation/meet", owner_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (!c.title.empty()) { EXPECT_EQ(JSON(r)["title"], c.title) << c.body.dump(); }
  }
  EXPECT_EQ(JSON(Do("GET", "/api/v1/federation/meet", owner_))["feature"]["state"], "enabled");
  // A null address returns to the project's meeting point.
  ASSERT_EQ(Do("PATCH", "/api/v1/federation/meet", owner_, {{"settings", {{"address", nullptr}}}}).status, 200);
  // Asked of the service directly and without polling: the address must already be in force when
  // the PATCH has answered.
  EXPECT_EQ(fed_->Punch().Address(), "meet.quillmere.org:7845");
}

}  // namespace
}  // namespace quillmere::httpapi
